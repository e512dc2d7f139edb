/*
 * Queues background jobs for one worker thread and runs Node.js commands on the calling thread.
 * The queue and the stopping flag are shared under one mutex, with a condition variable to wake
 * the worker. Shutdown raises the flag, and the worker leaves only once the queue is empty.
 */
#include "service/runner.h"

#include <cstdio>

#include "entry/runtime_paths.h"
#include "platform/errors.h"
#include "platform/process.h"

namespace quorvel::service {

fs::path ROOT() { return entry::install_root(); }
fs::path PRODUCTION() { return ROOT() / "assets" / "production"; }
fs::path PROJECT() { return PRODUCTION() / "harnlow-r01"; }

JobPool::~JobPool() { shutdown(); }

void JobPool::submit(std::function<void()> job) {
  std::lock_guard guard(mutex_);
  if (stopping_) throw Unavailable("The local service is stopping. Try again after it restarts.");
  jobs_.push_back(std::move(job));
  // Starting the thread under the mutex keeps two first submitters from each creating one.
  if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  ready_.notify_one();
}

void JobPool::shutdown() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    ready_.notify_one();
  }
  // The join happens after the mutex is released, because the worker needs it to drain the queue.
  // A second call finds nothing to join, so the destructor may follow an explicit shutdown. A job
  // must not call this, since a thread cannot join itself.
  if (worker_.joinable()) worker_.join();
}

bool JobPool::stopping() {
  std::lock_guard guard(mutex_);
  return stopping_;
}

void JobPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock guard(mutex_);
      ready_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and every submitted job has run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The mutex is free while a job runs, so the job itself may call submit or stopping.
    try {
      job();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "A background job failed: %s\n", error.what());
    }
  }
}

Runner::Runner(Store& store, fs::path data, std::string node, fs::path project, HiveAdapter* hive)
    : store(store), data(std::move(data)), node(std::move(node)), project(std::move(project)), hive(hive) {}

void Runner::consult(const std::string&, const std::string&, const fs::path&) {
  throw UserError(
      "Use a connected-project task for persistent-agent reviews. The original world-check pilot is read-only history.");
}

std::pair<int, std::string> Runner::execute(const std::vector<std::string>& args, const fs::path& folder) {
  std::vector<std::string> argv{node};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::Options options;
  options.cwd = folder;
  auto result = platform::process::run(argv, "", std::chrono::seconds(90), options);
  auto output = result.out + result.err;
  // Cutting from the front favours the error output, which was appended last: 60,000 bytes lose
  // their first 10,000.
  if (output.size() > 50000) output = output.substr(output.size() - 50000);
  return {result.status, output};
}

}  // namespace quorvel::service

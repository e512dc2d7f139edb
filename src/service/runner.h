#pragma once
// The service context: built once at start-up and handed as `runner` to nearly
// every component. Members set during start-up (`access`, `agent_sessions`,
// `preview_port`) are empty until then; readers check them.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::service {

namespace fs = std::filesystem;

class Store;
class HiveAdapter;
class Access;

// The installation folder, its static interface folder and the interface's own folder.
fs::path ROOT();
fs::path PRODUCTION();
fs::path PROJECT();

// Runs submitted jobs one at a time, in the order submitted, on one worker thread
// made with the first job. A failing job does not stop the pool.
class JobPool {
 public:
  ~JobPool();
  void submit(std::function<void()> job);
  // Waits until every job already submitted has finished, then ends the worker.
  void shutdown();
  // True once shutdown has begun: a running job may end early, where it stands.
  bool stopping();

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::thread worker_;
  bool stopping_ = false;
};

class Runner {
 public:
  Runner(Store& store, fs::path data, std::string node, fs::path project = PROJECT(), HiveAdapter* hive = nullptr);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  Store& store;
  const fs::path data;
  const std::string node;
  const fs::path project;
  HiveAdapter* const hive;
  JobPool pool;
  std::recursive_mutex mutation_lock;
  // Held by the one connection check that runs; only ever tried, never waited for.
  std::mutex connection_probe_lock;

  Access* access = nullptr;
  hub::AgentSessions* agent_sessions = nullptr;
  std::optional<int> preview_port;

  // The retired world-check pipeline: always refused.
  [[noreturn]] void consult(const std::string& office, const std::string& context, const fs::path& folder);
  // Runs the Node.js runtime with `args` in `folder` (90 s); the exit code and the last
  // 50,000 characters of standard output followed by standard error.
  std::pair<int, std::string> execute(const std::vector<std::string>& args, const fs::path& folder);
};

}  // namespace quorvel::service

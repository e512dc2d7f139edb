/*
 * Runs a helper process and turns its line-based output into blocking calls. A reader thread moves
 * output lines into a queue guarded by `lines_mutex_`, and a caller writes one request, then waits
 * on that queue up to the reply time-out. A separate lock is held for the whole exchange, so
 * replies cannot be swapped between callers. Shutdown closes the helper's input first and its
 * output last, after the reader has ended.
 */
#include "service/hive_adapter.h"

#include <csignal>

#include "entry/runtime_paths.h"
#include "platform/errors.h"

namespace quorvel::service {

namespace {

// Adds the prefix once: "planner" becomes "quorvel-planner", and "quorvel-planner" stays as it is.
std::string agent_address(const std::string& id) { return id.starts_with("quorvel-") ? id : "quorvel-" + id; }

const Json& member(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) throw NotFound(key);
  return object[key];
}

}  // namespace

HiveAdapter::HiveAdapter(const std::string& node, const std::filesystem::path& data,
                         std::chrono::milliseconds reply_timeout)
    : reply_timeout_(reply_timeout) {
  auto argv = entry::node_helper(node, "hive-bridge.cjs");
  argv.push_back((data / "pallow-home").string());
  process_ = std::make_unique<platform::process::Child>(
      platform::process::Child::Spec{argv, data / "hive-bridge.log", {}});
  reader_ = std::thread([this] { consume(); });
  try {
    call("snapshot");
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a thread that is still
    // joinable terminates the program, so the reader must be joined here.
    close();
    throw;
  }
}

HiveAdapter::~HiveAdapter() { close(); }

void HiveAdapter::consume() {
  while (auto line = process_->read_line()) {
    std::lock_guard guard(lines_mutex_);
    lines_.push_back(std::move(line));
    lines_ready_.notify_one();
  }
  std::lock_guard guard(lines_mutex_);
  lines_.push_back(std::nullopt);
  lines_ready_.notify_one();
}

// The next output line, nullopt inside for the end of output; none at the time-out.
std::optional<std::optional<std::string>> HiveAdapter::next_line() {
  std::unique_lock guard(lines_mutex_);
  if (!lines_ready_.wait_for(guard, reply_timeout_, [this] { return !lines_.empty(); })) return std::nullopt;
  auto line = std::move(lines_.front());
  if (line) lines_.pop_front();  // the end marker stays for every later reader
  return line;
}

Json HiveAdapter::call(const std::string& action, const Json& arguments) {
  std::lock_guard guard(lock_);
  if (!process_->running()) throw Unavailable("Pallow-Quennet bridge stopped.");
  Json request = {{"action", action}};
  for (const auto& [name, value] : arguments.items()) request[name] = value;
  process_->write(platform::json_text(request) + "\n");
  auto line = next_line();
  // The outer optional is empty on a time-out, the inner one at end of output. After a time-out
  // the helper is told to stop, since its late reply would otherwise be taken as the answer to the
  // next request.
  if (!line) {
    process_->signal(SIGTERM);
    throw Unavailable("Pallow-Quennet bridge did not respond.");
  }
  if (!*line) throw Unavailable("Pallow-Quennet bridge disconnected.");
  auto reply = platform::parse_json(**line);
  if (!member(reply, "ok").get<bool>()) throw Unavailable(member(reply, "error").get<std::string>());
  return member(reply, "result");
}

Json HiveAdapter::send(const std::string& run_id, const std::string& sender, const std::string& recipient,
                       const std::string& subject, const std::filesystem::path& artifact) {
  auto body = platform::json_text(Json{{"runId", run_id}, {"artifact", artifact.string()}});
  auto receipt = call("send", Json{{"taskId", run_id},
                                   {"from", agent_address(sender)},
                                   {"to", agent_address(recipient)},
                                   {"subject", subject},
                                   {"body", body}});
  auto order = platform::read_json_file(member(receipt, "workOrder").get<std::string>());
  auto sent = platform::parse_json(member(order, "body").get<std::string>());
  // The receipt alone does not prove what was handed over, so the body is read back from the work
  // order file and its run id and artifact compared with those sent.
  if (member(sent, "runId") != run_id || member(sent, "artifact") != artifact.string())
    throw Unavailable("Received work order does not match the artifact.");
  receipt.erase("workOrder");
  return receipt;
}

void HiveAdapter::close() {
  if (closed_ || !process_) return;
  // Set before the waiting starts, so a later call, such as the destructor's after an explicit
  // close, returns at once.
  closed_ = true;
  process_->close_input();
  if (!process_->wait_for(std::chrono::seconds(5))) {
    process_->signal(SIGTERM);
    // The reader ends only when nothing holds the helper's output open any more.
    if (!process_->wait_for(std::chrono::seconds(1))) process_->signal(SIGKILL);
  }
  // The reader still uses the output pipe until it sees the end of output, so it is joined before
  // that pipe is closed.
  if (reader_.joinable()) reader_.join();
  process_->close_output();
}

bool HiveAdapter::running() { return process_ && process_->running(); }

}  // namespace quorvel::service

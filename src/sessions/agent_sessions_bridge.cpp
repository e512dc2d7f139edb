// The service's side of the terminal bridge: one bridge process per service,
// started by the first request that finds none running, JSON request lines matched
// to their answers by id, and one reader thread per bridge process that stores
// terminal output, closes sessions whose process exited and interrupts every open
// session when the bridge ends; at shutdown, neither changes a session.
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include "entry/runtime_paths.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "providers/codex_provider.h"
#include "service/runner.h"
#include "sessions/agent_road.h"
#include "sessions/agent_startup.h"
#include "sessions/agent_submission.h"
#include "sessions/process_observation.h"
#include "work/mission_engine.h"
#include "work/structured_requests.h"

namespace quorvel::sessions {

namespace {

using platform::process::Child;

constexpr auto ACKNOWLEDGEMENT = std::chrono::seconds(25);
constexpr auto INPUT_CLOSED_BOUND = std::chrono::seconds(8);
constexpr auto GROUP_BOUND = std::chrono::seconds(2);
constexpr std::size_t STARTUP_LIMIT = 18'000;
constexpr std::size_t STARTUP_REASON_LINES = 6;
// Bridge lines taken in one pass when they are already waiting: the terminal output among
// them costs one commit per session instead of one per piece, so a tool that redraws its
// screen many times a second cannot put its echo behind a queue of commits on a busy disk.
constexpr std::size_t BATCH = 256;
constexpr const char* CODEX_FAILED = "The model service failed the turn.";
constexpr const char* UNACKNOWLEDGED =
    "The agent process did not acknowledge the action. Delivery is uncertain; inspect its history before retrying.";

// Ends every process group in `groups`: SIGTERM, then SIGKILL to those left after the bound.
void end_groups(const std::vector<int>& groups) {
  for (int group : groups) ::kill(-group, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + GROUP_BOUND;
  auto alive = [&] {
    for (int group : groups)
      if (::kill(-group, 0) == 0) return true;
    return false;
  };
  while (alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int group : groups) ::kill(-group, SIGKILL);
}

class TerminalBridge : public AgentLink, public process_observation::ObservedBridge {
 public:
  explicit TerminalBridge(AgentRoad& road) : road_(road), manager_(road.manager) {}
  ~TerminalBridge() override { end(); }

  Json call(const std::string& action, const Json& values) override {
    auto bridge = start_bridge();
    const Pending pending(*this, *bridge, platform::uuid::v4());
    pending.write(action, values);
    const auto& waiting = pending.waiting;
    std::unique_lock guard(waiting->mutex);
    if (!waiting->arrived.wait_for(guard, ACKNOWLEDGEMENT, [&] { return waiting->response || waiting->lost; }) ||
        !waiting->response)
      throw Unavailable(UNACKNOWLEDGED);
    auto response = *waiting->response;
    if (response.value("ok", false) != true) throw Unavailable(failure_text(response));
    auto result = response.value("result", Json());
    if (result.is_object() && result.contains("ok") && result["ok"] == false) throw Unavailable(failure_text(result));
    if (action == "spawn" && result.is_object() && result.contains("pid") && result["pid"].is_number_integer()) {
      std::lock_guard groups(groups_lock_);
      groups_[bridge.get()][field(values["options"], "id")] = result["pid"].get<int>();
    }
    return result;
  }

  void send(const Json& message) override { agent_submission::send(manager_, message); }

  const void* owner() override {
    std::lock_guard guard(start_lock_);
    return bridge_.get();
  }

  std::optional<Json> ask(const std::string& action, const Json& values, std::chrono::milliseconds wait,
                          std::optional<const void*> expected) override {
    std::shared_ptr<Child> bridge;
    {
      std::lock_guard guard(start_lock_);
      bridge = bridge_;
    }
    if (!bridge || !bridge->running() || (expected && *expected != bridge.get())) return std::nullopt;
    const Pending pending(*this, *bridge, "observe:" + platform::uuid::v4());
    try {
      pending.write(action, values);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    const auto& waiting = pending.waiting;
    std::unique_lock guard(waiting->mutex);
    waiting->arrived.wait_for(guard, wait, [&] { return waiting->response || waiting->lost; });
    if (!waiting->response || waiting->response->value("ok", false) != true || !waiting->response->contains("result"))
      return std::nullopt;
    return (*waiting->response)["result"];
  }

  void end() override {
    std::shared_ptr<Child> bridge;
    {
      std::lock_guard guard(start_lock_);
      bridge = bridge_;
      ended_ = true;
    }
    if (bridge && bridge->running()) {
      bridge->close_input();
      if (!bridge->wait_for(INPUT_CLOSED_BOUND)) {
        bridge->signal(SIGTERM);
        if (!bridge->wait_for(std::chrono::seconds(1))) bridge->signal(SIGKILL);
      }
    }
    join_threads(true);
  }

 private:
  struct Waiting {
    const Child* bridge = nullptr;  // the process the request went to
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<Json> response;
    bool lost = false;  // that process ended without an answer
  };

  // One request to the bridge, waited for under its id while this lives; however the
  // wait ends, a later reply finds no one waiting and is dropped.
  struct Pending {
    Pending(TerminalBridge& owner, Child& bridge, std::string id)
        : owner(owner), bridge(bridge), id(std::move(id)), waiting(std::make_shared<Waiting>()) {
      waiting->bridge = &bridge;
      std::lock_guard guard(owner.requests_lock_);
      owner.requests_[this->id] = waiting;
    }
    ~Pending() {
      std::lock_guard guard(owner.requests_lock_);
      owner.requests_.erase(id);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    // Sends the request line: its id, the action and the action's values.
    void write(const std::string& action, const Json& values) const {
      Json line = {{"requestId", id}, {"action", action}};
      for (const auto& [key, value] : values.items()) line[key] = value;
      std::lock_guard guard(owner.write_lock_);
      bridge.write(platform::json_text(line) + "\n");
    }

    TerminalBridge& owner;
    Child& bridge;
    const std::string id;
    const std::shared_ptr<Waiting> waiting;
  };

  static std::string failure_text(const Json& answer) {
    auto error = answer.find("error");
    if (error != answer.end() && error->is_string() && !error->get<std::string>().empty()) return *error;
    return "Agent process action failed.";
  }

  std::shared_ptr<Child> start_bridge() {
    std::lock_guard guard(start_lock_);
    if (ended_) throw Unavailable("The service is stopping; agent processes take no new requests.");
    if (bridge_ && bridge_->running()) return bridge_;
    join_threads(false);
    Child::Spec spec;
    spec.argv = entry::node_helper(manager_.runner.node, "agent-process-bridge.cjs");
    spec.stderr_file = manager_.runner.data / "agent-process-errors.log";
    bridge_ = std::make_shared<Child>(spec);
    readers_.emplace_back([this, bridge = bridge_] { read(bridge); });
    return bridge_;
  }

  // Joins the confirmation threads that have finished, or with `all` every thread of
  // the bridge, waiting for those still running.
  void join_threads(bool all) {
    std::vector<std::thread> done;
    {
      std::lock_guard guard(threads_lock_);
      if (all) {
        for (auto& [id, thread] : confirmations_) done.push_back(std::move(thread));
        confirmations_.clear();
      }
      for (auto id : finished_) {
        if (auto found = confirmations_.find(id); found != confirmations_.end()) {
          done.push_back(std::move(found->second));
          confirmations_.erase(found);
        }
      }
      finished_.clear();
    }
    for (auto& thread : done)
      if (thread.joinable()) thread.join();
    if (!all) return;
    std::vector<std::thread> readers;
    {
      std::lock_guard guard(start_lock_);
      readers = std::move(readers_);
      readers_.clear();
    }
    for (auto& thread : readers)
      if (thread.joinable()) thread.join();
  }

  void read(const std::shared_ptr<Child>& bridge) {
    try {
      while (auto line = bridge->read_line()) {
        std::vector<std::string> lines{std::move(*line)};
        while (lines.size() < BATCH && bridge->output_waiting()) {
          auto more = bridge->read_line();
          if (!more) break;
          lines.push_back(std::move(*more));
        }
        handle(lines);
      }
    } catch (const std::exception& failure) {
      // The pipe itself failed: end this bridge so that the next request starts a fresh one.
      std::cerr << "quorvel: terminal bridge reader stopped: " << failure.what() << std::endl;
      bridge->signal(SIGKILL);
    }
    finish(bridge);
  }

  // The lines read together, in order. The output pieces among them are stored per
  // session in one transaction, before the next answer or exit is handled, so that a
  // caller woken by an answer finds every piece printed before it.
  void handle(const std::vector<std::string>& lines) {
    std::vector<std::pair<std::string, std::vector<std::string>>> pieces;
    auto store = [&] {
      for (const auto& [sid, data] : pieces) guarded(sid, "output", [&] { output(sid, data); });
      pieces.clear();
    };
    for (const auto& text : lines) {
      Json line;
      try {
        line = platform::parse_json(text);
      } catch (const std::exception& failure) {
        std::cerr << "quorvel: unreadable terminal bridge line: " << failure.what() << std::endl;
        continue;
      }
      if (!line.is_object()) continue;
      if (!line.contains("requestId") && field(line, "event") == "output") {
        auto sid = field(line, "sessionId");
        auto found = std::find_if(pieces.begin(), pieces.end(), [&](const auto& entry) { return entry.first == sid; });
        if (found == pieces.end()) found = pieces.insert(pieces.end(), {sid, {}});
        found->second.push_back(field(line, "data"));
        continue;
      }
      store();
      handle(line);
    }
    store();
  }

  void handle(const Json& line) {
    if (line.contains("requestId")) {
      std::shared_ptr<Waiting> waiting;
      {
        std::lock_guard guard(requests_lock_);
        if (auto found = requests_.find(field(line, "requestId")); found != requests_.end()) waiting = found->second;
      }
      if (!waiting) return;
      {
        std::lock_guard guard(waiting->mutex);
        waiting->response = line;
      }
      waiting->arrived.notify_all();
      return;
    }
    if (field(line, "event") == "exit") {
      auto sid = field(line, "sessionId");
      guarded(sid, "exit", [&] { exited(sid, line.value("data", Json())); });
    }
  }

  // A failure belongs to its session: it is recorded there and the reader goes on.
  void guarded(const std::string& sid, const std::string& kind, const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& failure) {
      record(sid, kind, failure.what());
    }
  }

  void record(const std::string& sid, const std::string& kind, const std::string& detail) {
    try {
      manager_.event(sid, "bridge-error", Json{{"event", kind}, {"detail", detail}});
    } catch (const std::exception& unrecorded) {
      std::cerr << "quorvel: terminal " << kind << " of session " << sid << " lost: " << detail << " ("
                << unrecorded.what() << ")" << std::endl;
    }
  }

  void output(const std::string& sid, const std::vector<std::string>& pieces) {
    // A terminal archive that cannot take the text does not stop the session's start.
    try {
      manager_.terminal(sid, pieces);
    } catch (const UserError& failure) {
      record(sid, "output", failure.what());
    } catch (const FolderUnavailable& failure) {
      record(sid, "output", failure.what());
    }
    std::string data;
    for (const auto& piece : pieces) data += piece;
    auto row = manager_.session(sid);
    // Codex shows a turn whose model requests failed only on its screen.
    if (field(row, "status") == "working" && agent_submission::provider_of(row) == "codex" &&
        providers::codex_provider::failed_turn(data))
      road_.end_failed_turn(row, field(row, "active_message"), CODEX_FAILED, "turn-failed");
    if (field(row, "status") != "starting") return;
    auto joined = manager_.add_startup(sid, data);
    if (manager_.trust_answered(sid)) return;
    auto project = field(row, "project");
    auto workspace = field(row, "workspace");
    if (!agent_startup::working_copy_confirmation(joined, workspace, project, sid,
                                                  agent_startup::shown_workspace(manager_, sid)))
      return;
    if (!manager_.answer_trust(sid)) return;
    join_threads(false);
    std::lock_guard guard(threads_lock_);
    const auto id = next_confirmation_++;
    confirmations_.emplace(id, std::thread([this, id, sid, project, workspace] {
      agent_startup::confirm(manager_, sid, project, workspace);
      std::lock_guard finished(threads_lock_);
      finished_.push_back(id);
    }));
  }

  bool ended(const std::string& sid, std::chrono::milliseconds wait) override {
    std::unique_lock guard(groups_lock_);
    return groups_gone_.wait_for(guard, wait, [&] {
      return std::none_of(groups_.begin(), groups_.end(), [&](const auto& bridge) { return bridge.second.contains(sid); });
    });
  }

  // The session's process is forgotten only once its exit is handled, so that a resume
  // (which waits for it) never has its new agent's session closed or its new
  // credentials removed by the old agent's exit.
  void exited(const std::string& sid, const Json& data) {
    struct Forget {
      TerminalBridge& bridge;
      const std::string& sid;
      ~Forget() {
        {
          std::lock_guard guard(bridge.groups_lock_);
          for (auto& [child, groups] : bridge.groups_) groups.erase(sid);
        }
        bridge.groups_gone_.notify_all();
      }
    } forget{*this, sid};
    // An agent that ends before it was ready leaves its last words as the reason.
    Json recorded = data;
    if (recorded.is_object() && field(manager_.session(sid), "status") == "starting")
      recorded["reason"] = agent_submission::last_lines(manager_.startup_text(sid), STARTUP_REASON_LINES);
    manager_.event(sid, "exit", recorded);
    // An exit that the shutdown caused leaves the session as it was: the next start
    // interrupts it, as it does every session open at the stop.
    if (manager_.stop.is_set()) {
      road_.remove_credentials(sid);
      return;
    }
    road_.missions.stopped(manager_.session(sid), true);
    road_.structured.stopped(manager_.session(sid), true);
    manager_.db([&](sqlite::Connection& c) {
      c.run("UPDATE sessions SET status='closed',updated=? WHERE id=?", {manager_.now(), sid});
      c.run("UPDATE approvals SET status='expired' WHERE session_id=? AND status IN ('pending','approved')", {sid});
    });
    road_.remove_credentials(sid);
  }

  // The end of one bridge process's output.
  void finish(const std::shared_ptr<Child>& bridge) {
    // Its requests get no answer any more: their callers learn it now, not at the bound.
    {
      std::lock_guard guard(requests_lock_);
      for (auto& [id, waiting] : requests_) {
        if (waiting->bridge != bridge.get()) continue;
        {
          std::lock_guard answer(waiting->mutex);
          waiting->lost = true;
        }
        waiting->arrived.notify_all();
      }
    }
    std::vector<int> groups;
    {
      std::lock_guard guard(groups_lock_);
      for (auto& [sid, group] : groups_[bridge.get()]) groups.push_back(group);
    }
    // A bridge that died leaves its terminals without an owner: their groups end here.
    end_groups(groups);
    struct Forget {
      TerminalBridge& link;
      const Child* bridge;
      ~Forget() {
        {
          std::lock_guard guard(link.groups_lock_);
          link.groups_.erase(bridge);
        }
        link.groups_gone_.notify_all();
      }
    } forget{*this, bridge.get()};
    bool current;
    {
      std::lock_guard guard(start_lock_);
      current = bridge_ == bridge;
    }
    if (!current) return;
    try {
      auto interrupted = manager_.db([&](sqlite::Connection& c) {
        std::vector<std::string> ids;
        for (const auto& row : c.query("SELECT id FROM sessions WHERE COALESCE(status,'') NOT IN ('closed','interrupted')"))
          ids.push_back(row.text("id"));
        // At shutdown the rows stay as they are, for the next start to interrupt.
        if (manager_.stop.is_set()) return ids;
        c.run("UPDATE sessions SET status='interrupted' WHERE COALESCE(status,'') NOT IN ('closed','interrupted')");
        c.run("UPDATE approvals SET status='expired' WHERE status IN ('pending','approved') AND session_id IN "
              "(SELECT id FROM sessions WHERE status='interrupted')");
        return ids;
      });
      for (const auto& sid : interrupted) road_.remove_credentials(sid);
    } catch (const std::exception& failure) {
      std::cerr << "quorvel: sessions of the ended terminal bridge not interrupted: " << failure.what() << std::endl;
    }
  }

  AgentRoad& road_;
  AgentSessions& manager_;
  std::mutex start_lock_;  // the bridge process, its readers, `ended_`
  std::shared_ptr<Child> bridge_;
  std::vector<std::thread> readers_;
  bool ended_ = false;
  std::mutex write_lock_;  // one request line at a time
  std::mutex requests_lock_;
  std::map<std::string, std::shared_ptr<Waiting>> requests_;
  std::mutex groups_lock_;  // the process group of each session's terminal, per bridge process
  std::map<const Child*, std::map<std::string, int>> groups_;
  std::condition_variable groups_gone_;  // a session's or a bridge's groups were forgotten
  std::mutex threads_lock_;
  std::map<std::uint64_t, std::thread> confirmations_;  // trust confirmations, by start order
  std::vector<std::uint64_t> finished_;                 // those whose body has returned
  std::uint64_t next_confirmation_ = 0;
};

}  // namespace

std::unique_ptr<AgentLink> terminal_link(AgentRoad& road) { return std::make_unique<TerminalBridge>(road); }

}  // namespace quorvel::sessions

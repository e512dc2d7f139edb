#pragma once
// The session side (hub core, subsystems, agent road) on a temporary data folder and
// project, with a fake terminal bridge, a settable clock and, unless asked, no threads:
// tests run one pass at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/session_stack.h"
#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/sqlite.h"
#include "service/runner.h"
#include "service/store.h"
#include "support/temp_folder.h"

namespace quorvel::testing {

namespace fs = std::filesystem;
using hub::AgentSessions;
using sessions::AgentRoad;
using platform::sqlite::Connection;

// Answers "control" and "boundary" with the session's whole control state, as the
// bridge does; a boundary also hands over the session's pending steering text, which
// it keeps unless the request consumes it.
class FakeLink : public hub::AgentLink {
 public:
  Json call(const std::string& action, const Json& values) override {
    std::lock_guard guard(mutex);
    calls.push_back({{"action", action}, {"values", values}});
    if (on_call) on_call(action, values);
    if (refuse) throw Unavailable(refuse_text);
    auto sid = values.value("sessionId", "");
    if (action == "kill" && !kill_error.empty()) throw Unavailable(kill_error);
    if (action != "control" && action != "boundary") return nullptr;
    auto& state = states[sid];
    if (state.is_null())
      state = {{"paused", false}, {"halted", false}, {"autoDeliveryPaused", false}, {"deny", {{"deny", false}, {"reason", ""}}}};
    if (action == "boundary") {
      auto answer = state;
      if (!steers[sid].empty()) {
        answer["steer"] = steers[sid];
        if (values.value("consumeSteer", false)) steers[sid].clear();
      }
      return answer;
    }
    auto control = values["control"].get<std::string>();
    if (control == "halt") {
      state["halted"] = values["value"];
    } else if (control == "resume") {
      state["halted"] = false;
      state["paused"] = false;
    } else {
      state[control] = values["value"];
    }
    return state;
  }
  void send(const Json& message) override {
    std::function<void(const Json&)> hook;
    {
      std::lock_guard guard(mutex);
      sent.push_back(message);
      hook = on_send;
    }
    // Outside the lock, as deliveries to different sessions run side by side.
    if (hook) hook(message);
  }
  void end() override { ended = true; }

  std::vector<std::string> actions() const {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call["action"]);
    return names;
  }

  std::vector<Json> calls;
  std::vector<Json> sent;
  std::map<std::string, Json> states;
  std::function<void(const Json&)> on_send;
  // Runs before each request is answered, as other threads may act while the bridge works.
  std::function<void(const std::string&, const Json&)> on_call;
  std::map<std::string, std::string> steers;
  std::recursive_mutex mutex;  // hook calls of several threads share the link
  std::string kill_error;
  bool refuse = false;
  std::string refuse_text = "Agent process action failed.";
  bool ended = false;
};

class Hub : public ::testing::Test {
 protected:
  Hub()
      : root_(folder_.path()),
        data_(root_ / "data"),
        project_(root_ / "project") {
    fs::create_directories(project_);
    store_ = std::make_unique<service::Store>(data_ / "quorvel.sqlite3");
    runner_ = std::make_unique<service::Runner>(*store_, data_, "node", project_);
  }
  ~Hub() override { stack_.reset(); }

  // (Re)starts the session side on the same data folder, as a service restart does.
  AgentSessions& start(bool threads = false) {
    stack_.reset();
    link_owner_ = std::make_unique<FakeLink>();
    link_ = link_owner_.get();
    app::SessionStack::Options options;
    options.hub.clock = [this] { return time_; };
    options.road.link = link_;
    options.road.threads = threads;
    options.road.guard_beat = guard_beat;
    options.road.submission_check = submission_check;
    stack_ = std::make_unique<app::SessionStack>(*runner_, 8769, std::move(options));
    return stack_->hub;
  }
  app::SessionStack& stack() {
    if (!stack_) start();
    return *stack_;
  }
  AgentSessions& hub() { return stack().hub; }
  AgentRoad& road() { return stack().road; }

  void advance(double seconds) {
    time_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
  }
  double wall() const { return std::chrono::duration<double>(time_.time_since_epoch()).count(); }

  void add_session(const std::string& sid, const std::string& status = "idle", const std::string& agent = "coder",
                   const std::string& controls = "{}") {
    hub().db([&](Connection& c) {
      c.run("INSERT INTO sessions(id,project,agent,workspace,provider_id,status,controls,created,updated,token) "
            "VALUES(?,?,?,?,?,?,?,?,?,?)",
            {sid, project_.string(), agent, (root_ / "ws").string(), "claude", status, controls, "t0", "t0", "tok"});
    });
  }

  void sql(const std::string& statement, std::initializer_list<platform::sqlite::Param> params = {}) {
    hub().db([&](Connection& c) { c.run(statement, params); });
  }
  void script(const std::string& text) {
    hub().db([&](Connection& c) { c.script(text); });
  }
  Json row(const std::string& statement, std::initializer_list<platform::sqlite::Param> params = {}) {
    return hub().db([&](Connection& c) {
      auto found = c.query_one(statement, params);
      return found ? found->json() : Json();
    });
  }
  std::string message_status(const std::string& id) { return row("SELECT status FROM messages WHERE id=?", {id})["status"]; }
  Json session_row(const std::string& sid) { return row("SELECT * FROM sessions WHERE id=?", {sid}); }

  // Rows of the connected project's vault.
  std::vector<Json> vault_rows(const std::string& statement) {
    Connection c(project_ / ".quorvel" / "vault" / "vault.sqlite3");
    std::vector<Json> rows;
    for (const auto& found : c.query(statement)) rows.push_back(found.json());
    return rows;
  }

  static std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
  }

  TempFolder folder_;
  fs::path root_;
  fs::path data_;
  fs::path project_;
  std::unique_ptr<service::Store> store_;
  std::unique_ptr<service::Runner> runner_;
  std::unique_ptr<FakeLink> link_owner_;
  FakeLink* link_ = nullptr;
  std::unique_ptr<app::SessionStack> stack_;
  // Stand-ins for the budget watcher's loop-guard beat and submission check, taken by
  // the next start; none: the real ones.
  std::function<void(AgentRoad&)> guard_beat;
  std::function<void(AgentRoad&)> submission_check;
  std::chrono::system_clock::time_point time_ = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
};

}  // namespace quorvel::testing

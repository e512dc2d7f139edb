#pragma once
// Closing time on a session manager without threads (see sessions/hub_fixture.h):
// sessions of the built-in team with their own working copies and configuration files,
// owner commands, and the agent's side of a report request (delivery, result, turn end).
#include <gmock/gmock.h>

#include <fstream>

#include "platform/uuid.h"
#include "project/project_closing.h"
#include "sessions/hub_fixture.h"
#include "work/structured_requests.h"

namespace quorvel::testing {

class ClosingTime : public Hub {
 protected:
  static constexpr const char* CHIEF = "quorvel-god";
  static constexpr const char* ADA = "quorvel-coding-ada";
  static constexpr const char* BYTE = "quorvel-coding-byte";
  static constexpr const char* SCOUT = "quorvel-testing-scout";

  void SetUp() override { start(); }

  project::Closing& closing() { return stack().closing; }

  // A session of `agent` with a working copy holding one source file, whose
  // configuration file offers the request tools unless `capable` is false.
  void open(const std::string& sid, const std::string& agent, const std::string& status = "idle", bool capable = true) {
    add_session(sid, status, agent);
    auto copy = workspace(sid);
    fs::create_directories(copy / "src");
    std::ofstream(copy / "src" / "app.js") << "console.log('" << sid << "');\n";
    sql("UPDATE sessions SET workspace=? WHERE id=?", {copy.string(), sid});
    fs::create_directories(data_ / "agent-configs");
    std::ofstream(data_ / "agent-configs" / (sid + ".json")) << Json{{"structuredRequests", capable}}.dump();
  }
  fs::path workspace(const std::string& sid) { return root_ / "workspaces" / sid; }

  // The chief `c`, and workers `a` (Ada) and `b` (Byte).
  void open_team() {
    open("c", CHIEF);
    open("a", ADA);
    open("b", BYTE);
  }

  Json act(Json body, const std::string& project = "") {
    return closing().action(project.empty() ? project_.string() : project, body);
  }
  // Starts a run and returns its id.
  std::string begin(int n = 1, bool auto_close = false) {
    return act({{"action", "start"}, {"commandId", uuid(n)}, {"autoClose", auto_close}})["id"];
  }
  Json run(const std::string& rid) { return row("SELECT * FROM closing_runs WHERE id=?", {rid}); }
  Json member(const std::string& rid, const std::string& sid) {
    return row("SELECT * FROM closing_members WHERE closing_id=? AND session_id=?", {rid, sid});
  }
  Json command(const std::string& action, const std::string& rid) {
    return act({{"action", action}, {"id", rid}, {"version", run(rid)["version"]}});
  }

  // The text of the failure `action` raises; empty when it succeeds.
  static std::string refusal(const std::function<void()>& action) {
    try {
      action();
      return "";
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  // The session `sid` takes its queued report request, reports `result` and ends the turn.
  void answer(const std::string& sid, const Json& result) {
    road().dispatch_pass();
    auto row = session_row(sid);
    auto request = field(row, "active_message");
    ASSERT_FALSE(request.empty()) << "no request was delivered to " << sid;
    stack().structured.tool(row, "structured_result", {{"requestId", request}, {"result", result}});
    stack().structured.stopped(session_row(sid));
    sql("UPDATE sessions SET status='idle',active_message=NULL WHERE id=?", {sid});
  }

  static Json report(const std::string& status = "Saved the parser work.") {
    return {{"status", status},
            {"decisions", Json::array()},
            {"nextSteps", {"Finish the tokenizer."}},
            {"blockers", Json::array()},
            {"evidence", {"src/app.js"}}};
  }
  static Json summary(const Json& acknowledged, bool ready = true) {
    auto result = report("Every report is saved.");
    result["acknowledgedSessions"] = acknowledged;
    result["readyToClose"] = ready;
    return result;
  }

  // Drives a started run of open_team() to `ready`.
  void collect(const std::string& rid) {
    closing().tick();
    answer("a", report());
    answer("b", report());
    closing().tick();
    answer("c", summary({"a", "b"}));
    closing().tick();
    ASSERT_EQ(run(rid)["status"], "ready") << run(rid);
  }

  static std::string field(const Json& row, const std::string& column) { return hub::field(row, column); }
};

}  // namespace quorvel::testing

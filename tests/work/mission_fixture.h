#pragma once
// A session manager with its mission engine on a temporary data folder and project,
// driven one pass at a time: plans, ticks with the installed workflow helper (or a
// stand-in), deliveries by the dispatch pass, and reports and turn ends as the tool
// gate and the hook chain make them.
#include <fstream>

#include "platform/uuid.h"
#include "sessions/hub_fixture.h"
#include "support/refusal.h"
#include "work/mission_contract.h"
#include "work/mission_engine.h"

namespace quorvel::testing {

class Missions : public Hub {
 protected:
  static constexpr const char* ADA = "quorvel-coding-ada";
  static constexpr const char* BYTE = "quorvel-coding-byte";

  void SetUp() override {
    fs::create_directories(root_ / "ws" / "src");
    std::ofstream(root_ / "ws" / "src" / "app.js") << "console.log('hi');\n";
    std::ofstream(project_ / "README.md") << "# Demo\n";
    start();
  }

  work::MissionEngine& engine() { return stack().missions; }
  std::string project() const { return project_.string(); }

  static Json plan_step(const std::string& id, const std::string& agent, Json depends = Json::array()) {
    return {{"id", id}, {"agentId", agent}, {"instruction", "Do " + id + "."}, {"dependsOn", depends}};
  }
  // A create body: step-a by Ada, then step-b by Byte after it.
  static Json plan(const std::string& command_id, Json steps = nullptr) {
    if (steps.is_null()) steps = {plan_step("step-a", ADA), plan_step("step-b", BYTE, {"step-a"})};
    return {{"action", "create"}, {"commandId", command_id}, {"title", "Ship the page"}, {"brief", "Make it."},
            {"steps", steps}};
  }
  std::string create(const Json& body) { return engine().action(project(), body)["id"]; }
  Json act(const std::string& action, const std::string& mid) {
    return engine().action(project(), {{"action", action}, {"id", mid}});
  }
  // A running mission of `body`.
  std::string running(const Json& body) {
    auto mid = create(body);
    act("start", mid);
    return mid;
  }

  Json mission(const std::string& mid) { return row("SELECT * FROM durable_missions WHERE id=?", {mid}); }
  std::string status(const std::string& mid) { return mission(mid)["status"]; }
  std::string detail(const std::string& mid) { return mission(mid)["detail"]; }
  // The message id of `step` of mission `mid`, as the definition derives it.
  static std::string message_of(const std::string& mid, const std::string& step) {
    return platform::uuid::v5(mid, step + ":attempt:1");
  }
  Json command(const std::string& mid, const std::string& step) { return row("SELECT * FROM mission_commands WHERE message_id=?", {message_of(mid, step)}); }
  std::vector<std::string> events(const std::string& mid) {
    return hub().db([&](Connection& c) {
      std::vector<std::string> kinds;
      for (const auto& e : c.query("SELECT kind FROM mission_events WHERE mission_id=? ORDER BY seq", {mid}))
        kinds.push_back(e.text("kind"));
      return kinds;
    });
  }
  int reads(const std::string& operation) {
    return static_cast<int>(vault_rows("SELECT * FROM reads WHERE operation='" + operation + "'").size());
  }

  // An idle session of `agent` whose working copy is root/ws.
  std::string session_of(const std::string& agent) {
    auto sid = "s-" + agent;
    if (row("SELECT id FROM sessions WHERE id=?", {sid}).is_null()) add_session(sid, "idle", agent);
    return sid;
  }
  // The dispatch pass delivers the queued messages: each session works on its message.
  void deliver() { road().dispatch_pass(); }
  Json report(const std::string& sid, const Json& args) { return engine().report(session_row(sid), args); }
  Json report_step(const std::string& mid, const std::string& step, const std::string& outcome = "succeeded",
                   Json artifacts = Json::array()) {
    return report("s-" + agent_of(step),
                  {{"messageId", message_of(mid, step)}, {"outcome", outcome}, {"summary", step + " done"},
                   {"artifacts", artifacts}});
  }
  // The turn of session `sid` ends as the hook chain ends it.
  void end_turn(const std::string& sid, bool failed = false) {
    engine().stopped(session_row(sid), failed);
    sql("UPDATE sessions SET status=?,active_message=NULL WHERE id=?", {failed ? "failed" : "idle", sid});
  }
  // The step's agent in the default plan.
  static std::string agent_of(const std::string& step) { return step == "step-b" ? BYTE : ADA; }

  // A workflow helper that runs `script` with /bin/sh, the request on its input.
  void helper_script(const std::string& script) {
    engine().workflow_command = std::vector<std::string>{"/bin/sh", "-c", script};
  }
  static std::string real_helper() { return std::string(QUORVEL_INSTALL_DIR) + "/bin/quorvel-runtime --component mission-workflow"; }
};

}  // namespace quorvel::testing

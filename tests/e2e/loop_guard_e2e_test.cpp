// The loop guard through the running service: a fake agent that repeats one tool call
// in a turn that keeps running is steered, then constrained, then closed by the hard
// stop, and the owner sees and resets its level. The beat is shortened to 2 s.
#include <stdlib.h>

#include "e2e/agent_fixture.h"

namespace quorvel::testing {
namespace {

// Takes one agent session through the loop guard's levels, from steering to constrained to
// stopped, and back to healthy by the owner's reset. The script given to the fake agent causes the
// repetition, while the helpers watch from three sides: the guard's HTTP view, hook replies
// requested with the session's own token, and the vault's records. The levels move on the
// service's beat, so the test polls for them and needs them in that order.
class LoopGuardRoad : public AgentRoad {
 protected:
  // gtest runs this before it builds the first fixture object, so a service started by the fixture
  // inherits the short beat. The variable is removed afterwards, to leave later suites in the same
  // process unaffected.
  static void SetUpTestSuite() { ::setenv("QUORVEL_LOOP_GUARD_SECONDS", "2", 1); }
  static void TearDownTestSuite() { ::unsetenv("QUORVEL_LOOP_GUARD_SECONDS"); }

  Json guard_view() {
    auto answer = service_->get("/api/loop-guard");
    if (answer.status != 200) throw std::runtime_error(answer.body);
    return answer.json();
  }
  // An empty string means the guard does not list the session; a polling caller then simply tries
  // again.
  std::string level(const std::string& sid) {
    const auto view = guard_view();
    for (const auto& entry : view["sessions"])
      if (entry["sessionId"] == sid) return entry["level"];
    return "";
  }
  // The hook reply of one event sent as the session's agent tool would send it.
  Json hook(const std::string& sid, Json event) {
    // Two identities are involved: the service's session ID goes beside the event, and the
    // provider's goes inside it. The session's token authorises the request, not the owner's key.
    auto token = column("SELECT token AS value FROM sessions WHERE id=?", sid);
    event["session_id"] = column("SELECT provider_id AS value FROM sessions WHERE id=?", sid);
    auto answer = service_->request("POST", "/api/agent-hook",
                                    platform::json_text(Json{{"sessionId", sid}, {"event", event}}),
                                    {{"Authorization", "Bearer " + token}});
    if (answer.status != 200) throw std::runtime_error(answer.body);
    return answer.json();
  }
  // Hands back the body whatever the status, so a refusal shows up in the caller's comparison.
  Json guard_post(Json body) {
    body["projectPath"] = path_;
    return service_->post("/api/loop-guard", body).json();
  }
  std::vector<Json> vault_records(const std::string& title) {
    Connection c(fs::path(path_) / ".quorvel" / "vault" / "vault.sqlite3");
    std::vector<Json> rows;
    for (const auto& row : c.query("SELECT * FROM records WHERE title=? ORDER BY seq", {title})) rows.push_back(row.json());
    return rows;
  }
};

TEST_F(LoopGuardRoad, RepeatedCallsAreSteeredConstrainedAndStopped) {
  const auto release = folder_.path() / "release";
  // Eight identical reads, then a wait on a file that this test never creates, so the turn cannot
  // end by itself.
  std::vector<std::string> lines(8, R"(tool Read {"file_path":"src/app.js"})");
  lines.push_back("linger " + release.string());
  script(lines);
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << service_->errors();
  EXPECT_EQ(guard_view()["version"], 0);
  message(sid, "Read the app.");

  // Eight identical finished calls, and the turn keeps running.
  ASSERT_TRUE(eventually([&] {
    // Each comparison adds 1 when true, so the sum is the number of finished calls in the hook
    // log.
    int finished = 0;
    for (const auto& entry : log("hook")) finished += entry["name"] == "PostToolUse";
    return finished == 8;
  }, 90s)) << service_->errors();
  EXPECT_EQ(status(sid), "working");
  // Waited for in order of escalation: a guard that jumped straight to constrained would fail here
  // first.
  ASSERT_TRUE(eventually([&] { return level(sid) == "steering"; })) << level(sid);
  ASSERT_TRUE(eventually([&] { return level(sid) == "constrained"; })) << level(sid);

  const std::string reason = "Repeated identical tool calls without a changed approach.";
  auto bash = hook(sid, {{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"},
                         {"tool_input", {{"command", "rm -rf src"}}}, {"tool_use_id", "toolu_guard_1"}});
  EXPECT_EQ(bash["hookSpecificOutput"]["permissionDecision"], "deny");
  EXPECT_EQ(bash["hookSpecificOutput"]["permissionDecisionReason"],
            "The loop guard restricted this turn to inspection, saved reports and owner questions. " + reason);
  auto report = hook(sid, {{"hook_event_name", "PreToolUse"}, {"tool_name", "mcp__quorvel__report"},
                           {"tool_input", {{"summary", "Stuck on app.js."}}}, {"tool_use_id", "toolu_guard_2"}});
  // An allowed call may come back without any decision, so missing fields read as an empty string,
  // which is not "deny".
  EXPECT_NE(report.value("hookSpecificOutput", Json::object()).value("permissionDecision", ""), "deny") << report;
  // Sent while the turn is still running; further down it must still be queued after the session
  // has closed.
  auto queued = message(sid, "Try again.")["id"].get<std::string>();

  // The hard stop closes the session at the next beat.
  auto policy = guard_view();
  // Copies only the policy's own fields, because the view also carries the version and the
  // sessions. The version is sent separately: saving against 0 yields 1.
  Json settings = Json::object();
  for (const char* key : {"enabled", "hardStop", "repeatedToolLimit", "errorStormLimit", "outputTokensPerMinute",
                          "progressWindowSeconds"})
    settings[key] = policy[key];
  settings["hardStop"] = true;
  auto saved = guard_post({{"action", "save"}, {"policy", settings}, {"version", 0}});
  ASSERT_EQ(saved["version"], 1) << saved;
  ASSERT_TRUE(eventually([&] { return status(sid) == "closed"; })) << status(sid) << service_->errors();
  EXPECT_EQ(level(sid), "stopped");
  auto guard_events = column("SELECT group_concat(body,'|') AS value FROM events WHERE session_id=? AND kind='guard'", sid);
  EXPECT_NE(guard_events.find(R"("level": "stopped")"), std::string::npos) << guard_events;
  auto stopped = vault_records("Loop guard stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["agent"], "harness");
  EXPECT_EQ(column("SELECT status AS value FROM messages WHERE id=?", queued), "queued");

  // The owner's reset after inspection; the closed session stays closed.
  EXPECT_EQ(guard_post({{"action", "reset"}, {"sessionId", sid}}), (Json{{"reset", true}}));
  EXPECT_EQ(level(sid), "healthy");
  EXPECT_EQ(status(sid), "closed");
  auto resets = vault_records("Reset loop guard after inspection");
  ASSERT_EQ(resets.size(), 1u);
  // The record's body is JSON kept as text, so it is parsed a second time here.
  EXPECT_EQ(platform::parse_json(resets[0]["body"].get<std::string>())["manualControlsUnchanged"], true);
  // Posted directly because guard_post discards the status. A missing field gives 404 with the
  // field's quoted name as the error.
  auto refused = service_->post("/api/loop-guard", Json{{"projectPath", path_}, {"action", "reset"}});
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.json()["error"], "'sessionId'");
}

}  // namespace
}  // namespace quorvel::testing

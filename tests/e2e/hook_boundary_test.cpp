// Hook events of a real agent session through the real hook component against the
// running service: the fake agent tool runs the component for each event and logs
// the reply it got, so every decision below is what an agent tool would have seen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/agent_fixture.h"
#include "platform/text.h"

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* ASK =
    "This tool needs a decision in Ask me. Stop and explain the request. After approval, retry exactly the same "
    "operation.";
constexpr const char* OUTSIDE = "This file is outside the isolated agent workspace.";
constexpr const char* TOOL_BUDGET = "The per-turn tool budget was reached.";
// Compared with the component's raw output, so the spacing and the final newline count.
const std::string UNREACHABLE =
    "{\"continue\": false, \"stopReason\": \"Quorvel could not read the project vault or agent controls. Restore the "
    "local service before continuing.\"}\n";

// Two views of the same boundary: the log of the fake agent, holding the replies it received
// during a scripted turn, and single runs of the component with a chosen configuration and event.
// The database then shows what the service recorded for either.
class HookBoundary : public AgentRoad {
 protected:
  // The fake agent's hook steps for one event name, in order.
  std::vector<Json> hooks(const std::string& name) {
    // The log is read again on each call, so this can be polled while the agent is still running.
    std::vector<Json> found;
    for (auto& entry : log("hook"))
      if (entry["name"] == name) found.push_back(entry);
    return found;
  }
  // "allow", or "deny: " and the reason, of a PreToolUse step.
  static std::string decision(const Json& step) {
    // Absent fields fall back to defaults, so an empty reply becomes "none" and shows up as a
    // mismatch, not as an exception.
    auto specific = step["reply"].value("hookSpecificOutput", Json::object());
    auto permission = specific.value("permissionDecision", std::string("none"));
    return permission == "deny" ? "deny: " + specific.value("permissionDecisionReason", std::string()) : permission;
  }
  // The index counts PreToolUse steps since the start of the test. With three requests a turn, the
  // turns begin at 0, 3 and 6.
  std::vector<std::string> decisions(std::size_t from) {
    std::vector<std::string> found;
    auto steps = hooks("PreToolUse");
    for (auto i = from; i < steps.size(); ++i) found.push_back(decision(steps[i]));
    return found;
  }
  // Runs the installed service binary in its hook role, outside any agent, and returns its exit
  // status and both output streams for exact comparison.
  platform::process::Result component(const fs::path& config, const std::string& event) {
    return platform::process::run(
        {(installation() / "bin" / "quorvel-service").string(), "--component", "hook", config.string()}, event,
        std::chrono::seconds(30));
  }
  // Here stops is the total number of Stop hooks since the session began, not those of this turn:
  // 2 for the second turn, 3 for the third. Stop is awaited before idle because the session may
  // still be idle from the previous turn when the message has just been added.
  void turn(const std::string& sid, const std::string& text, std::size_t stops) {
    message(sid, text);
    ASSERT_TRUE(eventually([&] { return hooks("Stop").size() == stops; })) << service_->errors();
    ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }));
  }
  // The statement is what follows FROM, with one placeholder for the session. The count comes back
  // as text, hence comparisons with "1" and not 1.
  std::string count(const std::string& statement, const std::string& sid) {
    return column("SELECT COUNT(*) AS value FROM " + statement, sid);
  }
};

TEST_F(HookBoundary, ATurnOfToolDecisionsThroughTheRealComponent) {
  auto go = folder_.path() / "go";
  // The same steps run in each turn: one command, one file outside the workspace, one inside, then
  // the reply. The hold waits for the file "go", which stays in place once written, so it pauses
  // the first turn and not the later ones.
  script({"hold " + go.string(), R"(tool Bash {"command": "npm test", "description": "Run the tests"})",
          R"(tool Read {"file_path": "/etc/hostname"})", R"(tool Read {"file_path": "README.md"})",
          "reply All three checked."});
  auto sid = start();
  // The agent logs a hook once the reply is in, just after the service made the session idle.
  ASSERT_TRUE(eventually([&] { return hooks("SessionStart").size() == 1; })) << status(sid) << service_->errors();
  EXPECT_EQ(status(sid), "idle");
  auto started = hooks("SessionStart");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["status"], 0);
  EXPECT_EQ(started[0]["reply"]["hookSpecificOutput"]["hookEventName"], "SessionStart");
  auto context = started[0]["reply"]["hookSpecificOutput"]["additionalContext"].get<std::string>();
  EXPECT_THAT(context, StartsWith("Project vault read receipt "));
  EXPECT_THAT(context, HasSubstr("\nCURRENT SAVED DELIVERY STATUS as of "));

  // The admitted prompt makes the session work until its Stop.
  message(sid, "Run the tests.");
  // The agent is now stopped at its hold, which makes the working state observable; without it the
  // turn could be over before the status is read.
  ASSERT_TRUE(eventually([&] { return hooks("UserPromptSubmit").size() == 1; }));
  EXPECT_EQ(status(sid), "working");
  // Creating the file releases the agent into its tool requests.
  std::ofstream(go).put('\n');
  ASSERT_TRUE(eventually([&] { return hooks("Stop").size() == 1; })) << service_->errors();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }));
  // One decision per scripted tool, in order. The std::string around the prefix is needed because
  // a literal and a const char* cannot be joined with +.
  EXPECT_EQ(decisions(0), (std::vector<std::string>{std::string("deny: ") + ASK, std::string("deny: ") + OUTSIDE, "allow"}));
  EXPECT_EQ(hooks("Stop")[0]["reply"], Json::object());
  EXPECT_EQ(count("approvals WHERE session_id=? AND status='pending'", sid), "1");
  {
    Connection vault(project_ / ".quorvel" / "vault" / "vault.sqlite3");
    // The agent's final reply is stored as a proposed plan, with the session id as its run id.
    auto plan = vault.query_one("SELECT body,status FROM records WHERE kind='plan' AND run_id=?", {sid});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->text("body"), "All three checked.");
    EXPECT_EQ(plan->text("status"), "proposed");
  }

  // The owner approves in Ask me; the identical command runs once in the next turn.
  {
    Connection c(service_->data() / "agent-sessions.sqlite3");
    // Written straight to the database in place of the owner's click. The session has a single
    // approval at this point, the one for the command.
    c.run("UPDATE approvals SET status='approved' WHERE session_id=?", {sid});
  }
  turn(sid, "Run them again.", 2);
  // The command is now allowed, while the outside file is denied as before: the approval covers
  // that one operation.
  EXPECT_EQ(decisions(3), (std::vector<std::string>{"allow", std::string("deny: ") + OUTSIDE, "allow"}));
  EXPECT_EQ(hooks("PostToolUse").size(), 3u);  // README.md twice, and the approved command
  // Allowing the command consumed the approval, so the same command has to ask again in the next
  // turn.
  EXPECT_EQ(count("approvals WHERE session_id=? AND status='used'", sid), "1");

  // With two tools a turn, the third request trips the per-turn budget.
  auto saved = act("budgets", {{"sessionId", sid}, {"maxTools", 2}, {"maxSeconds", 1800}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  turn(sid, "And once more.", 3);
  // Denied requests count towards the budget too: the command and the outside file use up the two,
  // so README.md, allowed in both earlier turns, is denied as the third.
  EXPECT_EQ(decisions(6), (std::vector<std::string>{std::string("deny: ") + ASK, std::string("deny: ") + OUTSIDE,
                                                    std::string("deny: ") + TOOL_BUDGET}));
  EXPECT_EQ(count("events WHERE session_id=? AND kind='budget'", sid), "1");
  // Two denials in the first turn, one in the second and three in the third make 6.
  EXPECT_EQ(count("events WHERE session_id=? AND kind='tool-blocked'", sid), "6");

  // A caller with another token gets no decision: the component denies the call with the refusal.
  auto config = service_->data() / "agent-configs" / (sid + ".json");
  // The forged configuration differs from the session's real one in its token alone, so the
  // refusal can be put down to that.
  auto forged = platform::parse_json(platform::files::read_file(config));
  forged["token"] = "not-the-session-token";
  auto forged_path = folder_.path() / "forged.json";
  std::ofstream(forged_path) << platform::json_text(forged);
  // Taken before the call and compared afterwards, to show that a refused identity leaves no hook
  // event behind.
  auto hook_rows = count("events WHERE session_id=? AND kind='hook'", sid);
  auto refused = component(forged_path, R"({"hook_event_name": "PreToolUse", "tool_name": "Bash", "tool_input": {"command": "ls"}})");
  // The component exits with 0 even when it denies; the decision travels in the printed JSON.
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.out,
            platform::json_text(Json{{"hookSpecificOutput",
                                      {{"hookEventName", "PreToolUse"}, {"permissionDecision", "deny"},
                                       {"permissionDecisionReason", "Invalid agent hook identity."},
                                       {"additionalContext", ""}}}}) +
                "\n");
  EXPECT_EQ(count("events WHERE session_id=? AND kind='hook'", sid), hook_rows);

  // With the service down, the session's own configuration stops the turn all the same.
  auto kept = folder_.path() / "kept.json";
  // An unaltered copy with the valid token, so what stops the turn below is the unreachable
  // service and not the identity.
  fs::copy_file(config, kept);
  service_->process().signal(SIGINT);
  EXPECT_EQ(service_->wait(), 1);
  // The failure is still reported with status 0, this time as a general stop in place of a tool
  // decision.
  auto down = component(kept, R"({"hook_event_name": "PreToolUse", "tool_name": "Read"})");
  EXPECT_EQ(down.status, 0);
  EXPECT_EQ(down.out, UNREACHABLE);
  // Without a readable configuration the component prints no JSON at all: it exits with 2 and
  // explains itself on the error stream.
  auto unreadable = component(folder_.path() / "missing.json", "{}");
  EXPECT_EQ(unreadable.status, 2);
  EXPECT_EQ(unreadable.out, "");
  EXPECT_EQ(unreadable.err, "Quorvel could not load its hook configuration.");
}

// What the service refuses reaches the agent as the service's own sentence, for that
// one event; an unknown event name is refused and leaves no record.
TEST_F(HookBoundary, ARefusedEventReachesTheAgentWithTheServicesSentence) {
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }));
  auto config = service_->data() / "agent-configs" / (sid + ".json");
  // Builds the exact line the component prints for a denied tool request, final newline included.
  const auto denied = [](const std::string& reason) {
    return platform::json_text(Json{{"hookSpecificOutput",
                                     {{"hookEventName", "PreToolUse"}, {"permissionDecision", "deny"},
                                      {"permissionDecisionReason", reason}, {"additionalContext", ""}}}}) +
           "\n";
  };
  // $ID stands for the provider's session id, which is not the service's own id and is known once
  // the session has started. A bad path is answered in the PreToolUse shape; an unknown event gets
  // the general stop.
  struct Case {
    std::string event;
    std::string printed;
  } cases[] = {
      {R"({"hook_event_name": "PreToolUse", "session_id": "$ID", "tool_name": "Read", "tool_input": {"file_path": ["a"]}})",
       denied("A file tool's path must be text.")},
      {R"({"hook_event_name": "PreToolUse", "session_id": "$ID", "tool_name": "Read", "tool_input": {"file_path": 1e400}})",
       denied("A file tool's path must be text.")},
      {R"({"hook_event_name": "Notification", "message": "hello"})",
       R"({"continue": false, "stopReason": "Unknown agent hook event."})" "\n"},
  };
  for (const auto& [event, printed] : cases) {
    SCOPED_TRACE(event);
    auto hook_rows = count("events WHERE session_id=? AND kind='hook'", sid);
    // The provider id is looked up for each case and put in place of $ID; the Notification event
    // has no placeholder and passes unchanged.
    auto answered = component(
        config, platform::text::replace_all(event, "$ID", column("SELECT provider_id AS value FROM sessions WHERE id=?", sid)));
    EXPECT_EQ(answered.status, 0);
    EXPECT_EQ(answered.out, printed);
    if (event.find("Notification") != std::string::npos) {
      EXPECT_EQ(count("events WHERE session_id=? AND kind='hook'", sid), hook_rows);
    }
  }
  // None of the refused events moved the session out of idle.
  EXPECT_EQ(status(sid), "idle");
}

TEST_F(HookBoundary, ARouteBodyWithAnOddSessionIdIsRefusedInASentence) {
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }));
  // These requests go straight to the route with the session's valid token, so the refusals come
  // from the body and not from the identity.
  const std::string bearer = "Bearer " + column("SELECT token AS value FROM sessions WHERE id=?", sid);
  // The array holds the right id and is still refused: the id must be plain text, not something
  // that contains it.
  for (const Json& id : {Json(5), Json::array({sid}), Json(nullptr), Json::object()}) {
    auto answer = service_->request("POST", "/api/agent-hook",
                                    platform::json_text(Json{{"sessionId", id}, {"event", {{"hook_event_name", "Stop"}}}}),
                                    {{"Authorization", bearer}});
    EXPECT_EQ(answer.status, 409) << platform::json_text(id);
    EXPECT_EQ(answer.json()["error"], "This agent session belongs to a different project or is unavailable.");
  }
  // With a valid id but no event the answer is 404, not the 409 given for a bad id.
  auto no_event = service_->request("POST", "/api/agent-hook", platform::json_text(Json{{"sessionId", sid}}),
                                    {{"Authorization", bearer}});
  EXPECT_EQ(no_event.status, 404);
}

TEST_F(HookBoundary, ToolRequestsWithoutAToolCallIdEachGetADecision) {
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }));
  auto token = column("SELECT token AS value FROM sessions WHERE id=?", sid);
  // Sends a Bash request that carries no tool call id. Being a lambda that returns a value, it
  // uses EXPECT, since ASSERT would need a void function, and gives "no answer" when the status is
  // wrong.
  auto decide = [&](const std::string& command) {
    Json event = {{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"tool_input", {{"command", command}}},
                  {"session_id", column("SELECT provider_id AS value FROM sessions WHERE id=?", sid)}};
    auto answer = service_->request("POST", "/api/agent-hook", platform::json_text(Json{{"sessionId", sid}, {"event", event}}),
                                    {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(answer.status, 200) << answer.body << service_->errors();
    return answer.status == 200 ? decision(Json{{"reply", answer.json()}}) : "no answer";
  };
  EXPECT_EQ(decide("make"), std::string("deny: ") + ASK);
  // Neither request names a call id, so the second counts as the same call with a different
  // command. It is denied with its own reason and does not ask the owner again.
  EXPECT_EQ(decide("make install"),
            "deny: This tool call ID already belongs to another operation. Retry the operation as a new tool call.");
  // The one approval belongs to "make"; "make install" added none.
  EXPECT_EQ(count("approvals WHERE session_id=?", sid), "1");
}

}  // namespace
}  // namespace quorvel::testing

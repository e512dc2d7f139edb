// Durable missions through the running service: the owner's routes, steps queued on
// the fake agent's session, the agent's reports through its own MCP server, its turn's
// Stop through the hook chain, the installed workflow helper, and a restart.
#include <gmock/gmock.h>

#include "e2e/agent_fixture.h"

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* ADA = "quorvel-coding-ada";

class MissionRoad : public AgentRoad {
 protected:
  HttpAnswer missions(Json body) {
    body["projectPath"] = path_;
    return service_->post("/api/durable-missions", body);
  }
  Json ok(const Json& body) {
    auto answer = missions(body);
    if (answer.status != 200) throw std::runtime_error(std::to_string(answer.status) + " " + answer.body);
    return answer.json();
  }
  Json entry(const std::string& mid) {
    auto answer = service_->get("/api/durable-missions");
    if (answer.status != 200) throw std::runtime_error(answer.body);
    auto view = answer.json();
    for (const auto& mission : view["missions"])
      if (mission["id"] == mid) return mission;
    return nullptr;
  }
  std::string mission_status(const std::string& mid) { return entry(mid)["status"]; }
  std::string command_status(const std::string& message) {
    return column("SELECT status AS value FROM mission_commands WHERE message_id=?", message);
  }
  static Json plan(const std::string& command_id) {
    return {{"action", "create"},
            {"commandId", command_id},
            {"title", "Ship the page"},
            {"brief", "Make the landing page."},
            {"steps",
             {{{"id", "step-a"}, {"agentId", ADA}, {"instruction", "Write the page."}},
              {{"id", "step-b"}, {"agentId", ADA}, {"instruction", "Check the page."}, {"dependsOn", {"step-a"}}}}}};
  }
};

TEST_F(MissionRoad, TwoStepsRunThroughTheAgentsTurnsToAwaitingReview) {
  // Each turn reports the step its prompt names, through the session's own MCP server.
  script({R"(mcp workflow_result {"messageId": "$MESSAGE_ID", "outcome": "succeeded", "summary": "Done as asked.", )"
          R"("artifacts": ["src/app.js"]})"});
  auto command_id = platform::uuid::v4();
  auto created = ok(plan(command_id));
  EXPECT_EQ(created, (Json{{"id", command_id}, {"duplicate", false}}));
  auto mid = created["id"].get<std::string>();
  EXPECT_EQ(ok(plan(command_id))["duplicate"], true);
  EXPECT_EQ(mission_status(mid), "draft");
  EXPECT_EQ(ok({{"action", "start"}, {"id", mid}}), (Json{{"id", mid}, {"status", "running"}}));

  // The tick opens Ada's session and queues step-a on it; the agent reports and stops,
  // the next pass checkpoints the report and queues step-b, and so on to the end.
  auto a = platform::uuid::v5(mid, "step-a:attempt:1");
  auto b = platform::uuid::v5(mid, "step-b:attempt:1");
  ASSERT_TRUE(eventually([&] { return !column("SELECT source AS value FROM messages WHERE id=?", a).empty(); }))
      << service_->errors();
  EXPECT_EQ(column("SELECT source AS value FROM messages WHERE id=?", a), "mission:" + mid);
  ASSERT_TRUE(eventually([&] { return mission_status(mid) == "awaiting_review"; }))
      << entry(mid).dump() << service_->errors();

  auto calls = log("mcp");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["arguments"]["messageId"], a);
  EXPECT_EQ(calls[1]["arguments"]["messageId"], b);
  EXPECT_EQ(calls[0]["answer"]["saved"], true) << calls[0];
  EXPECT_EQ(calls[0]["answer"]["duplicate"], false);
  auto prompt = column("SELECT body AS value FROM messages WHERE id=?", b);
  EXPECT_THAT(prompt, HasSubstr("\nPrerequisite results:\n{\"step-a\":{\"artifactReceiptMessageId\":\"" + a +
                                "\",\"result\":{\"artifacts\":[\"src/app.js\"],\"messageId\":\"" + a +
                                "\",\"outcome\":\"succeeded\",\"summary\":\"Done as asked.\"}"));
  EXPECT_EQ(command_status(a), "checkpointed");
  EXPECT_EQ(command_status(b), "checkpointed");

  auto shown = entry(mid);
  EXPECT_EQ(shown["detail"], "Results are reported; independent review and explicit apply are still required.");
  std::vector<std::string> kinds;
  for (const auto& event : shown["events"]) kinds.insert(kinds.begin(), event["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"created", "start", "queued", "result-reported", "checkpointed", "queued",
                                             "result-reported", "checkpointed", "awaiting_review"}));
  EXPECT_EQ(shown["commands"][0]["savedArtifacts"]["confirmed"], true);
  EXPECT_EQ(shown["finalResultMissionId"], mid);
  Connection vault(project_ / ".quorvel" / "vault" / "vault.sqlite3");
  auto record = vault.query_one("SELECT body FROM records WHERE title='Mission checkpoint results'");
  ASSERT_TRUE(record);
  EXPECT_THAT(record->text("body"), HasSubstr("Done as asked."));
  EXPECT_TRUE(fs::exists(service_->data() / "mission-checkpoints.db"));
}

TEST_F(MissionRoad, OwnerActionsFollowTheStatusTableAndARestartPausesRunningMissions) {
  script({"hold " + (folder_.path() / "never").string()});
  Json elsewhere = plan(platform::uuid::v4());
  elsewhere["projectPath"] = "/elsewhere";
  auto refused = service_->post("/api/durable-missions", elsewhere);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "The selected project changed.");

  auto by_owner = plan(platform::uuid::v4());
  by_owner["authorAgentId"] = "quorvel-god";
  auto mid = ok(by_owner)["id"].get<std::string>();
  Connection vault(project_ / ".quorvel" / "vault" / "vault.sqlite3");
  auto record = vault.query_one("SELECT agent,status FROM records WHERE id=?", {"mission:" + mid});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->text("agent"), "user");
  EXPECT_EQ(record->text("status"), "recorded");

  EXPECT_EQ(ok({{"action", "pause"}, {"id", mid}})["status"], "paused");
  EXPECT_EQ(ok({{"action", "cancel"}, {"id", mid}})["status"], "cancelled");
  auto again = missions({{"action", "cancel"}, {"id", mid}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["error"], "This mission has already finished.");
  auto unknown = missions({{"action", "launch"}, {"id", mid}});
  EXPECT_EQ(unknown.json()["error"], "Unknown mission action.");

  auto running = ok(plan(platform::uuid::v4()))["id"].get<std::string>();
  ok({{"action", "start"}, {"id", running}});
  auto a = platform::uuid::v5(running, "step-a:attempt:1");
  ASSERT_TRUE(eventually([&] { return command_status(a) == "queued"; })) << service_->errors();
  service_->process().signal(SIGINT);
  EXPECT_EQ(service_->wait(), 1);
  service_->start();
  service_->sign_in();
  auto shown = entry(running);
  EXPECT_EQ(shown["status"], "paused");
  EXPECT_EQ(shown["detail"], "Service restarted. Inspect saved deliveries and resume deliberately.");
  EXPECT_EQ(command_status(a), "queued") << "nothing is replayed or advanced at start-up";
}

}  // namespace
}  // namespace quorvel::testing

// Project goals through the running service: the owner's goal routes, the chief's plan
// and review turns on the fake agent's session, the agents' tool calls through their
// own MCP servers, the mission's steps on the workers' sessions, the turns' Stops
// through the hook chain, the owner's acceptance, and a restart.
#include <gmock/gmock.h>
#include <signal.h>

#include <limits>

#include "e2e/agent_fixture.h"

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* ADA = "quorvel-coding-ada";
constexpr const char* VERA = "quorvel-testing-vera";
// Waits that span agent turns: each hook of a turn starts a component of the service.
constexpr auto TURNS = std::chrono::seconds(90);

class GoalRoad : public AgentRoad {
 protected:
  HttpAnswer goals(Json body) {
    body["projectPath"] = path_;
    return service_->post("/api/goals", body);
  }
  Json ok(const Json& body) {
    auto answer = goals(body);
    if (answer.status != 200) throw std::runtime_error(std::to_string(answer.status) + " " + answer.body);
    return answer.json();
  }
  Json goal(const std::string& gid) {
    auto answer = service_->get("/api/goals");
    if (answer.status != 200) throw std::runtime_error(answer.body);
    auto view = answer.json();
    for (const auto& entry : view["goals"])
      if (entry["id"] == gid) return entry;
    return nullptr;
  }
  std::string goal_status(const std::string& gid) { return goal(gid)["status"]; }
  // The owner's action `name` with the version the owner's view shows now.
  Json owner(const std::string& name, const std::string& gid) {
    return ok({{"action", name}, {"id", gid}, {"version", goal(gid)["version"]}});
  }
  std::string create(const std::string& mode) {
    return ok({{"action", "create"},
               {"commandId", platform::uuid::v4()},
               {"title", "Landing page"},
               {"objective", "Ship a landing page."},
               {"criteria", "The page exists and was reviewed."},
               {"mode", mode},
               {"maxPlans", 2},
               {"maxSteps", 5}})["id"];
  }
  std::vector<std::string> kinds(const std::string& gid) {
    std::vector<std::string> found;
    auto shown = goal(gid);
    for (const auto& event : shown["events"]) found.insert(found.begin(), event["kind"].get<std::string>());
    return found;
  }
  Json mission(const std::string& mid) {
    auto view = service_->get("/api/durable-missions").json();
    for (const auto& entry : view["missions"])
      if (entry["id"] == mid) return entry;
    return nullptr;
  }
  // The fake agent's logged MCP calls of the tool `name`, in the order they were made.
  std::vector<Json> calls(const std::string& name) {
    std::vector<Json> found;
    for (const auto& entry : log("mcp"))
      if (entry["name"] == name) found.push_back(entry);
    return found;
  }
  // The hook chain's replies to the agents' attempts to use the service tool `name`.
  std::vector<Json> attempts(const std::string& name) {
    std::vector<Json> found;
    for (const auto& entry : log("hook"))
      if (entry["name"] == "PreToolUse" && entry["event"]["tool_name"] == "mcp__quorvel__" + name)
        found.push_back(entry["reply"]);
    return found;
  }
  // The chief's plan of two steps: Ada writes, Vera reviews.
  static Json plan(const std::string& gid, const std::string& mid) {
    return {{"goalId", gid},
            {"commandId", mid},
            {"title", "Page plan"},
            {"brief", "Write the page, then review it."},
            {"steps",
             {{{"id", "step-write"},
               {"agentId", ADA},
               {"instruction", "Write the page and report with workflow_result."},
               {"dependsOn", Json::array()}},
              {{"id", "step-review"},
               {"agentId", VERA},
               {"instruction", "Review the page and report with workflow_result."},
               {"dependsOn", {"step-write"}}}}}};
  }
  static std::string mcp(const std::string& tool, const Json& arguments) {
    return "mcp " + tool + " " + platform::json_text(arguments);
  }
  static Json result(const std::string& summary) {
    return {
        {"messageId", "$MESSAGE_ID"}, {"outcome", "succeeded"}, {"summary", summary}, {"artifacts", {"src/app.js"}}};
  }
  void release() { std::ofstream(release_) << ""; }

  fs::path release_ = folder_.path() / "release";
};

TEST_F(GoalRoad, AGoalRunsFromItsStartThroughAPlanAndAReviewToTheOwnersAcceptance) {
  auto gid = create("bounded");
  auto mid = platform::uuid::v4();
  // Every chief turn reads the goal, tries to save the plan and tries to report; only
  // the call that fits the turn's phase is taken. The workers report their steps.
  script({"only department command", "hold " + release_.string(), mcp("goal_context", {{"goalId", gid}}),
          mcp("plan_mission", plan(gid, mid)),
          mcp("goal_report", {{"goalId", gid}, {"outcome", "ready"}, {"summary", "Written and reviewed."}}),
          "only You are Ada,", mcp("goal_context", {{"goalId", gid}}),
          mcp("delegate", {{"agentId", VERA}, {"task", "Help."}, {"commandId", platform::uuid::v4()}}),
          mcp("workflow_result", result("Page written.")), "only You are Vera,",
          mcp("workflow_result", result("Looks right.")), "only You are Scout,",
          mcp("goal_context", {{"goalId", gid}})});

  EXPECT_EQ(ok({{"action", "start"}, {"id", gid}, {"version", 1}}), (Json{{"id", gid}, {"status", "planning"}}));
  auto chief = goal(gid)["owner_session"].get<std::string>();
  Connection db(service_->data() / "agent-sessions.sqlite3");
  auto queued = db.query("SELECT * FROM messages WHERE session_id=?", {chief});
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_THAT(queued[0].text("body"), HasSubstr(" GOAL " + gid + "\n"));
  EXPECT_EQ(queued[0].text("source"), "goal:" + gid);
  EXPECT_EQ(goal_status(gid), "planning");
  EXPECT_EQ(kinds(gid), (std::vector<std::string>{"created", "chief-plan-queued", "start"}));
  ASSERT_TRUE(eventually(
      [&] { return column("SELECT active_message AS value FROM sessions WHERE id=?", chief) == queued[0].text("id"); },
      TURNS))
      << service_->errors();
  EXPECT_EQ(goal_status(gid), "planning") << "the held plan turn saved nothing yet";

  // The plan turn links the mission and bounded mode starts it; the steps run on Ada's
  // and Vera's sessions; the awaiting review mission moves the goal to its review turn,
  // whose report the turn's Stop confirms.
  release();
  // The report is confirmed first, its journal event right after.
  ASSERT_TRUE(eventually([&] { return kinds(gid).back() == "chief-review-confirmed"; }, 2 * TURNS))
      << goal(gid).dump() << service_->errors();
  EXPECT_EQ(goal_status(gid), "awaiting_final_review");
  auto shown = goal(gid);
  EXPECT_EQ(shown["detail"], "Written and reviewed.");
  ASSERT_EQ(shown["missions"].size(), 1u);
  EXPECT_EQ(shown["missions"][0]["id"], mid);
  EXPECT_EQ(shown["missions"][0]["status"], "awaiting_review");
  EXPECT_EQ(kinds(gid),
            (std::vector<std::string>{"created", "chief-plan-queued", "start", "plan-linked", "chief-review-queued",
                                      "chief-result-reported", "chief-review-confirmed"}));

  auto planned = calls("plan_mission");
  ASSERT_EQ(planned.size(), 2u);
  EXPECT_EQ(planned[0]["answer"], (Json{{"id", mid}, {"duplicate", false}, {"goalId", gid}, {"mode", "bounded"}}));
  EXPECT_THAT(planned[1]["answer"].dump(), HasSubstr("Only the owning Tolvane planning turn can add a goal plan."))
      << "the review turn cannot plan";
  auto reported = calls("goal_report");
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_THAT(reported[0]["answer"].dump(), HasSubstr("Only the owning Tolvane review turn may report this goal."))
      << "the plan turn cannot report";
  EXPECT_EQ(
      reported[1]["answer"],
      (Json{{"saved", true},
            {"status", "reporting"},
            {"detail", "Finish this turn. The readiness result is confirmed only after the provider Stop receipt."}}));
  auto contexts = calls("goal_context");
  ASSERT_EQ(contexts.size(), 3u) << "the plan turn, Ada's step and the review turn";
  EXPECT_EQ(contexts[0]["answer"]["status"], "planning");
  EXPECT_EQ(contexts[1]["answer"]["id"], gid) << "a worker of the goal reads its context";
  EXPECT_EQ(contexts[2]["answer"]["missions"][0]["finalResult"]["missionId"], mid) << contexts[2];
  auto results = calls("workflow_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["answer"]["saved"], true) << results[0];
  EXPECT_EQ(results[1]["answer"]["saved"], true) << results[1];
  auto delegated = attempts("delegate");
  ASSERT_EQ(delegated.size(), 1u);
  EXPECT_EQ(delegated[0]["hookSpecificOutput"]["permissionDecision"], "deny") << delegated[0];
  EXPECT_THAT(delegated[0].dump(), HasSubstr("Goal workers must stay within their bounded saved plan."));
  EXPECT_TRUE(calls("delegate").empty()) << "a worker's delegation never reaches the service";

  EXPECT_EQ(owner("complete", gid)["status"], "complete");
  EXPECT_EQ(goal(gid)["detail"], "Owner accepted the goal result. Source apply remains separate.");
  EXPECT_EQ(mission(mid)["status"], "completed");
  EXPECT_EQ(mission(mid)["acceptance"]["goalId"], gid);
  Connection vault(project_ / ".quorvel" / "vault" / "vault.sqlite3");
  EXPECT_TRUE(vault.query_one("SELECT 1 FROM records WHERE title='Confirmed goal review' AND run_id=?", {gid}));

  // A session with no part in the goal cannot read it.
  message(start("quorvel-testing-scout"), "Look around.");
  ASSERT_TRUE(eventually([&] { return calls("goal_context").size() == 4; }, TURNS)) << service_->errors();
  EXPECT_THAT(calls("goal_context")[3]["answer"].dump(),
              HasSubstr("Only this goal's Tolvane session and the sessions working on its missions can read its "
                        "context."));
}

TEST_F(GoalRoad, OwnerActionsFollowTheStatusTableAndARestartPausesAPlanningGoal) {
  script({"hold " + (folder_.path() / "never").string()});
  auto elsewhere = service_->post("/api/goals", {{"action", "create"}, {"projectPath", "/elsewhere"}});
  EXPECT_EQ(elsewhere.status, 409);
  EXPECT_EQ(elsewhere.json()["error"], "The selected project changed.");
  auto empty = goals({{"action", "create"}, {"commandId", platform::uuid::v4()}, {"title", " "}});
  EXPECT_EQ(empty.status, 409);
  EXPECT_EQ(empty.json()["error"], "Provide a title, objective and concrete acceptance criteria.");
  auto far = goals({{"action", "create"},
                    {"commandId", platform::uuid::v4()},
                    {"title", "T"},
                    {"objective", "O"},
                    {"criteria", "C"},
                    {"maxPlans", 1e300}});
  EXPECT_EQ(far.json()["error"], "Choose reviewed or bounded mode, 1\u20135 plans and 2\u201310 steps per plan.");

  auto gid = create("reviewed");
  owner("start", gid);
  auto stale = goals({{"action", "pause"}, {"id", gid}, {"version", 1}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["error"], "The goal changed. Refresh before acting.");
  // The word NaN reads as a number; it is no goal's version.
  auto nan = goals({{"action", "pause"}, {"id", gid}, {"version", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(nan.status, 409);
  EXPECT_EQ(nan.json()["error"], "The goal changed. Refresh before acting.");
  EXPECT_EQ(owner("pause", gid)["status"], "paused");
  EXPECT_EQ(owner("resume", gid)["status"], "planning");
  auto early = goals({{"action", "complete"}, {"id", gid}, {"version", goal(gid)["version"]}});
  EXPECT_EQ(early.json()["error"], "Wait for Tolvane\u2019s readiness report and review the evidence first.");

  // The plan turn is held inside the chief's admitted turn when the service stops (a stop
  // during its delivery would leave the delivery in doubt, and the goal for the owner).
  ASSERT_TRUE(eventually(
      [&] {
        return column(
                   "SELECT r.stage AS value FROM sessions s JOIN message_submissions r ON r.id=s.active_message "
                   "WHERE s.id=?",
                   goal(gid)["owner_session"]) == "acknowledged";
      },
      TURNS))
      << service_->errors();
  service_->process().signal(SIGINT);
  EXPECT_EQ(service_->wait(), 1);
  service_->start();
  service_->sign_in();
  auto shown = goal(gid);
  EXPECT_EQ(shown["status"], "paused") << shown.dump();
  EXPECT_EQ(shown["resume_status"], "planning");
  EXPECT_EQ(shown["detail"], "Service restarted. Inspect saved work and resume deliberately.");

  EXPECT_EQ(owner("cancel", gid)["status"], "cancelled");
  auto again = goals({{"action", "resume"}, {"id", gid}, {"version", goal(gid)["version"]}});
  EXPECT_EQ(again.json()["error"], "Only paused goals resume; blocked work needs a revised objective.");
  EXPECT_EQ(service_->get("/api/goals?x=1").json()["goals"].size(), 1u);
}

TEST_F(GoalRoad, AReviewedPlanPausedAndResumedWaitsForTheOwnersStart) {
  auto gid = create("reviewed");
  auto mid = platform::uuid::v4();
  script({"only department command", mcp("plan_mission", plan(gid, mid)), "only department coding",
          "hold " + (folder_.path() / "never").string()});
  owner("start", gid);
  ASSERT_TRUE(eventually([&] { return goal_status(gid) == "awaiting_plan_review"; }, TURNS)) << service_->errors();
  EXPECT_EQ(mission(mid)["status"], "draft");

  EXPECT_EQ(owner("pause", gid)["status"], "paused");
  EXPECT_EQ(mission(mid)["status"], "paused");
  EXPECT_EQ(owner("resume", gid)["status"], "awaiting_plan_review");
  EXPECT_EQ(mission(mid)["status"], "draft") << "a resume never starts a plan the owner has not approved";
  auto step = platform::uuid::v5(mid, "step-write:attempt:1");
  EXPECT_EQ(column("SELECT status AS value FROM mission_commands WHERE message_id=?", step), "");

  // The owner's start of the plan runs it, and the tick follows it.
  auto started = service_->post("/api/durable-missions", {{"action", "start"}, {"id", mid}, {"projectPath", path_}});
  EXPECT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(eventually([&] { return goal_status(gid) == "running"; })) << goal(gid).dump() << service_->errors();
  ASSERT_TRUE(eventually(
      [&] { return !column("SELECT status AS value FROM mission_commands WHERE message_id=?", step).empty(); }, TURNS))
      << service_->errors();
}

}  // namespace
}  // namespace quorvel::testing

// The goal store: its tables, the restart rule, and get, update, linked and event.
#include "goals_fixture.h"

namespace quorvel::testing {
namespace {

class GoalStore : public GoalsHub {};

// Column order matters because rows are also inserted by position, without column names. The
// version stands last in goal_messages, where SQLite puts a column added to an existing table, so
// new and upgraded tables agree.
TEST_F(GoalStore, FreshTablesKeepTheirColumnOrderWithTheTurnVersionLast) {
  hub().db([](Connection& c) {
    EXPECT_EQ(c.columns("project_goals"),
              (std::vector<std::string>{"id", "project", "title", "objective", "criteria", "mode", "max_plans",
                                        "max_steps", "status", "resume_status", "owner_session", "version", "detail",
                                        "created", "updated"}));
    EXPECT_EQ(c.columns("goal_messages"),
              (std::vector<std::string>{"id", "goal_id", "phase", "ordinal", "session_id", "status", "version"}));
    EXPECT_EQ(c.columns("goal_reports"),
              (std::vector<std::string>{"message_id", "goal_id", "outcome", "summary", "status"}));
  });
}

TEST_F(GoalStore, AnOlderTurnTableGetsItsVersionOnceAndOldRowsReadZero) {
  // The running stack is closed before its database is deleted. The -wal and -shm files go too,
  // since SQLite would otherwise find side files that belong to a database that no longer exists.
  stack_.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(data_ / (std::string("agent-sessions.sqlite3") + suffix));
  {
    // The inner block closes this connection before the service starts. The table is built without
    // a version column and holds one row, so the upgrade has existing data to fill.
    Connection c(data_ / "agent-sessions.sqlite3");
    c.script("CREATE TABLE goal_messages(id TEXT PRIMARY KEY, goal_id TEXT, phase TEXT, ordinal INTEGER, "
             "session_id TEXT, status TEXT);"
             "INSERT INTO goal_messages VALUES('m','g','plan',1,'s','queued')");
  }
  start();
  // The second start finds the column in place and must not try to add it again, which SQLite
  // would refuse.
  start();
  EXPECT_EQ(row("SELECT version FROM goal_messages WHERE id='m'")["version"], 0);
  hub().db([](Connection& c) { EXPECT_EQ(c.columns("goal_messages").back(), "version"); });
}

TEST_F(GoalStore, ARestartPausesTheGoalsInFlightOfEveryProjectAndNoOthers) {
  // Only planning, reviewing and running change. The statuses that wait for the owner have no work
  // in flight and are kept, and a goal that is already paused is not paused again.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"planning", "paused"},          {"reviewing", "paused"},       {"running", "paused"},
      {"awaiting_plan_review", "awaiting_plan_review"}, {"awaiting_owner", "awaiting_owner"},
      {"needs_attention", "needs_attention"}, {"paused", "paused"}};
  // Each status doubles as the goal's id and each goal gets a project of its own, so the rule is
  // shown to cover more than one project.
  int n = 0;
  for (const auto& [before, after] : cases)
    sql("INSERT INTO project_goals(id,project,status,resume_status,version,detail) VALUES(?,?,?,?,3,'d')",
        {before, "/project/" + std::to_string(++n), before,
         before == "paused" ? platform::sqlite::Param("reviewing") : platform::sqlite::Param(nullptr)});
  // Moves the clock on, so that the updated time checked below must come from the restart.
  advance(60);
  start();
  for (const auto& [before, after] : cases) {
    auto goal = this->goal(before);
    EXPECT_EQ(goal["status"], after) << before;
    if (after == "paused" && before != "paused") {
      EXPECT_EQ(goal["resume_status"], before);
      EXPECT_EQ(goal["version"], 4);
      EXPECT_EQ(goal["detail"], "Service restarted. Inspect saved work and resume deliberately.");
      EXPECT_EQ(goal["updated"], hub().now());
    } else {
      EXPECT_EQ(goal["version"], 3) << before;
    }
  }
  // Had the restart paused this goal again, paused would have replaced reviewing and the goal
  // would have lost the status to return to.
  EXPECT_EQ(goal("paused")["resume_status"], "reviewing") << "an earlier pause keeps its resume status";
}

TEST_F(GoalStore, AStartUpRecordsTheAcceptancesOfCompleteGoals) {
  mission("m1", "awaiting_review");
  link("m1", 1);
  sql("INSERT INTO project_goals(id,project,status,version,updated) VALUES(?,?,'complete',5,'t5')", {GOAL, project()});
  // The goal was inserted as complete with no acceptance row. Start-up fills it in and dates it
  // from the goal's own updated time, t5, not from the time of the start.
  start();
  EXPECT_EQ(rows("SELECT goal_id,mission_id,accepted_at FROM goal_acceptances"),
            (std::vector<Json>{{{"goal_id", GOAL}, {"mission_id", "m1"}, {"accepted_at", "t5"}}}));
}

TEST_F(GoalStore, AGoalOfAnotherProjectIsAsUnavailableAsNone) {
  create();
  EXPECT_EQ(goals().get(project(), GOAL)["title"], "Launch page");
  for (const auto& [project, id] : std::vector<std::pair<std::string, std::string>>{{"/elsewhere", GOAL}, {project(), "nope"}})
    EXPECT_EQ(refusal([&] { goals().get(project, id); }), "This goal is unavailable in the selected project.");
}

TEST_F(GoalStore, UpdatesRaiseTheVersionAndClearTheDetail) {
  create();
  goals().update(GOAL, "planning", "Because.");
  // Leaving out the detail clears the earlier one instead of keeping it. Two updates take the
  // version from 1 to 3.
  goals().update(GOAL, "running");
  auto goal = this->goal();
  EXPECT_EQ(goal["version"], 3);
  EXPECT_EQ(goal["detail"], "");
  EXPECT_EQ(goal["status"], "running");
  // An update for an unknown id changes no row and must not throw.
  goals().update("nope", "running");
}

TEST_F(GoalStore, LinkedPlansFollowTheirOrdinalsAndSkipMissingMissions) {
  mission("m3", "running");
  mission("m1", "cancelled");
  link("m3", 3);
  // No mission called gone exists, so ordinal 2 is left out of the result and the plans at 1 and 3
  // keep their order.
  link("gone", 2);
  link("m1", 1);
  auto plans = goals().linked(GOAL);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0]["ordinal"], 1);
  EXPECT_EQ(plans[0]["id"], "m1");
  EXPECT_EQ(plans[1]["id"], "m3");
  EXPECT_EQ(plans[1]["status"], "running");
  EXPECT_TRUE(goals().linked("nope").empty());
}

TEST_F(GoalStore, EventsAreCanonicalTextAndTheirNumbersOnlyGrow) {
  // Keys are sorted at every depth and UTF-8 text is stored as it is, so equal bodies give equal
  // text. The second event shows that the goal need not exist.
  goals().event(GOAL, "note", {{"b", "\xC3\xA9t\xC3\xA9"}, {"a", {{"d", 1}, {"c", nullptr}}}});
  goals().event("no-goal", "note", Json::object());
  auto stored = rows("SELECT seq,body FROM goal_events ORDER BY seq");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["body"], "{\"a\":{\"c\":null,\"d\":1},\"b\":\"\xC3\xA9t\xC3\xA9\"}");
  EXPECT_LT(stored[0]["seq"].get<long long>(), stored[1]["seq"].get<long long>());
}

}  // namespace
}  // namespace quorvel::testing

// The chief's goal turns and the goal tick.
#include <gmock/gmock.h>

#include "goals_fixture.h"
#include "platform/text.h"

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Pins down how a goal gets its chief turns: a goal_messages row and a session message sharing one
// id, and a tick that moves goals by their latest mission and asks for the turn that follows.
// Tests put goals, sessions and missions into a state with plain SQL, call queue or tick, then
// read the tables back. A goal must exist before queue is called, because queue reads its row
// afresh and so works with the current version. Loops call reset before each case, since turns
// left from one case would be found again in the next.
class GoalTurns : public GoalsHub {
 protected:
  // A goal in `status` (mode `mode`) whose chief session is CHIEF, without any turn.
  void goal_in(const std::string& status, const std::string& mode = "reviewed", const std::string& id = GOAL) {
    // The create action journals "created" and leaves version 1. The UPDATE after it changes the
    // status without raising the version, so turn ids in these tests are derived from version 1
    // until something calls update or a tick moves the goal.
    create({{"mode", mode}}, id);
    sql("UPDATE project_goals SET status=?,owner_session=?,detail='' WHERE id=?", {status, CHIEF, id});
  }
  void queue(const std::string& phase, int ordinal) { goals().queue(goal(), phase, ordinal); }
  int messages() { return static_cast<int>(rows("SELECT id FROM messages").size()); }
};

// The second identical call must find the first turn and add no row, message or event. The journal
// body is compared as text, so its formatting counts as well as its values.
TEST_F(GoalTurns, ATurnIsMadeOncePerGoalVersion) {
  goal_in("planning");
  queue("plan", 1);
  queue("plan", 1);
  EXPECT_EQ(turns().size(), 1u);
  EXPECT_EQ(messages(), 1);
  EXPECT_EQ(events(), (std::vector<std::string>{"created", "chief-plan-queued"}));
  auto turn = turns()[0];
  EXPECT_EQ(turn["version"], 1);
  EXPECT_EQ(turn["session_id"], CHIEF);
  EXPECT_EQ(rows("SELECT body FROM goal_events WHERE kind='chief-plan-queued'")[0]["body"],
            platform::json_text({{"messageId", turn["id"]}, {"sessionId", CHIEF}}, {false, true, true, -1}));

  // An update to the same status still raises the version from 1 to 2, so plan 1 gets a second
  // turn whose id is derived from "plan:1:version:2".
  goals().update(GOAL, "planning");
  queue("plan", 1);
  ASSERT_EQ(turns().size(), 2u);
  EXPECT_EQ(turns()[1]["id"], platform::uuid::v5(GOAL, "plan:1:version:2"));
}

TEST_F(GoalTurns, TheTurnTextCarriesTheGoalAndItsLimits) {
  goal_in("reviewing");
  queue("review", 3);
  auto body = row("SELECT body FROM messages")["body"].get<std::string>();
  EXPECT_THAT(body, StartsWith("TOLVANE GOAL " + GOAL + "\nRead goal_context with this goalId"));
  // The 2 and 5 are the maxPlans and maxSteps that create_body sets, so this also checks that the
  // goal's own limits reach the text.
  EXPECT_THAT(body, HasSubstr("\nLimits: at most 2 plans, each with at most 5 steps. Existing session time/tool limits "
                              "also apply. Mode: reviewed. Never apply original source"));
  EXPECT_THAT(body, HasSubstr("\nInspect the latest linked mission results"));
  EXPECT_THAT(body, HasSubstr("never workflow_result."));
  EXPECT_EQ(body.back(), '.');
  EXPECT_EQ(turns()[0]["id"], platform::uuid::v5(GOAL, "review:3:version:1"));
}

// Objective and criteria take 4000 code points each, 8000 together, which leaves at most 1437 for
// the rest of the text when both are quoted whole.
TEST_F(GoalTurns, LongestObjectivesStillFitTheMessageLimit) {
  create({{"objective", std::string(4000, 'o')}, {"criteria", std::string(4000, 'c')}});
  owner("start");
  auto body = row("SELECT body FROM messages")["body"].get<std::string>();
  EXPECT_LE(platform::text::code_points(body), 8000u + 1437u);
}

TEST_F(GoalTurns, AQueuedContinuationStandsForTheTurn) {
  goal_in("planning");
  // This row has the goal, phase, ordinal and version of the turn but uuid(7) as its id, so a
  // lookup by the derived id alone would miss it and make a second turn.
  sql("INSERT INTO goal_messages VALUES(?,?,'plan',1,?,'queued',1)", {uuid(7), GOAL, CHIEF});
  queue("plan", 1);
  EXPECT_EQ(turns().size(), 1u);
  EXPECT_EQ(messages(), 0) << "a turn row without a session message is left as it is";
}

// The turn's own row still says queued in each case; the doubt shows only in the message
// (uncertain, cancelled) or in the session (closed, interrupted), so queue has to read both.
TEST_F(GoalTurns, ATurnInDoubtStopsEveryCallAtThatVersion) {
  const char* ATTENTION = "Tolvane delivery needs attention. Inspect its saved conversation before further work.";
  for (const char* cause : {"uncertain", "cancelled", "closed", "interrupted"}) {
    SCOPED_TRACE(cause);
    reset();
    goal_in("planning");
    queue("plan", 1);
    auto id = turns()[0]["id"].get<std::string>();
    if (std::string(cause) == "uncertain" || std::string(cause) == "cancelled")
      sql("UPDATE messages SET status=? WHERE id=?", {cause, id});
    else
      sql("UPDATE sessions SET status=? WHERE id=?", {cause, CHIEF});
    EXPECT_EQ(refusal([&] { queue("plan", 1); }), ATTENTION);
    // The repeat shows that the first refusal changed nothing that would let a later call through.
    EXPECT_EQ(refusal([&] { queue("plan", 1); }), ATTENTION);
  }
}

TEST_F(GoalTurns, AnInterruptedCallIsCompletedWithTheSameMessage) {
  goal_in("planning");
  auto id = platform::uuid::v5(GOAL, "plan:1:version:1");
  // An intent row without a message is the state after a cut between recording the turn and
  // enqueuing it. The id is derived, so the retry enqueues under the id already recorded.
  sql("INSERT INTO goal_messages VALUES(?,?,'plan',1,?,'intent',1)", {id, GOAL, CHIEF});
  queue("plan", 1);
  EXPECT_EQ(turns()[0]["status"], "queued");
  EXPECT_EQ(message_status(id), "queued");
  // Cut after the message was queued: the enqueue answers a duplicate.
  sql("UPDATE goal_messages SET status='intent'");
  queue("plan", 1);
  EXPECT_EQ(messages(), 1);
  EXPECT_EQ(turns()[0]["status"], "queued");
}

// create leaves owner_session null and force sets only the status, so queue has to find the
// chief's session from SetUp and store it. A version change here would also change the id derived
// for the turn.
TEST_F(GoalTurns, TheChiefsOpenSessionIsFoundAndKept) {
  create();
  force("planning");
  queue("plan", 1);
  EXPECT_EQ(goal()["owner_session"], CHIEF);
  EXPECT_EQ(goal()["version"], 1) << "storing the session changes no version";
}

TEST_F(GoalTurns, AClosedChiefSessionIsNotReplaced) {
  goal_in("planning");
  sql("UPDATE sessions SET status='closed' WHERE id=?", {CHIEF});
  EXPECT_EQ(refusal([&] { queue("plan", 1); }), "Resume the saved Tolvane session before continuing this goal.");
  EXPECT_TRUE(turns().empty());
  // No session has this id, so the refusal differs from that for a closed session, which can still
  // be resumed.
  sql("UPDATE project_goals SET owner_session='elsewhere'");
  EXPECT_EQ(refusal([&] { queue("plan", 1); }), "This agent session belongs to a different project or is unavailable.");
}

TEST_F(GoalTurns, TheTickFollowsTheLatestMission) {
  // `goal` and `mission` are the statuses before the tick, `after` and `detail` what the goal
  // shows afterwards, and `turns` how many turns it then has.
  struct Case {
    std::string goal, mode, mission, after, detail;
    int turns;
  };
  // A latest plan that is awaiting_review or blocked leads to a review turn, a running one takes
  // the goal out of awaiting_plan_review, and one that failed or was cancelled stops the goal.
  // Draft and paused plans change nothing in reviewed mode.
  const std::vector<Case> cases = {
      {"running", "reviewed", "awaiting_review", "reviewing", "", 1},
      {"running", "reviewed", "blocked", "reviewing", "", 1},
      {"awaiting_plan_review", "reviewed", "awaiting_review", "reviewing", "", 1},
      {"awaiting_plan_review", "reviewed", "running", "running", "", 0},
      {"awaiting_plan_review", "reviewed", "draft", "awaiting_plan_review", "", 0},
      {"running", "reviewed", "draft", "running", "", 0},
      {"running", "reviewed", "needs_attention", "needs_attention", "Step failed.", 0},
      {"awaiting_plan_review", "reviewed", "cancelled", "needs_attention", "cancelled", 0},
      {"running", "reviewed", "paused", "running", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.goal + " " + c.mission);
    reset();
    goal_in(c.goal, c.mode);
    // The older plan would send every case to reviewing if the tick read it instead of the one
    // with the highest ordinal.
    mission("m0", "awaiting_review");
    // A cancelled mission gets no detail here, and the goal then shows the status word "cancelled"
    // instead.
    mission("m1", c.mission, c.mission == "needs_attention" ? "Step failed." : "");
    link("m0", 1);
    link("m1", 2);
    goals().tick();
    EXPECT_EQ(status(), c.after);
    EXPECT_EQ(goal()["detail"], c.detail);
    ASSERT_EQ(turns().size(), static_cast<std::size_t>(c.turns));
    if (c.turns) {
      EXPECT_EQ(turns()[0]["phase"], "review");
      EXPECT_EQ(turns()[0]["ordinal"], 2);
      EXPECT_EQ(turns()[0]["version"], 2) << "the review turn belongs to the new version";
      // The goal is now reviewing at version 2, and this pass asks for review 2 at that same
      // version, so the turn already exists.
      goals().tick();
      EXPECT_EQ(turns().size(), 1u) << "the next pass finds the same turn";
    }
  }
}

TEST_F(GoalTurns, TheTickRequestsPlanAndReviewTurnsByTheNumberOfPlans) {
  // A plan turn is numbered for the plan to come, so 2 plans give ordinal 3. A review turn takes
  // the number of the plans there are, so 3 plans give 3 and none give 0.
  const std::vector<std::tuple<std::string, int, std::string, int>> cases = {
      {"planning", 0, "plan", 1}, {"planning", 2, "plan", 3}, {"reviewing", 3, "review", 3}, {"reviewing", 0, "review", 0}};
  for (const auto& [status, plans, phase, ordinal] : cases) {
    SCOPED_TRACE(status + std::to_string(plans));
    reset();
    goal_in(status);
    for (int n = 1; n <= plans; ++n) {
      mission("p" + std::to_string(n) + status, "awaiting_review");
      link("p" + std::to_string(n) + status, n);
    }
    goals().tick();
    ASSERT_EQ(turns().size(), 1u);
    EXPECT_EQ(turns()[0]["phase"], phase);
    EXPECT_EQ(turns()[0]["ordinal"], ordinal);
    // The loop's `status` hides the fixture's method of that name, hence `this->`.
    EXPECT_EQ(this->status(), status);
  }
}

TEST_F(GoalTurns, TheTickStartsABoundedDraftOnly) {
  goal_in("running", "bounded");
  goals().tick();
  EXPECT_EQ(status(), "running") << "a running goal without plans is left alone";
  // The mission takes the command id as its own id, which is how the test can link it and look it
  // up. It is made by the engine's create action because the tick really starts it.
  auto mid = platform::uuid::v4();
  stack().missions.action(project(), {{"action", "create"},
                                     {"commandId", mid},
                                     {"title", "Plan"},
                                     {"brief", "Do it."},
                                     {"steps", {step("step-write", ADA), step("step-review", BYTE, {"step-write"})}}});
  link(mid, 1);
  goals().tick();
  EXPECT_EQ(row("SELECT status FROM durable_missions WHERE id=?", {mid})["status"], "running");
  EXPECT_EQ(status(), "running");
}

TEST_F(GoalTurns, AnActiveClosingRunHoldsTheProjectsGoalsOnly) {
  goal_in("planning");
  auto other = uuid(2);
  create({}, other);
  sql("UPDATE project_goals SET status='planning',owner_session=?,project='/elsewhere' WHERE id=?", {CHIEF, other});
  // Each of these statuses, "closed" included, is expected to keep the tick from queuing a turn
  // for this project's goal.
  for (const char* closing : {"collecting", "reviewing", "ready", "needs_attention", "closed"}) {
    SCOPED_TRACE(closing);
    hub().db([&](Connection& c) {
      c.script("CREATE TABLE IF NOT EXISTS closing_runs(id TEXT, project TEXT, status TEXT)");
      c.run("DELETE FROM closing_runs");
      c.run("INSERT INTO closing_runs(id,project,status) VALUES('c',?,?)", {project(), closing});
    });
    goals().tick();
    EXPECT_TRUE(turns().empty());
  }
  EXPECT_EQ(turns(other).size(), 0u) << "the other goal's chief session is of another project";
  // The changed status proves that the tick did reach the other goal: the run did not hold it, and
  // it failed on its session's project.
  EXPECT_EQ(goal(other)["status"], "needs_attention");
}

TEST_F(GoalTurns, AFailureOfOneGoalBecomesItsDetailCutTo2000Characters) {
  // A project folder that does not exist: the turn's journal record fails with its path.
  std::string far = "/nowhere";
  // This makes 8 + 25 * 101 = 2533 characters, so an error that quotes the path is longer than the
  // 2000 kept.
  for (int n = 0; n < 25; ++n) far += "/" + std::string(100, 'p');
  goal_in("planning");
  sql("UPDATE project_goals SET project=? WHERE id=?", {far, GOAL});
  // The session moves along with the goal; otherwise the turn would be refused earlier for a
  // session of a different project.
  sql("UPDATE sessions SET project=? WHERE id=?", {far, CHIEF});
  auto second = uuid(3);
  add_session("chief-2", "idle", team::CHIEF);
  create({}, second);
  sql("UPDATE project_goals SET status='planning',owner_session='chief-2' WHERE id=?", {second});
  goals().tick();
  auto first = goal();
  EXPECT_EQ(first["status"], "needs_attention");
  auto detail = first["detail"].get<std::string>();
  EXPECT_EQ(platform::text::code_points(detail), 2000u);
  EXPECT_THAT(detail, HasSubstr("/nowhere/ppp"));
  EXPECT_EQ(turns(second).size(), 1u) << "the other goals of the pass are still handled";
  EXPECT_EQ(goal(second)["status"], "planning");
}

// Unlike a failure caught by the tick, a mission's detail is copied whole: all 2500 characters
// arrive.
TEST_F(GoalTurns, AMissionsOwnDetailIsTheGoalsDetail) {
  goal_in("running");
  mission("m", "needs_attention", std::string(2500, 'd'));
  link("m", 1);
  goals().tick();
  EXPECT_EQ(goal()["detail"], std::string(2500, 'd'));
}

}  // namespace
}  // namespace quorvel::testing

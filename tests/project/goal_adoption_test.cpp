// A stopped goal adopts a follow-up draft of its latest plan as its next plan.
#include "goals_fixture.h"
#include "platform/uuid.h"

namespace quorvel::testing {
namespace {

class GoalAdoption : public GoalsHub {
 protected:
  static inline const std::string CHILD = "0f0e0d0c-0b0a-4987-8654-321001234567";

  // A stopped goal whose latest plan `parent` was written by Ada and reviewed by Byte,
  // and a follow-up draft CHILD of `steps` prepared from `fork_of`.
  void stopped_goal(const Json& steps, const std::string& fork_of = "parent", int plans = 1,
                    const std::string& child_status = "draft") {
    create();
    force("needs_attention");
    for (int n = 1; n <= plans; ++n) {
      // The last plan is always named parent, so with two plans they are earlier-1 at ordinal 1
      // and parent at ordinal 2. Tests can then name the latest plan without knowing how many
      // there are.
      auto mid = n == plans ? std::string("parent") : "earlier-" + std::to_string(n);
      mission(mid, "needs_attention", "", {step("write", ADA), step("review", BYTE, {"write"})});
      link(mid, n);
    }
    mission(CHILD, child_status, "", steps);
    // This row is what makes CHILD a follow-up. Passing another fork_of ties it to an older plan
    // or to a mission the goal does not have.
    sql("INSERT INTO mission_forks VALUES(?,?,'{}','t0')", {fork_of, CHILD});
  }
  Json adopt(const Json& id = CHILD) { return owner("adopt-follow-up", GOAL, {{"missionId", id}}); }
  static Json kept_steps() { return {step("write", ADA), step("review", BYTE, {"write"})}; }
};

TEST_F(GoalAdoption, ADraftThatKeepsTheReviewerBecomesTheNextPlan) {
  stopped_goal(kept_steps());
  auto version = goal()["version"].get<int>();
  EXPECT_EQ(adopt(), (Json{{"id", GOAL}, {"status", "awaiting_plan_review"}}));
  auto goal = this->goal();
  EXPECT_EQ(goal["version"], version + 1);
  EXPECT_EQ(goal["detail"], "Recovery plan prepared from saved work. Review and start the remaining steps.");
  // The parent holds ordinal 1, so the adopted draft takes the next number and uses up one plan of
  // the budget.
  EXPECT_EQ(rows("SELECT ordinal FROM goal_missions WHERE mission_id=?", {CHILD}), (std::vector<Json>{{{"ordinal", 2}}}));
  auto kinds = events();
  // Only the last two events are compared: the adoption itself comes first, then the entry for the
  // owner's action.
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()),
            (std::vector<std::string>{"follow-up-adopted", "adopt-follow-up"}));
  EXPECT_EQ(rows("SELECT body FROM goal_events WHERE kind='follow-up-adopted'")[0]["body"],
            "{\"missionId\":\"" + CHILD + "\",\"parentMissionId\":\"parent\"}");

  // Adopting it again answers the saved adoption; the old version is stale.
  EXPECT_EQ(adopt(), (Json{{"id", GOAL}, {"status", "awaiting_plan_review"}, {"duplicate", true}}));
  EXPECT_EQ(refusal([&] {
              act({{"action", "adopt-follow-up"}, {"id", GOAL}, {"version", version}, {"missionId", CHILD}});
            }),
            "The goal changed. Refresh before acting.");
  EXPECT_EQ(rows("SELECT * FROM goal_missions").size(), 2u);
}

TEST_F(GoalAdoption, OnlyAStoppedGoalWithSavedWorkWithinItsBudgetAdopts) {
  stopped_goal(kept_steps());
  for (const char* status : {"running", "paused"}) {
    force(status);
    EXPECT_EQ(refusal([&] { adopt(); }), "Only a stopped objective with saved work can adopt a recovery plan.");
  }
  force("needs_attention");
  // The status is right again here, but without a linked mission there is no saved work to
  // continue, and the same refusal is given.
  sql("DELETE FROM goal_missions");
  EXPECT_EQ(refusal([&] { adopt(); }), "Only a stopped objective with saved work can adopt a recovery plan.");
  reset();
  // One plan left room for a second in the test above. With two already linked the limit of 2 is
  // reached, so the same draft is refused.
  stopped_goal(kept_steps(), "parent", 2);
  EXPECT_EQ(refusal([&] { adopt(); }),
            "The saved plan budget is exhausted. Review the objective limits before more work.");
  EXPECT_THROW(owner("adopt-follow-up"), NotFound);
  EXPECT_EQ(refusal([&] { adopt("draft"); }), platform::uuid::malformed);
}

TEST_F(GoalAdoption, TheDraftMustContinueTheLatestPlanUnstartedAndWithinLimits) {
  struct Case {
    std::string fork_of, child_status;
    Json steps;
    const char* refusal;
  };
  // Seven steps go over the goal's step limit, while BYTE still reviews all the others, so the
  // limit is the only rule this plan breaks.
  const Json seven = {step("a", ADA), step("b", ADA), step("c", ADA), step("d", ADA), step("e", ADA), step("f", ADA),
                      step("review", BYTE, {"a", "b", "c", "d", "e", "f"})};
  // The first two rows fail on the parent: earlier-1 belongs to the goal but is not its latest
  // plan, and someone is not linked at all. The last three fail on the reviewer: none is left, a
  // different agent reviews, or BYTE reviews work that BYTE also wrote.
  const std::vector<Case> cases = {
      {"earlier-1", "draft", kept_steps(), "Choose a follow-up of this objective\u2019s latest plan."},
      {"someone", "draft", kept_steps(), "Choose a follow-up of this objective\u2019s latest plan."},
      {"parent", "running", kept_steps(), "Recovery must be an unstarted draft within the objective\u2019s step limit."},
      {"parent", "draft", seven, "Recovery must be an unstarted draft within the objective\u2019s step limit."},
      {"parent", "draft", Json::array(), "Recovery must be an unstarted draft within the objective\u2019s step limit."},
      {"parent", "draft", {step("write", ADA)}, "Keep the independent final reviewer in the recovery plan."},
      {"parent", "draft", {step("write", ADA), step("review", SCOUT, {"write"})},
       "Keep the independent final reviewer in the recovery plan."},
      {"parent", "draft", {step("write", BYTE), step("review", BYTE, {"write"})},
       "Keep the independent final reviewer in the recovery plan."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fork_of + " " + c.child_status + " " + c.steps.dump());
    reset();
    // CHILD is used again in each round, so a fork row from the round before would still tie it to
    // the wrong parent.
    sql("DELETE FROM mission_forks");
    stopped_goal(c.steps, c.fork_of, 2, c.child_status);
    // Two plans are already linked, so the limit is raised to 3. Otherwise the budget refusal
    // could hide the one under test.
    sql("UPDATE project_goals SET max_plans=3");
    EXPECT_EQ(refusal([&] { adopt(); }), c.refusal);
    EXPECT_EQ(rows("SELECT * FROM goal_missions").size(), 2u);
  }
}

TEST_F(GoalAdoption, AParentWithTwoEndsHasNoSingleReviewer) {
  create();
  force("needs_attention");
  // Neither step depends on the other, so both are final and the parent names no single reviewer
  // to keep, even though the child itself is well formed.
  mission("parent", "needs_attention", "", {step("a", ADA), step("b", BYTE)});
  link("parent", 1);
  mission(CHILD, "draft", "", kept_steps());
  sql("INSERT INTO mission_forks VALUES('parent',?,'{}','t0')", {CHILD});
  EXPECT_EQ(refusal([&] { adopt(); }), "Recovery needs one independent final reviewer covering the plan.");
}

TEST_F(GoalAdoption, ADraftOfAnotherProjectIsUnavailable) {
  stopped_goal(kept_steps());
  // Only the mission row is moved to another project. The fork row still points at it, which shows
  // that the link alone does not grant access.
  sql("UPDATE durable_missions SET project='/elsewhere' WHERE id=?", {CHILD});
  EXPECT_EQ(refusal([&] { adopt(); }), "This mission belongs to a different project or is unavailable.");
}

}  // namespace
}  // namespace quorvel::testing

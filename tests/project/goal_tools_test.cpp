// The chief's goal tools and the end of a goal turn: a plan saved in the plan turn, a
// readiness report saved in the review turn, and what the turn's Stop makes of them.
#include "goals_fixture.h"

namespace quorvel::testing {
namespace {

class GoalTools : public GoalsHub {
 protected:
  // A started goal whose plan turn the chief is working on.
  std::string planning(const std::string& mode = "reviewed", int max_plans = 2) {
    started(mode, max_plans);
    return deliver();
  }
  Json plan(const Json& args) { return goals().plan(chief(), args); }
  // A goal in review of `plans` linked missions (the last in `latest`), its review turn delivered.
  std::string reviewing(const std::string& latest = "awaiting_review", int plans = 1, int max_plans = 2,
                        int version = 1) {
    create();
    // The version is set by hand so that a test which builds the same goal several times can give
    // each round a different one.
    sql("UPDATE project_goals SET version=?,max_plans=?", {version, max_plans});
    for (int n = 1; n <= plans; ++n) {
      mission("m" + std::to_string(n), n == plans ? latest : "awaiting_review");
      link("m" + std::to_string(n), n);
    }
    force("reviewing");
    // This goal never went through start, so the session that owns it has to be filled in before
    // the tick can queue a review turn for it.
    sql("UPDATE project_goals SET owner_session=? WHERE id=?", {CHIEF, GOAL});
    // The tick sees a goal in review without a turn and queues one. Delivering it makes it the
    // chief's active message, which the report is checked against, and its id is returned.
    goals().tick();
    return deliver();
  }
  Json report(const std::string& outcome, const Json& summary = "All criteria met.") {
    return goals().report(chief(), {{"goalId", GOAL}, {"outcome", outcome}, {"summary", summary}});
  }
  Json saved_report(const std::string& message) { return row("SELECT * FROM goal_reports WHERE message_id=?", {message}); }
};

TEST_F(GoalTools, ABoundedPlanIsLinkedAndStarted) {
  planning("bounded");
  auto mid = platform::uuid::v4();
  auto answer = plan(plan_args(mid));
  // In bounded mode saving the plan also starts the mission, so goal and mission are both running.
  // The version is 3 after create, start and plan.
  EXPECT_EQ(answer, (Json{{"id", mid}, {"duplicate", false}, {"goalId", GOAL}, {"mode", "bounded"}}));
  EXPECT_EQ(status(), "running");
  EXPECT_EQ(goal()["version"], 3);
  EXPECT_EQ(row("SELECT status FROM durable_missions WHERE id=?", {mid})["status"], "running");
  EXPECT_EQ(rows("SELECT ordinal FROM goal_missions WHERE mission_id=?", {mid}), (std::vector<Json>{{{"ordinal", 1}}}));
  EXPECT_EQ(events().back(), "plan-linked");
  auto record = vault_rows("SELECT agent,status FROM records WHERE id='mission:" + mid + "'");
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["agent"], team::CHIEF);
  // The vault keeps the plan as the chief proposed it, so the record says proposed although the
  // mission already runs.
  EXPECT_EQ(record[0]["status"], "proposed");

  // The owning turn may repeat its call after the goal moved on; nothing changes.
  EXPECT_EQ(plan(plan_args(mid)), (Json{{"id", mid}, {"duplicate", true}}));
  EXPECT_EQ(goal()["version"], 3);
  EXPECT_EQ(count_of("plan-linked"), 1);
  auto changed = plan_args(mid);
  changed["title"] = "Another plan";
  EXPECT_EQ(refusal([&] { plan(changed); }), "This mission ID was used for different work.");

  end_turn();
  EXPECT_EQ(status(), "running") << "a plan turn that saved its plan changes nothing more";
}

TEST_F(GoalTools, AReviewedPlanWaitsForTheOwnersStart) {
  planning();
  auto mid = platform::uuid::v4();
  EXPECT_EQ(plan(plan_args(mid))["mode"], "reviewed");
  EXPECT_EQ(status(), "awaiting_plan_review");
  // The same call in reviewed mode stops one step earlier: the mission stays a draft until the
  // owner starts it.
  EXPECT_EQ(row("SELECT status FROM durable_missions WHERE id=?", {mid})["status"], "draft");
}

TEST_F(GoalTools, OnlyTheOwningPlanTurnCanAddAPlan) {
  const char* NOT_OWNER = "Only the owning Tolvane planning turn can add a goal plan.";
  planning();
  add_session("worker", "working", ADA);
  // The worker is given the chief's own active message, so the only thing wrong is the session
  // that makes the call.
  sql("UPDATE sessions SET active_message=(SELECT active_message FROM sessions WHERE id=?) WHERE id='worker'", {CHIEF});
  EXPECT_EQ(refusal([&] { goals().plan(session_row("worker"), plan_args(uuid(1))); }), NOT_OWNER);
  sql("UPDATE goal_messages SET status='superseded'");
  EXPECT_EQ(refusal([&] { plan(plan_args(uuid(1))); }), NOT_OWNER);
  // Restores the turn before the next condition is broken, so that each refusal has one cause:
  // first a superseded turn, then a chief without an active message.
  sql("UPDATE goal_messages SET status='queued'");
  sql("UPDATE sessions SET active_message=NULL WHERE id=?", {CHIEF});
  EXPECT_EQ(refusal([&] { plan(plan_args(uuid(1))); }), NOT_OWNER);
  auto elsewhere = plan_args(uuid(1));
  elsewhere["goalId"] = uuid(77);
  // The chief still has no active message, yet the answer is about the goal, so the goal is looked
  // up before ownership of the turn is checked.
  EXPECT_EQ(refusal([&] { plan(elsewhere); }), "This goal is unavailable in the selected project.");
  EXPECT_TRUE(rows("SELECT id FROM durable_missions").empty());
}

TEST_F(GoalTools, APausedGoalOrASpentBudgetTakesNoPlan) {
  planning("reviewed", 1);
  // The linked mission was cancelled but still counts as a plan, so a budget of 1 is spent.
  mission("old", "cancelled");
  link("old", 1);
  EXPECT_EQ(refusal([&] { plan(plan_args(uuid(1))); }), "The goal plan budget is exhausted.");
  force("paused");
  // The budget is still spent here, and the status refusal wins, so the goal's status is tested
  // first.
  EXPECT_EQ(refusal([&] { plan(plan_args(uuid(1))); }), "This goal is not accepting another plan.");
  EXPECT_TRUE(row("SELECT id FROM durable_missions WHERE id=?", {uuid(1)}).is_null());
}

TEST_F(GoalTools, PlansKeepToTheStepBudgetAndEndInOneIndependentReview) {
  const char* BUDGET = "Fit the plan and two extra steps per repair inside the goal step budget.";
  const char* ONE_REVIEW = "End with one independent review step.";
  const char* REVIEWER = "The final reviewer must depend on all prior steps and be a different agent.";
  // Builds count steps in all: count - 1 by ADA with no dependencies, then a review by BYTE that
  // lists each of them. chain(1) is the review on its own.
  auto chain = [](int count) {
    Json steps = Json::array();
    Json prior = Json::array();
    for (int n = 1; n < count; ++n) {
      steps.push_back(step("step-" + std::to_string(n), ADA));
      prior.push_back("step-" + std::to_string(n));
    }
    steps.push_back(step("step-review", BYTE, prior));
    return steps;
  };
  auto policy = [](const Json& repairs) { return Json{{"authorStep", "step-1"}, {"reviewStep", "step-review"}, {"maxRevisions", repairs}}; };
  struct Case {
    Json steps;
    Json review_policy;  // null: none
    const char* refusal;
  };
  // The step limit is 5 and each allowed repair costs two steps: three steps with one repair make
  // 3 + 2 = 5 and pass, four make 6 and fail. A single step is too few. The repair count must be a
  // non-negative integer, so true, 1.0 and -1 are refused.
  const std::vector<Case> cases = {
      {chain(5), nullptr, ""},
      {chain(3), policy(1), ""},
      {chain(4), policy(1), BUDGET},
      {chain(1), nullptr, BUDGET},
      {chain(6), nullptr, BUDGET},
      {chain(2), policy(4), BUDGET},
      {chain(2), policy(true), BUDGET},
      {chain(2), policy(1.0), BUDGET},
      {chain(2), policy(-1), BUDGET},
      {chain(2), policy(INFINITE), BUDGET},
      // No repairs are counted without a limit; the mission's own rules then ask for one.
      {chain(2), Json{{"authorStep", "step-1"}, {"reviewStep", "step-review"}},
       "Specify the author step, review step and revision limit."},
      {"not steps", nullptr, BUDGET},
      {{step("step-a", ADA), step("step-b", BYTE)}, nullptr, ONE_REVIEW},
      {{step("step-a", ADA, {"step-b"}), step("step-b", BYTE, {"step-a"})}, nullptr, ONE_REVIEW},
      {{step("step-a", ADA), step("step-b", ADA), step("step-review", BYTE, {"step-a"})}, nullptr, ONE_REVIEW},
      {{step("step-a", ADA), step("step-b", ADA, {"step-a"}), step("step-review", BYTE, {"step-b"})}, nullptr, REVIEWER},
      {{step("step-a", ADA), step("step-review", BYTE, {"step-a", "step-ghost"})}, nullptr, REVIEWER},
      {{step("step-a", ADA), step("step-review", ADA, {"step-a"})}, nullptr, REVIEWER},
      {{step("step-a", ADA), Json("b")}, nullptr, "Give every plan step an id and a list of the step ids it depends on."},
      {{step("step-a", ADA), Json{{"id", "step-b"}, {"agentId", BYTE}, {"dependsOn", "step-a"}}}, nullptr,
       "Give every plan step an id and a list of the step ids it depends on."},
  };
  planning("reviewed");
  // Accepted cases are linked to the goal and use up its plans, so the limit is raised to keep the
  // later cases from failing on the plan budget.
  sql("UPDATE project_goals SET max_plans=5 WHERE id=?", {GOAL});
  int n = 0;
  // The graph rows fail on the number of final steps or on the reviewer. Two loose steps give two
  // ends and a cycle gives none. In the a, b, review chain there is one end, but the review names
  // only step-b, and reaching step-a through it is not enough. A dependency on a step that does
  // not exist is refused too.
  for (const auto& c : cases) {
    auto args = plan_args(uuid(++n), c.steps);
    if (!c.review_policy.is_null()) args["reviewPolicy"] = c.review_policy;
    EXPECT_EQ(refusal([&] { plan(args); }), c.refusal) << n << ": " << args.dump();
    // An accepted plan moves the goal on to wait for the owner, so the status is put back before
    // the next case.
    force("planning");
  }
  // Two links match the two cases with an empty refusal. A refused plan must leave none.
  EXPECT_EQ(rows("SELECT mission_id FROM goal_missions").size(), 2u);
}

TEST_F(GoalTools, AReadyReportIsConfirmedByTheTurnsStop) {
  auto turn = reviewing();
  // Kept to show that the report only waits in its own row. The goal moves when the turn ends, not
  // when the chief reports.
  auto version = goal()["version"];
  EXPECT_EQ(report("ready"), (Json{{"saved", true},
                                   {"status", "reporting"},
                                   {"detail", "Finish this turn. The readiness result is confirmed only after the "
                                              "provider Stop receipt."}}));
  EXPECT_EQ(goal()["version"], version) << "the report alone changes nothing";
  EXPECT_EQ(report("ready"), (Json{{"saved", true}, {"duplicate", true}, {"status", "reporting"}}));
  EXPECT_EQ(count_of("chief-result-reported"), 1);
  // One turn holds one result. Changing either the outcome or the summary counts as a different
  // result, while an exact repeat is answered as a duplicate.
  EXPECT_EQ(refusal([&] { report("blocked"); }), "This review turn already has a different result.");
  EXPECT_EQ(refusal([&] { report("ready", "Other words."); }), "This review turn already has a different result.");

  end_turn();
  auto goal = this->goal();
  EXPECT_EQ(goal["status"], "awaiting_final_review");
  EXPECT_EQ(goal["detail"], "All criteria met.");
  EXPECT_EQ(saved_report(turn)["status"], "confirmed");
  EXPECT_EQ(events().back(), "chief-review-confirmed");
  auto record = vault_rows("SELECT kind,title FROM records WHERE id='goal-report:" + turn + "'");
  EXPECT_EQ(record, (std::vector<Json>{{{"kind", "result"}, {"title", "Confirmed goal review"}}}));

  // Makes the confirmed turn active again so that a second Stop arrives for it. The unchanged
  // version shows that the result is applied once.
  sql("UPDATE sessions SET active_message=? WHERE id=?", {turn, CHIEF});
  end_turn();
  EXPECT_EQ(this->goal()["version"], goal["version"]) << "a second Stop of a confirmed turn changes nothing";
}

TEST_F(GoalTools, ReportsCarryAnOutcomeAndAnEvidenceSummary) {
  const char* CONTENT = "Report ready, blocked or replan with evidence.";
  struct Case {
    Json outcome, summary;
    const char* refusal;
  };
  // The summary limit counts characters: \xC3\xA9 plus 5999 letters is 6000 characters in 6001
  // bytes and passes. Outcomes are case-sensitive. A summary of spaces is accepted, unlike the
  // blank title of a goal.
  const std::vector<Case> cases = {
      {"ready", std::string(6000, 's'), ""},       {"ready", std::string(6001, 's'), CONTENT},
      {"ready", "\xC3\xA9" + std::string(5999, 's'), ""},
      {"ready", "", CONTENT},                      {"ready", nullptr, CONTENT},
      {"ready", 5, CONTENT},                       {"done", "Fine.", CONTENT},
      {"READY", "Fine.", CONTENT},                 {nullptr, "Fine.", CONTENT},
      {"blocked", "   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary.dump().substr(0, 20) + " " + c.outcome.dump());
    // Every case needs a fresh review turn, because a turn that has saved one result refuses a
    // different one.
    reset();
    reviewing();
    Json args = {{"goalId", GOAL}};
    // A null in the table stands for a key that is not sent at all, so these rows test missing
    // fields.
    if (!c.outcome.is_null()) args["outcome"] = c.outcome;
    if (!c.summary.is_null()) args["summary"] = c.summary;
    EXPECT_EQ(refusal([&] { goals().report(chief(), args); }), c.refusal);
  }
}

TEST_F(GoalTools, OnlyTheOwningReviewTurnReports) {
  const char* NOT_OWNER = "Only the owning Tolvane review turn may report this goal.";
  auto turn = reviewing();
  add_session("worker", "working", ADA);
  sql("UPDATE sessions SET active_message=? WHERE id='worker'", {turn});
  EXPECT_EQ(refusal([&] { goals().report(session_row("worker"), {{"goalId", GOAL}, {"outcome", "ready"}, {"summary", "x"}}); }),
            NOT_OWNER);
  // The turn and the session are still the right ones, so the goal's status alone causes the
  // refusal: a held goal takes no report.
  for (const char* held : {"paused", "awaiting_owner"}) {
    force(held);
    EXPECT_EQ(refusal([&] { report("ready"); }), NOT_OWNER) << held;
  }
  force("reviewing");
  sql("UPDATE goal_messages SET phase='plan'");
  EXPECT_EQ(refusal([&] { report("ready"); }), NOT_OWNER) << "a plan turn does not report";
  // Without a goalId the call fails with NotFound, before outcome and summary are looked at.
  EXPECT_THROW(goals().report(chief(), {{"outcome", "ready"}}), NotFound);
  EXPECT_TRUE(rows("SELECT * FROM goal_reports").empty());
}

TEST_F(GoalTools, ReadinessNeedsTheLatestPlanToHavePassedItsSteps) {
  // The earlier plan passed and the latest is blocked. Readiness looks at the latest one only,
  // while replan stays possible since it makes no claim that the work passed.
  reviewing("blocked", 2);
  EXPECT_EQ(refusal([&] { report("ready"); }), "The latest plan has not passed all required steps.");
  EXPECT_EQ(report("replan")["saved"], true);

  // The saved replan has to go, otherwise the later calls would be refused as a different result
  // for the same turn.
  sql("DELETE FROM goal_reports");
  sql("DELETE FROM goal_missions");
  // There is no mission left either, so this refusal shows that the outcome is checked before the
  // evidence.
  EXPECT_EQ(refusal([&] { report("done"); }), "Report ready, blocked or replan with evidence.");
  EXPECT_EQ(refusal([&] { report("blocked"); }), "No mission evidence is available.");
}

TEST_F(GoalTools, TheOutcomeDecidesTheGoalsNextStatus) {
  struct Case {
    std::string outcome;
    int plans, max_plans;
    std::string after;
  };
  // A replan returns to planning only while the budget has room: one plan of two does, two of two
  // stops for attention. A ready result needs no further plan, so a spent budget does not hold it
  // back.
  const std::vector<Case> cases = {{"replan", 1, 2, "planning"},
                                   {"replan", 2, 2, "needs_attention"},
                                   {"blocked", 1, 2, "needs_attention"},
                                   {"ready", 1, 1, "awaiting_final_review"}};
  int version = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome + std::to_string(c.plans));
    reset();
    reviewing("awaiting_review", c.plans, c.max_plans, ++version);
    report(c.outcome, "Because " + c.outcome + ".");
    end_turn();
    EXPECT_EQ(status(), c.after);
    EXPECT_EQ(goal()["detail"], "Because " + c.outcome + ".");
  }
}

TEST_F(GoalTools, TurnsThatEndWithoutTheirResultStopTheGoal) {
  const char* NO_PLAN =
      "Tolvane ended without a confirmed plan. Inspect its questions and history before revising the objective.";
  const char* NO_REPORT = "Tolvane review ended without a confirmed readiness report.";
  const char* ASKING = "The asking turn failed. Inspect its effects and saved question before revising the objective.";
  struct Case {
    std::string phase, goal_status;
    bool report, failed, superseded;
    std::string after, detail;
  };
  // Failure outweighs a saved report, and a normal Stop confirms one even when the goal had
  // already stopped for attention. A goal waiting for the owner's answer survives a normal Stop
  // but not a failed one. Goals that are running, paused or finished are left alone, and a
  // superseded turn has no effect even when it fails.
  const std::vector<Case> cases = {
      {"plan", "planning", false, false, false, "needs_attention", NO_PLAN},
      {"plan", "planning", false, true, false, "needs_attention", NO_PLAN},
      {"plan", "running", false, true, false, "running", ""},
      {"review", "reviewing", false, false, false, "needs_attention", NO_REPORT},
      {"review", "reviewing", true, true, false, "needs_attention", NO_REPORT},
      {"review", "needs_attention", true, false, false, "awaiting_final_review", "Fine."},
      {"plan", "awaiting_owner", false, false, false, "awaiting_owner", ""},
      {"review", "awaiting_owner", false, true, false, "needs_attention", ASKING},
      {"review", "paused", false, true, false, "paused", ""},
      {"plan", "cancelled", false, true, false, "cancelled", ""},
      {"review", "complete", false, true, false, "complete", ""},
      {"review", "reviewing", false, true, true, "reviewing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase + " " + c.goal_status + (c.failed ? " failed" : ""));
    reset();
    create();
    // The status is written directly so that a row can start from any state. The detail is emptied
    // so that an empty text afterwards shows that the Stop did not touch the goal.
    sql("UPDATE project_goals SET status=?,detail='',owner_session=? WHERE id=?", {c.goal_status, CHIEF, GOAL});
    auto turn = uuid(5);
    sql("INSERT INTO goal_messages VALUES(?,?,?,1,?,?,1)", {turn, GOAL, c.phase, CHIEF, c.superseded ? "superseded" : "queued"});
    if (c.report) sql("INSERT INTO goal_reports VALUES(?,?,'ready','Fine.','reporting')", {turn, GOAL});
    sql("UPDATE sessions SET active_message=? WHERE id=?", {turn, CHIEF});
    end_turn(c.failed);
    EXPECT_EQ(status(), c.after);
    EXPECT_EQ(goal()["detail"], c.detail);
    if (c.report) {
      // A failed turn leaves its report unconfirmed, so the saved row still shows that the result
      // was never accepted.
      EXPECT_EQ(saved_report(turn)["status"], c.failed ? "reporting" : "confirmed");
    }
  }
}

TEST_F(GoalTools, StopsOfOtherTurnsPassThrough) {
  started();
  // The plan turn is queued but not delivered, so this Stop belongs to no goal turn. The next one
  // carries a message id that no goal knows, and even its failure leaves the goal planning.
  end_turn();
  sql("UPDATE sessions SET active_message='some-owner-message' WHERE id=?", {CHIEF});
  end_turn(true);
  EXPECT_EQ(status(), "planning");
}

TEST_F(GoalTools, ClosingTheChiefsSessionMidReviewCountsAsAFailure) {
  reviewing();
  report("ready");
  // The readiness report is already saved, but closing the session is not a normal Stop, so the
  // report is not confirmed and the goal ends as if none had been made.
  hub().control(CHIEF, "close");
  EXPECT_EQ(status(), "needs_attention");
  EXPECT_EQ(goal()["detail"], "Tolvane review ended without a confirmed readiness report.");
}

}  // namespace
}  // namespace quorvel::testing

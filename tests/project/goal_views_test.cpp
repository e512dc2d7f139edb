// What goals show: the owner's view, the goal of a session, the context tool with its
// evidence, and the tool guard that holds goal work to its plan.
#include "goals_fixture.h"

namespace quorvel::testing {
namespace {

// Checks what goals answer when read: the project view, the goal behind a session, the context
// with its evidence, and which tools a session may use. Tests lay out missions, steps and links as
// rows and point a session's active_message at one of them. The goal lookup and the tool guard
// follow that message through turns, steps, revisions and continuations, while context also serves
// a session that is idle but has a step in the goal's missions. Goals of another project are
// refused or left out.
class GoalViews : public GoalsHub {
 protected:
  // A goal with plan `mid` linked, whose step `message` runs in session `sid`.
  void step_of(const std::string& mid, const std::string& message, const std::string& sid,
               const std::string& result = "") {
    // The result is stored as JSON text; the default empty text stands for a step without a result
    // and is read back as null.
    sql("INSERT INTO mission_commands(message_id,mission_id,step_id,session_id,status,result) VALUES(?,?,'s1',?,?,?)",
        {message, mid, sid, "delivered", result});
  }
  // Adds the session only when it is absent, so a test can call this again to move the same
  // session to another message.
  void working(const std::string& sid, const std::string& message, const std::string& agent = ADA) {
    if (row("SELECT id FROM sessions WHERE id=?", {sid}).is_null()) add_session(sid, "working", agent);
    sql("UPDATE sessions SET status='working',active_message=? WHERE id=?", {message, sid});
  }
  // The id is a Json value, not a string, so that a test can pass one of the wrong type.
  Json context(const std::string& sid, const Json& id = GOAL) { return goals().context(session_row(sid), id); }
};

TEST_F(GoalViews, TheViewShowsTheProjectsGoalsNewestFirstWithPlansAndLatestEvents) {
  create();
  // Moves the clock so that the second goal is created later and the newest-first order is
  // certain.
  advance(1);
  create({}, uuid(2));
  sql("INSERT INTO project_goals(id,project,created) VALUES(?,'/elsewhere','t9')", {uuid(3)});
  mission("m2", "running");
  link("m2", 2);
  // No mission row has this id. The view must leave the link out and still show m2 under its own
  // ordinal 2.
  link("missing", 1);
  // With the created event this makes 46 events. The view keeps the latest 40, from note-44 back
  // to note-5.
  for (int n = 0; n < 45; ++n) goals().event(GOAL, "note-" + std::to_string(n), {{"n", n}});

  auto view = goals().state(project());
  EXPECT_EQ(view["followUpRecovery"], false) << "no follow-up draft exists before mission forks are built";
  EXPECT_EQ(view["policy"],
            "Goals cap plan attempts and steps per plan. Existing session time/tool limits also apply. Bounded mode "
            "starts in-scope plans automatically; reviewed mode waits for plan approval. Neither mode applies source "
            "or grants external tool permission.");
  ASSERT_EQ(view["goals"].size(), 2u);
  EXPECT_EQ(view["goals"][0]["id"], uuid(2));
  const auto& goal = view["goals"][1];
  EXPECT_TRUE(goal["resume_status"].is_null());
  EXPECT_TRUE(goal["owner_session"].is_null());
  EXPECT_EQ(goal["missions"], (Json::array({{{"id", "m2"}, {"title", "Plan m2"}, {"status", "running"}, {"ordinal", 2}}})));
  ASSERT_EQ(goal["events"].size(), 40u);
  EXPECT_EQ(goal["events"][0]["kind"], "note-44");
  EXPECT_EQ(goal["events"][0]["body"], "{\"n\":44}") << "bodies stay text";
  // Keys are compared in sequence, so a column that moves fails the test just as a missing one
  // does.
  std::vector<std::string> keys;
  for (const auto& [key, value] : goal.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project", "title", "objective", "criteria", "mode", "max_plans",
                                            "max_steps", "status", "resume_status", "owner_session", "version",
                                            "detail", "created", "updated", "missions", "events"}));
  EXPECT_EQ(goals().state("/nobody")["goals"], Json::array());
}

TEST_F(GoalViews, ASessionsGoalIsThatOfItsTurnOrOfItsStep) {
  started();
  auto turn = deliver();
  EXPECT_EQ(goals().for_session(chief())->at("id"), GOAL);

  mission("m1", "running");
  mission("r2", "running");
  link("m1", 1);
  // r2 has no link to the goal itself; it is reached only through the revision row that ties it to
  // m1.
  sql("INSERT INTO mission_revisions VALUES('m1','r2',2,'created')");
  step_of("r2", "step-of-revision", "worker");
  working("worker", "step-of-revision");
  EXPECT_EQ(goals().for_session(session_row("worker"))->at("id"), GOAL) << "a revision belongs to the family's goal";

  step_of("m1", "step-1", "worker");
  // "continued" has no mission command of its own. The link leads back to step-1, and from there
  // to m1 and its goal.
  sql("INSERT INTO work_question_links VALUES('continued','q','step-1','mission','m1')");
  working("worker", "continued");
  EXPECT_EQ(goals().for_session(session_row("worker"))->at("id"), GOAL) << "and so does a step's continuation";

  // This turn's id is not derived from the goal, so the lookup has to go by the stored row.
  sql("INSERT INTO goal_messages VALUES('answer',?,'plan',1,?,'queued',3)", {GOAL, CHIEF});
  working(CHIEF, "answer", team::CHIEF);
  EXPECT_EQ(goals().for_session(chief())->at("id"), GOAL);

  // The worker still has commands in m1 and r2, yet it has no goal now: only the active message
  // decides. That is an empty answer, not a refusal.
  for (const char* message : {"", "unrelated"}) {
    working("worker", message);
    EXPECT_FALSE(goals().for_session(session_row("worker"))) << message;
  }
  // The goal leaves the project while the chief's session stays, and a turn that leads to such a
  // goal is refused instead of giving an empty answer.
  sql("UPDATE project_goals SET project='/elsewhere'");
  working(CHIEF, turn, team::CHIEF);
  EXPECT_EQ(refusal([&] { goals().for_session(chief()); }), "This goal is unavailable in the selected project.");
}

TEST_F(GoalViews, TheGuardHoldsGoalWorkToItsPlan) {
  const char* DELEGATION = "Goal work must remain within its bounded saved plan and workflow result channel.";
  const char* TURN_TOOLS = "Tolvane goal turns only plan and inspect evidence.";
  started();
  deliver();
  mission("m1", "running");
  link("m1", 1);
  step_of("m1", "step-1", "worker");
  working("worker", "step-1");
  add_session("idle-one", "idle", ADA);
  struct Case {
    std::string sid, tool, refusal;
  };
  // An empty refusal means the tool is allowed. The chief is on a goal turn, the worker on a plan
  // step and idle-one on no goal work, so delegate is open to idle-one alone. For the chief,
  // delegate gives the delegation text, so that rule goes before the one on turn tools.
  const std::vector<Case> cases = {
      {CHIEF, "goal_context", ""},          {CHIEF, "plan_mission", ""},
      {CHIEF, "vault_write", ""},           {CHIEF, "ask_owner", ""},
      {CHIEF, "workflow_result", TURN_TOOLS}, {CHIEF, "sandbox_exec", TURN_TOOLS},
      {CHIEF, "delegate", DELEGATION},      {"worker", "workflow_result", ""},
      {"worker", "sandbox_exec", ""},       {"worker", "report", DELEGATION},
      {"worker", "delegate", DELEGATION},   {"idle-one", "delegate", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { goals().tool_guard(session_row(c.sid), c.tool); }), c.refusal) << c.sid << " " << c.tool;

  // A step that runs in the chief's own session is held to the goal-turn tools.
  step_of("m1", "step-2", CHIEF);
  working(CHIEF, "step-2", team::CHIEF);
  EXPECT_EQ(refusal([&] { goals().tool_guard(chief(), "workflow_result"); }), TURN_TOOLS);
}

TEST_F(GoalViews, ContextGivesThePlansAndTheFinalEvidenceOfAReviewedPlan) {
  started();
  deliver();
  mission("draft", "draft");
  mission("done", "awaiting_review");
  mission("rev2", "awaiting_review");
  // The draft was inserted first but is linked second, so the order of the answer below comes from
  // the ordinals.
  link("done", 1);
  link("draft", 2);
  // Empty text is not valid JSON; context must give an empty object for it, as it does for the
  // stored "{}" of "done".
  sql("UPDATE durable_missions SET checkpoint='' WHERE id='draft'");
  sql("UPDATE durable_missions SET checkpoint='{\"step\":2}' WHERE id='rev2'");
  // This makes rev2 the reviewed revision of "done", so the final result is expected to carry
  // rev2's id, checkpoint and commands. The draft has no such row and gets no finalResult.
  sql("INSERT INTO mission_revisions VALUES('done','rev2',2,'review-passed')");
  add_session("worker", "idle", ADA);
  step_of("rev2", "step-r", "worker", "{\"summary\":\"Fixed.\"}");
  step_of("rev2", "step-s", "worker");

  auto answer = context(CHIEF);
  EXPECT_EQ(answer["id"], GOAL);
  EXPECT_EQ(answer["owner_session"], CHIEF);
  ASSERT_EQ(answer["missions"].size(), 2u);
  const auto& done = answer["missions"][0];
  EXPECT_EQ(done["definition"]["title"], "Plan done");
  EXPECT_EQ(done["checkpoint"], Json::object());
  EXPECT_FALSE(answer["missions"][1].contains("finalResult"));
  EXPECT_EQ(answer["missions"][1]["checkpoint"], Json::object());
  const auto& final = done["finalResult"];
  EXPECT_EQ(final["missionId"], "rev2");
  EXPECT_EQ(final["checkpoint"], (Json{{"step", 2}}));
  ASSERT_EQ(final["commands"].size(), 2u);
  EXPECT_EQ(final["commands"][0]["result"], (Json{{"summary", "Fixed."}}));
  EXPECT_TRUE(final["commands"][1]["result"].is_null());
  // Nothing was captured for this command, so the answer says so explicitly with an empty file
  // list and a reason.
  EXPECT_EQ(final["commands"][1]["savedArtifacts"],
            (Json{{"available", false},
                  {"confirmed", false},
                  {"files", Json::array()},
                  {"detail", "This historical result predates immutable artifact capture. Its working-copy files "
                             "may have changed."}}));
  // The worker is idle with no active message; its command in rev2 is enough to let it read the
  // goal.
  EXPECT_EQ(context("worker")["id"], GOAL) << "a session working on the goal's missions reads it too";
}

TEST_F(GoalViews, ContextIsServedOnlyToTheGoalsOwnSessions) {
  started();
  mission("m1", "running");
  link("m1", 1);
  // This session belongs to the same project, so it is refused only for having no step in the
  // goal's missions.
  add_session("stranger", "idle", ADA);
  EXPECT_EQ(refusal([&] { context("stranger"); }),
            "Only this goal's Tolvane session and the sessions working on its missions can read its context.");
  EXPECT_EQ(refusal([&] { context(CHIEF, uuid(9)); }), "This goal is unavailable in the selected project.");
  // A number as the id gets the same refusal as an unknown goal, not a type error.
  EXPECT_EQ(refusal([&] { context(CHIEF, 42); }), "This goal is unavailable in the selected project.");
  // Being the goal's owner session does not help once the goal belongs to another project.
  sql("UPDATE project_goals SET project='/elsewhere'");
  EXPECT_EQ(refusal([&] { context(CHIEF); }), "This goal is unavailable in the selected project.");
}

}  // namespace
}  // namespace quorvel::testing

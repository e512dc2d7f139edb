// The link between an owner's answer and the work it continues: which work a new
// question or decision puts into the owner's wait, when the answer may continue it,
// and what stays unchanged when it may not.
#include "support/refusal.h"
#include "work/continuation_fixture.h"
#include "work/work_questions.h"

namespace quorvel::testing {
namespace {

using namespace work::work_questions;

// Both the goal and the mission test expect this same text, by equality.
constexpr const char* ALREADY =
    "This operation already has an unanswered question. Finish this turn and wait for its answer.";
// The id given to the message that carries the answer. It becomes the key of the link row and, for
// a goal, the id of the new turn.
const std::string MID = "00000000-0000-4000-8000-000000000010";

class WorkQuestions : public Continuations {
 protected:
  // Runs `waiting` for session `sid` as the question writer does: the context it leaves.
  Json wait(const std::string& sid) {
    // waiting() adds the goal or mission fields to the context in place. If it refuses, the
    // exception leaves through here and no context is returned.
    return hub().db([&](Connection& c) {
      auto row = AgentSessions::session(c, sid);
      Json context = {{"messageId", row["active_message"]}};
      waiting(c, row, "q", context);
      return context;
    });
  }
  // Gives the source under which the answer is delivered: "user", "goal:" or "mission:" with the
  // work's id. No value means that the answer is not delivered now, either because it has to wait
  // or because the question was closed.
  std::optional<std::string> answer(const Json& question, const Json& context, const std::string& mid = MID) {
    return hub().db([&](Connection& c) { return prepare(hub(), c, question, context, mid); });
  }
  // An existing row is kept as it is, so a second call does not reset the question's status. A
  // test that needs a fresh question has to delete the old row first.
  Json question(const std::string& sid = "s") {
    sql("INSERT OR IGNORE INTO questions(id, project, session_id, status) VALUES('q', ?, ?, 'answer_pending')",
        {project(), sid});
    return {{"id", "q"}, {"project", project()}, {"session_id", sid}};
  }
  Json goal_row() { return row("SELECT status, resume_status, version, detail FROM project_goals WHERE id=?", {GOAL}); }
  int count(const std::string& table) {
    return static_cast<int>(rows("SELECT * FROM " + table).size());
  }
};

TEST_F(WorkQuestions, OriginalFollowsOneLinkAndGivesAnyOtherIdBack) {
  // The columns are message, question, original message, kind and work id. The link leads from MID
  // to STEP; STEP has no link of its own and so comes back unchanged.
  sql("INSERT INTO work_question_links VALUES(?,?,?,?,?)", {MID, "q", STEP, "mission", MISSION});
  hub().db([&](Connection& c) {
    EXPECT_EQ(original(c, MID), STEP);
    EXPECT_EQ(original(c, STEP), STEP);
    EXPECT_EQ(original(c, "not-a-message"), "not-a-message");
    EXPECT_EQ(original(c, ""), "");
  });
}

TEST_F(WorkQuestions, AGoalTurnWaitsForTheOwner) {
  // The fixture starts a goal at version 3, so the one write by waiting() shows as 4 below.
  goal(GOAL, "reviewing");
  goal_turn(TURN, GOAL, "review", 2);
  working("s", TURN);
  EXPECT_EQ(wait("s"), (Json{{"messageId", TURN}, {"goalId", GOAL}, {"goalPhase", "review"}, {"goalOrdinal", 2}}));
  // The status before the wait is kept in resume_status.
  EXPECT_EQ(goal_row(), (Json{{"status", "awaiting_owner"},
                              {"resume_status", "reviewing"},
                              {"version", 4},
                              {"detail", "Tolvane is waiting for your answer in Ask me."}}));
  // One operation has one unanswered question at a time; the refusal writes nothing.
  EXPECT_EQ(refusal([&] { wait("s"); }), ALREADY);
  // Still 4: the refused second question did not raise the version.
  EXPECT_EQ(goal_row()["version"], 4);
}

TEST_F(WorkQuestions, AMissionStepWaitsThroughItsContinuations) {
  mission(MISSION, "running");
  command(STEP, MISSION);
  // The session works on an earlier continuation of the step: the step's own message is the work.
  sql("INSERT INTO work_question_links VALUES(?,?,?,?,?)", {TURN, "earlier", STEP, "mission", MISSION});
  working("s", TURN);
  // messageId stays the continuation the session is working on, while workMessageId is the step's
  // own message, found through the link. The command is looked up by the latter.
  EXPECT_EQ(wait("s"), (Json{{"messageId", TURN}, {"missionId", MISSION}, {"stepId", "step-1"}, {"workMessageId", STEP}}));
  EXPECT_EQ(text("SELECT status FROM mission_commands WHERE message_id=?", {STEP}), "awaiting_owner");
  EXPECT_EQ(refusal([&] { wait("s"); }), ALREADY);
}

// Each row has both a goal and a mission, and the active message picks one: TURN belongs to the
// goal, STEP to the mission step. The work behind it is in a state that cannot wait, or there is
// none.
TEST_F(WorkQuestions, WorkThatCannotWaitLeavesTheContextAndEverythingElseAsItWas) {
  struct Case {
    const char* name;
    std::string goal_status, mission_status;
    // A stored result means the step has already reported, so its command may not go back to
    // waiting even though its status still reads delivered.
    std::optional<std::string> result;
    std::string active;
  } cases[] = {
      {"no active message", "planning", "running", std::nullopt, ""},
      {"a message of no work", "planning", "running", std::nullopt, "00000000-0000-4000-8000-000000000099"},
      {"a paused goal", "paused", "running", std::nullopt, TURN},
      {"a reported step", "planning", "running", std::string(R"({"outcome": "succeeded"})"), STEP},
      {"a paused mission", "planning", "paused", std::nullopt, STEP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows reuse the same ids, so the work and the session of the row before have to go first.
    script("DELETE FROM project_goals; DELETE FROM goal_messages; DELETE FROM durable_missions; "
           "DELETE FROM mission_commands; DELETE FROM sessions");
    goal(GOAL, c.goal_status);
    goal_turn(TURN, GOAL, "plan", 1);
    mission(MISSION, c.mission_status);
    command(STEP, MISSION, "delivered", c.result);
    working("s", c.active);
    // A context with nothing but messageId is what later marks the answer as one to plain work.
    EXPECT_EQ(wait("s"), (Json{{"messageId", c.active}}));
    EXPECT_EQ(goal_row()["status"], c.goal_status);
    EXPECT_EQ(goal_row()["version"], 3);
    EXPECT_EQ(text("SELECT status FROM mission_commands"), "delivered");
  }
}

// A database may lack these tables; waiting() then has to treat the message as plain work and not
// fail on the query.
TEST_F(WorkQuestions, WithoutGoalOrMissionTablesNoWorkWaits) {
  script("DROP TABLE goal_messages; DROP TABLE mission_commands");
  working("s", TURN);
  EXPECT_EQ(wait("s"), (Json{{"messageId", TURN}}));
}

TEST_F(WorkQuestions, AnAnswerToPlainWorkIsDeliveredAsTheOwnersMessageAtOnce) {
  working("s", TURN);
  EXPECT_EQ(answer(question(), {{"messageId", TURN}}), "user");
  // Empty ids count the same as absent ones.
  EXPECT_EQ(answer(question(), {{"messageId", TURN}, {"goalId", ""}, {"workMessageId", ""}}), "user");
  // A plain owner's message continues no saved work, so no link is written for it.
  EXPECT_EQ(count("work_question_links"), 0);
}

TEST_F(WorkQuestions, AnAnsweredGoalTurnContinuesInTheSamePhaseAsANewTurn) {
  // Only the plan phase leads back to planning; review and the unfamiliar "other" both lead to
  // reviewing.
  for (auto [phase, status] : {std::pair{"plan", "planning"}, {"review", "reviewing"}, {"other", "reviewing"}}) {
    SCOPED_TRACE(phase);
    script("DELETE FROM project_goals; DELETE FROM goal_messages; DELETE FROM goal_events; "
           "DELETE FROM work_question_links; DELETE FROM sessions");
    // Version 4 is what the wait leaves behind, and the answer raises it to 5.
    goal(GOAL, "awaiting_owner", 4);
    working("s", "", "idle");
    Json context = {{"messageId", TURN}, {"goalId", GOAL}, {"goalPhase", phase}, {"goalOrdinal", 2}};
    EXPECT_EQ(answer(question(), context), "goal:" + GOAL);
    EXPECT_EQ(goal_row(), (Json{{"status", status},
                                {"resume_status", nullptr},
                                {"version", 5},
                                {"detail", "Owner answered. Continue the saved operation within its existing limits."}}));
    // The new turn takes the answer's message id, keeps phase and ordinal 2 from the context, and
    // carries the goal's new version 5.
    EXPECT_EQ(row("SELECT * FROM goal_messages WHERE id=?", {MID}),
              (Json{{"id", MID}, {"goal_id", GOAL}, {"phase", phase}, {"ordinal", 2}, {"session_id", "s"},
                    {"status", "queued"}, {"version", 5}}));
    // The body is compared as text, so the order of its keys and its spacing count too.
    EXPECT_EQ(row("SELECT kind, body FROM goal_events"),
              (Json{{"kind", "owner-answer-queued"}, {"body", "{\"questionId\": \"q\", \"messageId\": \"" + MID + "\"}"}}));
    EXPECT_EQ(row("SELECT * FROM work_question_links"),
              (Json{{"message_id", MID}, {"question_id", "q"}, {"original_message", TURN}, {"kind", "goal"},
                    {"work_id", GOAL}}));
  }
}

TEST_F(WorkQuestions, ARepeatedPrepareGivesTheSameSourceAndWritesNothingEvenWhileBusy) {
  goal(GOAL, "awaiting_owner", 4);
  working("s", "", "idle");
  Json context = {{"messageId", TURN}, {"goalId", GOAL}, {"goalPhase", "plan"}, {"goalOrdinal", 1}};
  ASSERT_EQ(answer(question(), context), "goal:" + GOAL);
  // A busy session would normally make the answer wait. The repeat still gets its source, so an
  // earlier prepare of the same message has to be recognised before the session's state is
  // considered.
  sql("UPDATE sessions SET status='working'");
  EXPECT_EQ(answer(question(), context), "goal:" + GOAL);
  EXPECT_EQ(goal_row()["version"], 5);
  EXPECT_EQ(count("goal_messages"), 1);
  EXPECT_EQ(count("goal_events"), 1);
}

TEST_F(WorkQuestions, AnAnsweredStepGoesBackToTheQueueAndLinksItsCommandsMessage) {
  mission(MISSION, "running");
  command(STEP, MISSION, "awaiting_owner");
  working("s", "", "idle");
  // The two message ids differ on purpose: the question came from the continuation TURN, but the
  // command belongs to STEP.
  Json context = {{"messageId", TURN}, {"missionId", MISSION}, {"stepId", "step-1"}, {"workMessageId", STEP}};
  EXPECT_EQ(answer(question(), context), "mission:" + MISSION);
  EXPECT_EQ(text("SELECT status FROM mission_commands"), "queued");
  // The link names STEP and not TURN. Links thus never form a chain, and original() needs to
  // follow just one to reach the command.
  EXPECT_EQ(row("SELECT original_message, kind, work_id FROM work_question_links WHERE message_id=?", {MID}),
            (Json{{"original_message", STEP}, {"kind", "mission"}, {"work_id", MISSION}}));
}

// The answer waits (no source, nothing written) while the session is busy or the work
// is held; it is closed once the work has ended, and only once the session is idle.
TEST_F(WorkQuestions, AnAnswerWaitsWhileTheWorkIsHeldAndClosesOnceItEnded) {
  const Json goal_context = {{"messageId", TURN}, {"goalId", GOAL}, {"goalPhase", "plan"}, {"goalOrdinal", 1}};
  // Holds no missionId, so the step's message alone has to lead to the command and its mission.
  const Json step_context = {{"messageId", TURN}, {"workMessageId", STEP}};
  struct Case {
    // An empty goal or mission status means that no such row is made. goal_work picks the context
    // used, and closed tells the two outcomes without a source apart. The first row shows their
    // order: a cancelled goal does not close the question while the session is still working.
    const char* name;
    std::string session, goal_status, goal_project, mission_status, command_status;
    bool goal_work, closed;
  } cases[] = {
      {"busy session, cancelled goal", "working", "cancelled", "", "running", "awaiting_owner", true, false},
      {"starting session", "starting", "awaiting_owner", "", "running", "awaiting_owner", true, false},
      {"paused goal", "idle", "paused", "", "running", "awaiting_owner", true, false},
      {"cancelled goal", "idle", "cancelled", "", "running", "awaiting_owner", true, true},
      {"complete goal", "idle", "complete", "", "running", "awaiting_owner", true, true},
      {"goal of another project", "idle", "awaiting_owner", "/elsewhere", "running", "awaiting_owner", true, true},
      {"paused mission", "idle", "", "", "paused", "awaiting_owner", false, false},
      {"step no longer waiting", "idle", "", "", "running", "queued", false, false},
      {"cancelled mission", "idle", "", "", "cancelled", "awaiting_owner", false, true},
      {"missing step", "idle", "", "", "", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The question is deleted too, because question() keeps an existing row and one closed by an
    // earlier row would still read answered.
    script("DELETE FROM project_goals; DELETE FROM durable_missions; DELETE FROM mission_commands; "
           "DELETE FROM sessions; DELETE FROM questions");
    if (!c.goal_status.empty()) goal(GOAL, c.goal_status, 4, c.goal_project);
    if (!c.mission_status.empty()) {
      mission(MISSION, c.mission_status);
      command(STEP, MISSION, c.command_status);
    }
    working("s", "", c.session);
    EXPECT_EQ(answer(question(), c.goal_work ? goal_context : step_context), std::nullopt);
    // Held work leaves the question pending so that the answer can be tried again; ended work
    // closes it as answered.
    EXPECT_EQ(text("SELECT status FROM questions WHERE id='q'"), c.closed ? "answered" : "answer_pending");
    EXPECT_EQ(count("work_question_links"), 0);
    EXPECT_EQ(count("goal_messages"), 0);
    // Neither outcome touches the goal, closing included. Rows without a goal have no version to
    // read.
    if (!c.goal_status.empty()) { EXPECT_EQ(goal_row()["version"], 4); }
  }
}

TEST_F(WorkQuestions, ADecisionWhoseGoalIsGoneIsClosedInItsOwnTable) {
  // The session must be idle, since ended work is closed only then. No goal is added, so the
  // context below names one that does not exist.
  working("s", "", "idle");
  sql("INSERT INTO operation_decisions(id, project, session_id, context, status, decision) "
      "VALUES('a', ?, 's', '{}', 'answer_pending', 'approved')",
      {project()});
  Json decision = {{"id", "a"}, {"project", project()}, {"session_id", "s"}, {"approval_status", "approved"}};
  EXPECT_EQ(answer(decision, {{"messageId", TURN}, {"goalId", GOAL}, {"goalPhase", "plan"}}), std::nullopt);
  // A decision ends as inactive where a question ends as answered.
  EXPECT_EQ(text("SELECT status FROM operation_decisions WHERE id='a'"), "inactive");
}

}  // namespace
}  // namespace quorvel::testing

// Waiting explanations in the owner's mission view: for each step, the first rule of
// the saved state that holds names who holds the step and why it waits.
#include <gmock/gmock.h>

#include "work/mission_fixture.h"

namespace quorvel::testing {
namespace {

constexpr const char* M1 = "66666666-6666-4666-8666-666666666661";

// The tests write the saved state by hand, as missions, commands, messages, sessions and
// questions, and read the explanation back through engine().state(). No tick runs, so the states
// come from the rows alone. The helpers keep the ids in step with each other: a command and its
// message share the id from message_of(), and the session is usually s1.
class Supervision : public Missions {
 protected:
  // The view is kept in a local variable because the loop refers into it. A mission that isn't
  // listed gives null.
  Json supervision(const std::string& mid) {
    auto view = engine().state(project());
    for (const auto& entry : view["missions"])
      if (entry["id"] == mid) return entry["supervision"];
    return nullptr;
  }
  // The command takes its id from message_of(), which works before any command exists. A message
  // saved under the same id counts as its delivery. Without `result` the column is NULL, which
  // means nothing was reported.
  void command_of(const std::string& mid, const std::string& step, const std::string& status,
                  const std::string& sid, const std::optional<std::string>& result = std::nullopt) {
    sql("INSERT INTO mission_commands VALUES(?,?,?,?,?,?,'t','t')", {message_of(mid, step), mid, step, sid, status, result});
  }
  // The message belongs to session s1, so it matches commands given that session id.
  void message(const std::string& id, const std::string& status) {
    sql("INSERT INTO messages(id,session_id,body,source,status,created) VALUES(?,'s1','x','mission',?,'t')", {id, status});
  }
};

TEST_F(Supervision, TheFirstRuleThatHoldsNamesTheStepsState) {
  // Each case is one combination of saved rows and the state it must give. Several cases satisfy
  // more than one rule, which is how the order of the rules is tested: an uncertain delivery gives
  // needs_review even in a paused mission, but saved once the command is checkpointed.
  struct Case {
    const char* name;
    const char* mission;
    const char* command;  // "" for none
    const char* delivery;  // "" for no message
    const char* session;   // "" for no session row
    // The session's controls as JSON text. A key with a false value, such as "paused":0, doesn't
    // hold the step.
    const char* controls;
    bool question;
    const char* state;
  } cases[] = {
      {"a checkpoint outranks an uncertain delivery", "paused", "checkpointed", "uncertain", "idle", "{}", false, "saved"},
      {"an uncertain delivery of a paused mission", "paused", "queued", "uncertain", "idle", "{}", false, "needs_review"},
      {"a cancelled delivery", "running", "queued", "cancelled", "idle", "{}", false, "needs_review"},
      {"a question of a continuation turn", "running", "queued", "delivered", "idle", "{}", true, "awaiting_owner"},
      {"an owner answer awaited", "running", "awaiting_owner", "delivered", "idle", "{}", false, "awaiting_owner"},
      {"an interrupted session", "running", "queued", "delivered", "interrupted", "{}", false, "session_stopped"},
      {"a working session", "running", "reporting", "delivered", "working", "{}", false, "working"},
      {"an idle session while saving", "running", "reporting", "delivered", "idle", "{}", false, "saving"},
      {"a halted agent", "running", "queued", "queued", "idle", "{\"halted\":true}", false, "held"},
      {"a false hold is no hold", "running", "queued", "queued", "idle", "{\"paused\":0}", false, "queued"},
      {"a session of another project", "running", "queued", "queued", "elsewhere", "{\"halted\":true}", false, "queued"},
      {"a paused mission", "paused", "", "", "", "{}", false, "paused"},
      {"a draft", "draft", "", "", "", "{}", false, "draft"},
      {"no command yet", "running", "", "", "", "{}", false, "waiting_capacity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan has a single step, so steps[0] below is the step under test.
    auto mid = create(plan(M1, Json::array({plan_step("step-a", ADA)})));
    sql("UPDATE durable_missions SET status=? WHERE id=?", {c.mission, mid});
    auto message_id = message_of(mid, "step-a");
    // An empty string begins with its zero terminator, so these tests skip the insert and leave
    // the row out.
    if (*c.command) command_of(mid, "step-a", c.command, "s1");
    if (*c.delivery) message(message_id, c.delivery);
    if (*c.session) {
      // "elsewhere" is a marker of this table and not a session status. The session is added as
      // idle and then moved to another project, where its halted control no longer counts: the
      // step is shown as queued and not as held.
      add_session("s1", std::string(c.session) == "elsewhere" ? "idle" : c.session, ADA, c.controls);
      if (std::string(c.session) == "elsewhere") sql("UPDATE sessions SET project='/elsewhere' WHERE id='s1'");
    }
    if (c.question) {
      sql("INSERT INTO questions(id,project,session_id,question,answer,status,created) VALUES('q1',?,'s1','Why?',NULL,"
          "'pending','t')",
          {project()});
      // The step is found through workMessageId, while messageId names another message. This is
      // the case of a question asked in a later turn that still belongs to the step's work.
      sql("INSERT INTO question_details(id,kind,request,context) VALUES('q1','question','{}',?)",
          {"{\"messageId\":\"other\",\"workMessageId\":\"" + message_id + "\"}"});
    }
    auto view = supervision(mid);
    ASSERT_EQ(view["steps"].size(), 1u);
    EXPECT_EQ(view["steps"][0]["state"], c.state) << view.dump();
    // A step counts as completed once its checkpoint is saved; "working" and "saving" still give
    // 0.
    EXPECT_EQ(view["completedSteps"], std::string(c.state) == "saved" ? 1 : 0);
    if (c.question) {
      EXPECT_EQ(view["steps"][0]["questionIds"], Json::array({"q1"}));
      // Just the answer is set and the question's status stays 'pending', so it is the answer that
      // ends the waiting.
      sql("UPDATE questions SET answer='Because.'");
      EXPECT_EQ(supervision(mid)["steps"][0]["state"], "queued") << "an answered question no longer counts";
    }
    // The cases reuse the same mission command id, session s1 and question q1. Without this
    // clearing, rows of one case would collide with the next or change its state.
    for (const char* table : {"durable_missions", "mission_commands", "messages", "sessions", "questions", "question_details"})
      sql(std::string("DELETE FROM ") + table);
  }
}

TEST_F(Supervision, PrerequisitesWithoutResultsAreNamedInOrder) {
  // step-c needs both other steps. No tick has run, so no step has a command and neither
  // prerequisite has a result.
  auto mid = running(plan(M1, {plan_step("step-a", ADA), plan_step("step-b", BYTE),
                               plan_step("step-c", ADA, {"step-a", "step-b"})}));
  auto view = supervision(mid);
  EXPECT_EQ(view["nextAction"], "Work is progressing; inspect a step below for its current owner and wait reason.");
  EXPECT_EQ(view["totalSteps"], 3);
  auto c = view["steps"][2];
  EXPECT_EQ(c["state"], "waiting_prerequisites");
  EXPECT_EQ(c["reason"], "Waiting for step-a, step-b.");
  EXPECT_EQ(c["waitingFor"], Json::array({"step-a", "step-b"}));
  // A step gets its session from its command, so without one the session id is null.
  EXPECT_EQ(c["sessionId"], nullptr);

  // A reported result counts for its dependants before its checkpoint is saved.
  command_of(mid, "step-a", "reporting", "s1", "{\"outcome\":\"succeeded\"}");
  // Now both prerequisites have results, so step-c waits just for a free place. completedSteps is
  // 1 and not 2, because step-a is still "reporting" and step-b alone is checkpointed.
  command_of(mid, "step-b", "checkpointed", "s2", "{\"outcome\":\"succeeded\"}");
  view = supervision(mid);
  EXPECT_EQ(view["steps"][2]["state"], "waiting_capacity");
  EXPECT_EQ(view["steps"][2]["waitingFor"], Json::array());
  EXPECT_EQ(view["steps"][1]["outcome"], "succeeded");
  EXPECT_EQ(view["completedSteps"], 1);
  EXPECT_EQ(view["policy"],
            "These explanations describe saved state. Dispatch and recovery guards recheck current state when you act.");
  // A status the view has no sentence for gets a general one instead of an error.
  sql("UPDATE durable_missions SET status='mystery' WHERE id=?", {mid});
  EXPECT_EQ(supervision(mid)["nextAction"], "Inspect saved progress.");
}

}  // namespace
}  // namespace quorvel::testing

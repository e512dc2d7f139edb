// The owner's decisions on exact tool operations: what is recorded when the approval
// is made, what the owner may decide, the one continuation each decision queues into
// the work that asked, and the retries of the dispatch loop.
#include <limits>

#include "platform/uuid.h"
#include "support/refusal.h"
#include "work/continuation_fixture.h"
#include "work/operation_decisions.h"

namespace quorvel::testing {
namespace {

namespace decisions = work::operation_decisions;

// This text is compared as part of a whole message body, so changing a single word of the
// production wording fails the tests that use it. It allows one retry of the approved operation,
// while its counterpart below forbids any.
const std::string APPROVED_TAIL =
    "Use operation_context with this approvalId for the exact saved arguments and current decision. Retry only this "
    "approved operation once, then continue the same assigned work. Do not replay completed effects.";
const std::string DENIED_TAIL =
    "Use operation_context with this approvalId for the exact saved arguments and current decision. Do not retry this "
    "denied operation. Continue only if there is an in-scope permitted alternative; otherwise report blocked through "
    "the original work channel.";

// Helpers for driving a decision through its life. A typical test sets up the work with working,
// goal or mission, calls ask to open the approval, then decide to answer it, and finally reads the
// stored rows, because a refusal or a repeat is judged by what it left in the database and not
// just by its reply.
class Decisions : public Continuations {
 protected:
  // The approval of `aid` made by session `sid` during its running turn, as a tool does it.
  void ask(const std::string& sid, const std::string& aid = AID) {
    // The approval and its decision record are written inside one hub().db call. When record
    // refuses, the approval row disappears with it, which WorkThatAlreadyWaitsGetsNoSecondApproval
    // relies on.
    hub().db([&](Connection& c) {
      approval(aid, sid);
      work::record(c, AgentSessions::session(c, sid), aid);
    });
  }
  // Both values are Json, not strings, so a test can send null, numbers, arrays or objects as a
  // client might. The session row is read again on each call, so a status changed through sql
  // between two calls takes effect.
  Json decide(const std::string& sid, const Json& decision, const Json& aid = AID) {
    Json body = {{"approvalId", aid}, {"decision", decision}};
    return decisions::answer(hub(), session_row(sid), body);
  }
  // Gives null when no decision was recorded for the approval, which is how tests tell "nothing
  // recorded" from "recorded and pending".
  Json decision_row(const std::string& aid = AID) {
    return row("SELECT status, decision FROM operation_decisions WHERE id=?", {aid});
  }
  // Reads the whole messages table in insertion order, without filtering for continuations, so an
  // empty list or a single entry also proves that no stray message was queued.
  std::vector<Json> continuations() {
    return rows("SELECT id, session_id, body, source, status FROM messages ORDER BY rowid");
  }
  std::size_t journaled(const std::string& title) {
    // A vault file that does not exist yet counts as zero records, so a test may ask before
    // anything has been journaled.
    if (!fs::exists(project_ / ".quorvel" / "vault" / "vault.sqlite3")) return 0;
    return vault_rows("SELECT id FROM records WHERE title='" + title + "'").size();
  }
  // A version 5 UUID is computed from its inputs, so one approval always maps to one message id.
  // Tests can therefore predict the id, and a repeated delivery can be recognised as a duplicate.
  static std::string continuation_id(const std::string& aid = AID) { return platform::uuid::v5(aid, "operation-answer"); }
};

TEST_F(Decisions, AnApprovalBetweenTurnsRecordsNoDecisionAndQueuesNothing) {
  // The session is idle and has no active message, so there is no work to which a continuation
  // could be tied.
  working("s", "", "idle");
  ask("s");
  EXPECT_TRUE(decision_row().is_null());
  // The reply carries neither "delivery" nor "pending". The approval itself is still decided and
  // journaled once, as the next checks show.
  EXPECT_EQ(decide("s", "approved"), (Json{{"saved", true}}));
  EXPECT_EQ(text("SELECT status FROM approvals WHERE id=?", {AID}), "approved");
  EXPECT_EQ(journaled("Tool decision"), 1u);
  EXPECT_TRUE(continuations().empty());
}

TEST_F(Decisions, PlainWorkIsContinuedOnceAsTheOwnersMessageEvenWhileTheSessionWorks) {
  working("s", PLAIN);
  ask("s");
  // The context is compared as text, so even the space after the colon counts. Plain work saves
  // just its message id, whereas goal work also saves the goal and its phase.
  EXPECT_EQ(row("SELECT project, session_id, context, status, decision FROM operation_decisions"),
            (Json{{"project", project()}, {"session_id", "s"}, {"context", "{\"messageId\": \"" + PLAIN + "\"}"},
                  {"status", "pending"}, {"decision", nullptr}}));
  // Plain work goes from pending to answered within this one call although the session is still
  // working. Goal work in the same position would be left as answer_pending.
  auto first = decide("s", "approved");
  EXPECT_EQ(first, (Json{{"saved", true}, {"delivery", {{"id", continuation_id()}, {"duplicate", false}}}}));
  auto queued = continuations();
  ASSERT_EQ(queued.size(), 1u);
  // The order of the body is fixed: decision, operation id, tool, tail, original message, closing
  // sentence. Goal and mission work insert one extra line after the tail, and plain work has none.
  EXPECT_EQ(queued[0]["body"], "OWNER TOOL DECISION: approved\nOperation ID: " + AID +
                                   "\nTool: integration_request\n" + APPROVED_TAIL + "\nOriginal work message: " + PLAIN +
                                   "\nOther permissions and source review/apply still apply.");
  EXPECT_EQ(queued[0]["source"], "user");
  EXPECT_EQ(queued[0]["session_id"], "s");
  EXPECT_EQ(decision_row(), (Json{{"status", "answered"}, {"decision", "approved"}}));

  // The same decision again changes nothing and queues nothing.
  EXPECT_EQ(decide("s", "approved"),
            (Json{{"saved", true}, {"delivery", {{"id", continuation_id()}, {"duplicate", true}}}}));
  EXPECT_EQ(continuations().size(), 1u);
  // The decision and its continuation are journaled under separate titles, so each is counted on
  // its own after the repeat.
  EXPECT_EQ(journaled("Tool decision"), 1u);
  EXPECT_EQ(journaled("Tool decision continuation"), 1u);
  EXPECT_EQ(refusal([&] { decide("s", "denied"); }), "This operation already has a different decision.");
}

TEST_F(Decisions, AnApprovedGoalTurnContinuesOnceTheChiefIsIdle) {
  goal(GOAL, "planning");
  goal_turn(TURN, GOAL, "plan", 1);
  working("s", TURN);
  ask("s");
  // Recording the approval has moved the goal from planning to awaiting_owner. That state is what
  // later blocks a second approval for the same goal.
  EXPECT_EQ(text("SELECT status FROM project_goals"), "awaiting_owner");
  // An upper-case id without hyphens names the same approval.
  std::string bare = AID;
  std::erase(bare, '-');
  for (auto& ch : bare) ch = static_cast<char>(std::toupper(ch));
  // The session is still working, so the decision is saved but its delivery is put off. The row is
  // then looked up by the hyphenated lower-case AID, which shows that the id was normalised before
  // use.
  EXPECT_EQ(decide("s", "approved", bare), (Json{{"saved", true}, {"pending", true}}));
  EXPECT_EQ(decision_row(), (Json{{"status", "answer_pending"}, {"decision", "approved"}}));

  // Ending the turn takes both changes: the status becomes idle and the active message is cleared.
  // The dispatch pass then finds the answer_pending row and queues its continuation.
  sql("UPDATE sessions SET status='idle', active_message=NULL");
  road().dispatch_pass();
  auto queued = continuations();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["id"], continuation_id());
  EXPECT_EQ(queued[0]["source"], "goal:" + GOAL);
  EXPECT_EQ(queued[0]["body"], "OWNER TOOL DECISION: approved\nOperation ID: " + AID +
                                   "\nTool: integration_request\n" + APPROVED_TAIL + "\nGoal ID: " + GOAL +
                                   "; phase: plan.\nOriginal work message: " + TURN +
                                   "\nOther permissions and source review/apply still apply.");
  // Delivery also ends the goal's wait by returning it to the status it had before the question.
  EXPECT_EQ(row("SELECT status, version FROM project_goals"), (Json{{"status", "planning"}, {"version", 5}}));
  // The continuation is registered as a turn of the goal under the same id as its queued message.
  EXPECT_EQ(text("SELECT status FROM goal_messages WHERE id=?", {continuation_id()}), "queued");
  EXPECT_EQ(decision_row()["status"], "answered");
  EXPECT_EQ(vault_rows("SELECT id FROM records WHERE title='Tool decision'")[0]["id"], "operation-decision:" + AID);
}

TEST_F(Decisions, ADeniedMissionStepIsToldToReportThroughItsOriginalMessage) {
  mission(MISSION, "running");
  command(STEP, MISSION);
  working("s", STEP);
  ask("s");
  // The turn ends before the owner answers, so decide delivers at once and returns "delivery"
  // instead of "pending".
  sql("UPDATE sessions SET status='idle', active_message=NULL");
  auto answered = decide("s", "denied");
  EXPECT_EQ(answered["delivery"]["duplicate"], false);
  auto queued = continuations();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["source"], "mission:" + MISSION);
  EXPECT_EQ(queued[0]["body"], "OWNER TOOL DECISION: denied\nOperation ID: " + AID + "\nTool: integration_request\n" +
                                   DENIED_TAIL + "\nUse workflow_result with original messageId " + STEP +
                                   ".\nOriginal work message: " + STEP +
                                   "\nOther permissions and source review/apply still apply.");
  EXPECT_EQ(text("SELECT status FROM mission_commands"), "queued");
}

TEST_F(Decisions, WorkThatAlreadyWaitsGetsNoSecondApproval) {
  // The goal starts out waiting, so record meets the wait on the very first ask.
  goal(GOAL, "awaiting_owner");
  goal_turn(TURN, GOAL, "plan", 1);
  working("s", TURN);
  EXPECT_EQ(refusal([&] { ask("s"); }),
            "This operation already has an unanswered question. Finish this turn and wait for its answer.");
  EXPECT_TRUE(decision_row().is_null());
  EXPECT_TRUE(row("SELECT id FROM approvals").is_null());
}

// The hook chain asks the owner about a shell command; work that already waits is told
// why instead, and gets no approval.
TEST_F(Decisions, TheHookChainDeniesASecondWaitWithItsSentence) {
  goal(GOAL, "planning");
  goal_turn(TURN, GOAL, "plan", 1);
  working("s", TURN);
  // Sends the event as the provider would, with the provider's own session id, and returns the
  // part of the reply that holds the permission decision.
  auto ask_hook = [&](const std::string& id) {
    Json event = {{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"tool_use_id", id},
                  {"tool_input", {{"command", "npm test"}}}, {"session_id", session_row("s")["provider_id"]}};
    return hub().hook("s", event, "tok")["hookSpecificOutput"];
  };
  auto asked = ask_hook("toolu_1");
  // The first question is denied as well, since the command must not run before the owner answers.
  // What sets it apart from the second is that it leaves a decision row and a waiting goal behind.
  EXPECT_EQ(asked["permissionDecision"], "deny");
  EXPECT_EQ(rows("SELECT id FROM operation_decisions").size(), 1u);
  EXPECT_EQ(text("SELECT status FROM project_goals"), "awaiting_owner");
  sql("DELETE FROM approvals");  // the owner's pending approval is gone; the goal still waits
  auto refused = ask_hook("toolu_2");
  EXPECT_EQ(refused["permissionDecision"], "deny");
  // Through the hook, the refusal arrives as the reason of a denial and not as an exception, with
  // the same sentence that record raises.
  EXPECT_EQ(refused["permissionDecisionReason"],
            "This operation already has an unanswered question. Finish this turn and wait for its answer.");
  EXPECT_TRUE(rows("SELECT id FROM approvals").empty());
  EXPECT_EQ(rows("SELECT id FROM operation_decisions").size(), 1u);
}

TEST_F(Decisions, RefusedDecisionsChangeNothing) {
  const std::string OTHER = uuid(7), USED = uuid(8), EXPIRED = uuid(9);
  working("s", PLAIN);
  working("t", PLAIN);
  // Plain work may have several open approvals at once: session s asks three times during one
  // message and all three are recorded, where goal work would refuse the second.
  ask("s");
  ask("t", OTHER);
  ask("s", USED);
  ask("s", EXPIRED);
  // Just the approvals table is changed, and the decision rows stay pending. The refusals for USED
  // and EXPIRED therefore come from the approval's own status.
  sql("UPDATE approvals SET status='used' WHERE id=?", {USED});
  sql("UPDATE approvals SET status='expired' WHERE id=?", {EXPIRED});
  // The cases also pin the order of checks: an unknown id with the word "approve" is refused for
  // the word, so the decision is checked before the approval is looked up. Another session's
  // approval and an unknown one give the same sentence. The id ending in a NUL is built with
  // std::string(1, '\0') because a plain literal would lose that character.
  struct Case {
    Json aid, decision;
    std::string refusal;
  } cases[] = {
      {uuid(99), "approve", "Choose approve or deny."},
      {AID, nullptr, "Choose approve or deny."},
      {AID, "APPROVED", "Choose approve or deny."},
      {"not-a-uuid", "approved", platform::uuid::malformed},
      {42, "approved", platform::uuid::malformed},
      {std::numeric_limits<double>::infinity(), "approved", platform::uuid::malformed},
      {AID + std::string(1, '\0'), "approved", platform::uuid::malformed},
      {Json::array({AID}), "approved", platform::uuid::malformed},
      {AID, {{"decision", "approved"}}, "Choose approve or deny."},
      {uuid(99), "approved", "This approval is unavailable."},
      {OTHER, "approved", "This approval is unavailable."},
      {USED, "approved", "This approval is no longer pending."},
      {EXPIRED, "denied", "This approval is no longer pending."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { decide("s", c.decision, c.aid); }), c.refusal) << c.aid;
  // A missing id is answered with the name of the field, unlike a malformed one. The call bypasses
  // decide, which puts an approvalId in each body.
  EXPECT_EQ(refusal([&] { decisions::answer(hub(), session_row("s"), {{"decision", "approved"}}); }), "approvalId");
  for (const auto& id : {AID, OTHER, USED, EXPIRED})
    EXPECT_EQ(decision_row(id), (Json{{"status", "pending"}, {"decision", nullptr}}));
  EXPECT_EQ(text("SELECT status FROM approvals WHERE id=?", {AID}), "pending");
  EXPECT_EQ(journaled("Tool decision"), 0u);
}

TEST_F(Decisions, AnApprovalThatExpiresBeforeDeliveryEndsInactive) {
  goal(GOAL, "planning");
  goal_turn(TURN, GOAL, "plan", 1);
  working("s", TURN);
  ask("s");
  EXPECT_EQ(decide("s", "denied")["pending"], true);
  // The approval changes after the owner has decided but before delivery. deliver must therefore
  // read its status again and not rely on the saved decision.
  sql("UPDATE approvals SET status='expired'");
  EXPECT_EQ(decisions::deliver(hub(), AID), (Json{{"saved", true}, {"inactive", true}}));
  EXPECT_EQ(decision_row()["status"], "inactive");
  sql("UPDATE sessions SET status='idle'");
  // An inactive row is final: even with the session idle, the pass queues nothing for it.
  road().dispatch_pass();
  EXPECT_TRUE(continuations().empty());
}

TEST_F(Decisions, AFullQueueFailsTheRequestButTheDecisionIsDeliveredLater) {
  working("s", PLAIN);
  ask("s");
  // These 100 rows bring the queue to its limit, so the continuation would be the 101st message.
  for (int i = 0; i < 100; ++i)
    sql("INSERT INTO messages VALUES(?, 's', 'queued', 'user', 'queued', 't0')", {uuid(1000 + i)});
  EXPECT_EQ(refusal([&] { decide("s", "approved"); }),
            "This agent has 100 queued messages. Review or cancel queued work before adding more.");
  // The decision survives the refusal of the request, which means it was saved before the attempt
  // to queue. The dispatch pass can then finish the job without asking the owner again.
  EXPECT_EQ(decision_row(), (Json{{"status", "answer_pending"}, {"decision", "approved"}}));
  road().dispatch_pass();
  EXPECT_EQ(decision_row()["status"], "answer_pending");
  // Cancelled messages do not count towards the limit, so this frees the whole queue.
  sql("UPDATE messages SET status='cancelled'");
  road().dispatch_pass();
  EXPECT_EQ(decision_row()["status"], "answered");
  EXPECT_EQ(text("SELECT source FROM messages WHERE id=?", {continuation_id()}), "user");
}

// Decisions that keep waiting (their sessions stay busy) or keep failing (a damaged
// saved context) go to the back of the line: later ones are delivered within a pass or two.
TEST_F(Decisions, DecisionsThatKeepWaitingDoNotHoldBackLaterOnes) {
  working("busy", TURN);
  working("free", PLAIN);
  // Writes the rows directly, skipping ask and decide, because those would not produce a damaged
  // context.
  auto decided = [&](const std::string& aid, const std::string& sid, const std::string& context) {
    approval(aid, sid, "approved");
    sql("INSERT INTO operation_decisions(id, project, session_id, context, status, decision) "
        "VALUES(?,?,?,?,'answer_pending','approved')",
        {aid, project(), sid, context});
  };
  // Twenty rows that cannot be delivered, ids 100 to 119, are stored ahead of five that can, ids
  // 200 to 204. If the oldest were retried first each time, the twenty could take up every pass.
  decided(uuid(100), "busy", "{not json");
  for (int i = 1; i < 20; ++i) decided(uuid(100 + i), "busy", R"({"goalId": "g", "goalPhase": "plan", "messageId": "m"})");
  for (int i = 0; i < 5; ++i) decided(uuid(200 + i), "free", R"({"messageId": "m"})");
  road().dispatch_pass();
  road().dispatch_pass();
  EXPECT_EQ(rows("SELECT id FROM messages WHERE session_id='free'").size(), 5u);
  EXPECT_EQ(rows("SELECT id FROM operation_decisions WHERE status='answer_pending'").size(), 20u);
  // The waiting ones are still tried: once the session is idle they fail or wait on their own terms.
  EXPECT_EQ(rows("SELECT id FROM operation_decisions WHERE last_try IS NULL").size(), 0u);
}

TEST_F(Decisions, TheAgentReadsItsOwnOperationThroughTheToolGate) {
  working("s", PLAIN);
  working("t", PLAIN);
  ask("s");
  ask("t", uuid(7));
  std::string upper = AID;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  auto read = hub().tool("s", "operation_context", {{"approvalId", upper}}, "tok");
  // The upper-case id of the call comes back in its stored spelling, and the saved arguments come
  // back as a JSON object, not as text.
  EXPECT_EQ(read, (Json{{"approvalId", AID},
                        {"tool", "integration_request"},
                        {"arguments", {{"path", "/items"}}},
                        {"decision", "pending"},
                        {"detail", "Only an approved, unused exact operation may run. Saved scope and controls still apply."}}));
  sql("UPDATE approvals SET status='used' WHERE id=?", {AID});
  // Just the approval row was changed, so "used" shows that the reported decision follows the
  // approval's current status.
  EXPECT_EQ(decisions::context(hub(), session_row("s"), AID)["decision"], "used");
  // Another session's operation, an unknown one and an id that is no UUID read alike.
  for (const Json& id : {Json(uuid(7)), Json(uuid(99)), Json("x"), Json(42), Json(nullptr)})
    EXPECT_EQ(refusal([&] { hub().tool("s", "operation_context", {{"approvalId", id}}, "tok"); }),
              "This operation belongs to another session or is unavailable.")
        << id.dump();
  // Leaving the argument out names the missing field, whereas an explicit null is treated as an
  // unavailable operation.
  EXPECT_EQ(refusal([&] { hub().tool("s", "operation_context", Json::object(), "tok"); }), "approvalId");
}

TEST_F(Decisions, AnOlderTableGainsTheRetryOrder) {
  hub().db([](Connection& c) {
    c.script("DROP TABLE operation_decisions; CREATE TABLE operation_decisions(id TEXT PRIMARY KEY, project TEXT, "
             "session_id TEXT, context TEXT, status TEXT, decision TEXT)");
    // The insert names no columns and gives six values, so it has to run while the table still has
    // six columns.
    c.run("INSERT INTO operation_decisions VALUES('old', 'p', 's', '{}', 'answered', 'approved')");
    decisions::setup(c);
    // The second call shows that setup can run at each start without trying to add the column
    // again.
    decisions::setup(c);
    EXPECT_EQ(c.columns("operation_decisions").back(), "last_try");
  });
  EXPECT_EQ(text("SELECT status FROM operation_decisions WHERE id='old'"), "answered");
}

}  // namespace
}  // namespace quorvel::testing

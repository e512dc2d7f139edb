// The outbox: recording intents, the attempt's admission, holds, failures and
// back-off, contracts that survive edits, the owner's retry.
#include <gmock/gmock.h>

#include "automation/automation_delivery.h"
#include "automation/automation_fixture.h"
#include "automation/automation_management.h"

namespace quorvel::testing {
namespace {

namespace delivery = automation::automation_delivery;
namespace management = automation::automation_management;
using ::testing::HasSubstr;

// Fixture with one enabled signal trigger, `id_`, and an open session, so that a recorded intent
// can go through unless a test puts something in its way.
class Outbox : public Automation {
 protected:
  void SetUp() override {
    start();
    open_session();
    id_ = create("signal");
    enable(id_);
  }
  // Passes the trigger's row as it stands at the moment of the call, so an edit made before
  // `record` becomes part of the intent's contract and one made afterwards does not. An empty
  // `tid` means `id_`.
  void record(const std::string& did, std::optional<double> due = std::nullopt, const std::string& tid = "") {
    hub().db([&](Connection& c) { delivery::record(automation(), c, trigger(tid.empty() ? id_ : tid), did, due); });
  }
  // Returns the text of a refusal that escapes the attempt, or "" when it returns normally. A
  // delivery that fails inside the attempt also gives "", because the failure is kept on the
  // intent, so tests must read the status and detail as well.
  std::string attempt(const std::string& did, const std::string& tid = "") {
    return refusal([&] { delivery::attempt(automation(), trigger(tid.empty() ? id_ : tid), did); });
  }
  Json retry(const Json& did) { return act({{"action", "retry-delivery"}, {"id", did}}); }
  int events(const std::string& did) { return count("SELECT * FROM delivery_events WHERE id=?", {did}); }
  // Counts the harness's trigger records in the vault. Zero shows that an attempt ended before it
  // reached its journal entry.
  int journal() {
    return static_cast<int>(vault_rows("SELECT * FROM records WHERE kind='trigger' AND agent='harness'").size());
  }
  // Writes the column directly instead of going through `delivery::status`, so no event row is
  // added and a test can still expect an event count of 0 afterwards.
  void set_status(const std::string& did, const std::string& state) {
    sql("UPDATE trigger_deliveries SET status=? WHERE id=?", {state, did});
  }

  std::string id_;
};

TEST_F(Outbox, RecordSavesAPendingIntentThatIsDueAtOnce) {
  record(uuid(1));
  // A due time in the past is kept as given, while the first retry time starts at the present. The
  // two columns therefore differ by 500 seconds here, though they agree for an intent recorded
  // without a due time.
  record(uuid(2), wall() - 500);
  EXPECT_EQ(intent(uuid(1))["status"], "pending");
  EXPECT_EQ(intent(uuid(1))["detail"], "Delivery intent saved.");
  EXPECT_EQ(intent(uuid(1))["created"], hub().now());
  EXPECT_EQ(attempts(uuid(1))["due"], wall());
  EXPECT_EQ(attempts(uuid(2))["due"], wall() - 500);
  EXPECT_EQ(attempts(uuid(2))["next_retry"], wall());
  EXPECT_EQ(attempts(uuid(2))["attempts"], 0);
  EXPECT_EQ(events(uuid(1)), 0);
  // The contract is compared as exact text: sorted keys, with a blank after each comma and colon.
  // It holds version 2 because `SetUp` has enabled the trigger since creating it, and it leaves
  // out whether the trigger is enabled.
  EXPECT_EQ(row("SELECT contract,origin FROM delivery_contracts WHERE id=?", {uuid(1)}),
            (Json{{"contract", "{\"agent\": \"quorvel-coding-ada\", \"id\": \"" + id_ +
                                   "\", \"instruction\": \"Run the tests.\", \"interval_seconds\": 60, \"kind\": "
                                   "\"signal\", \"name\": \"Nightly check\", \"project\": \"" + project() +
                                   "\", \"signal\": \"deploy\", \"version\": 2}"},
                  {"origin", "recorded at intent"}}));
}

TEST_F(Outbox, RecordTwiceFailsAndKeepsTheFirstIntent) {
  record(uuid(1));
  // The rename makes the two contracts distinguishable. If the refused second call had replaced
  // the first contract, the saved text would now say "Renamed".
  sql("UPDATE triggers SET name='Renamed' WHERE id=?", {id_});
  EXPECT_NE(refusal([&] { record(uuid(1)); }), "");
  EXPECT_EQ(count("SELECT * FROM trigger_deliveries"), 1);
  EXPECT_THAT(row("SELECT contract FROM delivery_contracts WHERE id=?", {uuid(1)})["contract"].get<std::string>(),
              HasSubstr("Nightly check"));
}

TEST_F(Outbox, StatusLogsOnlyChanges) {
  record(uuid(1));
  // Repeats both the state and the detail that `record` saved, which counts as no change. The next
  // call keeps the state but alters the detail, and that alone is enough for an event.
  delivery::status(automation(), uuid(1), "pending", "Delivery intent saved.");
  EXPECT_EQ(events(uuid(1)), 0);
  delivery::status(automation(), uuid(1), "pending", "Other.");
  EXPECT_EQ(events(uuid(1)), 1);
  EXPECT_EQ(intent(uuid(1))["detail"], "Other.");
}

TEST_F(Outbox, PolicyFallsBackToCoalesceAndThreeAttempts) {
  // No trigger has this id, so the answer is the bare default without an "id" key. A policy that
  // was found carries its id, as the second check shows.
  EXPECT_EQ(delivery::policy(automation(), "none"), (Json{{"missed", "coalesce"}, {"max_attempts", 3}}));
  auto id = create("schedule", {{"missedPolicy", "skip"}, {"maxAttempts", 5}});
  EXPECT_EQ(delivery::policy(automation(), id), (Json{{"id", id}, {"missed", "skip"}, {"max_attempts", 5}}));
}

TEST_F(Outbox, IntentsThatAreNotDueAreLeftAlone) {
  int n = 0;
  // An attempt on any of these states must return quietly and leave no trace. "dispatching" is
  // among them, so an intent already marked as under way is not started a second time.
  for (const char* state : {"queued", "skipped", "disabled", "needs_attention", "dispatching"}) {
    SCOPED_TRACE(state);
    auto did = uuid(++n);
    record(did);
    set_status(did, state);
    EXPECT_EQ(attempt(did), "");
    EXPECT_EQ(intent(did)["status"], state);
    EXPECT_EQ(attempts(did)["attempts"], 0);
    EXPECT_EQ(events(did), 0);
  }
  EXPECT_EQ(journal(), 0);
  EXPECT_EQ(count("SELECT * FROM messages"), 0);
}

TEST_F(Outbox, TriggerGoneOrDisabledDisablesTheIntent) {
  struct Case {
    const char* what;
    const char* statement;
  };
  const Case cases[] = {
      {"disabled", "UPDATE triggers SET enabled=0 WHERE id=?"},
      {"deleted", "DELETE FROM triggers WHERE id=?"},
      {"other project", "UPDATE triggers SET project='/elsewhere' WHERE id=?"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto did = uuid(++n);
    record(did);
    // The row is read before the statement runs, since the deleted case leaves nothing to read
    // afterwards. The attempt thus gets a row that still looks enabled, and can only reach
    // "disabled" by checking the database again.
    auto row = trigger(id_);
    sql(c.statement, {id_});
    delivery::attempt(automation(), row, did);
    EXPECT_EQ(intent(did)["status"], "disabled");
    EXPECT_EQ(intent(did)["detail"], "The trigger was disabled before delivery.");
    // Each case leaves the trigger disabled, gone or moved, so the next one starts with a new
    // trigger. Deleting a row that is already gone does nothing.
    sql("DELETE FROM triggers WHERE id=?", {id_});
    id_ = create("signal");
    enable(id_);
  }
  auto did = uuid(10);
  record(did);
  // Retiring is checked apart from the table because it goes through the owner's action and needs
  // the current version. Here the helper reads the trigger after the change, so the attempt
  // receives the retired row itself.
  act({{"action", "retire-trigger"}, {"id", id_}, {"version", version(id_)}});
  attempt(did);
  EXPECT_EQ(intent(did)["status"], "disabled");
  EXPECT_EQ(journal(), 0);
}

TEST_F(Outbox, ExistingMessageIsNeverSentAgain) {
  struct Case {
    const char* message;
    const char* status;
  };
  int n = 0;
  // A message that is uncertain or cancelled leaves the decision to the owner, while one that is
  // queued or delivered proves the intent reached the queue, so the intent becomes "queued".
  for (const auto& c : {Case{"uncertain", "needs_attention"}, Case{"cancelled", "needs_attention"},
                        Case{"delivered", "queued"}, Case{"queued", "queued"}}) {
    SCOPED_TRACE(c.message);
    auto did = uuid(++n);
    record(did);
    // The message takes the delivery's own id. That shared id is how the attempt finds an earlier
    // message, and the count below shows that no second row was added.
    sql("INSERT INTO messages VALUES(?,?,?,?,?,?)", {did, "s1", "x", "trigger:" + id_, c.message, "t"});
    attempt(did);
    EXPECT_EQ(intent(did)["status"], c.status);
    EXPECT_EQ(intent(did)["detail"], std::string("Existing message is ") + c.message + "; no new message was sent.");
    EXPECT_EQ(attempts(did)["attempts"], 0);
    EXPECT_EQ(count("SELECT * FROM messages WHERE id=?", {did}), 1);
  }
  EXPECT_EQ(journal(), 0);
}

TEST_F(Outbox, SessionControlsHoldAutomaticWork) {
  struct Case {
    const char* controls;
    bool held;
  };
  // A control holds work when its value is truthy in the loose sense: a non-empty string, a
  // non-zero number or a non-empty array, so `[0]` holds although its only element is zero. Empty
  // containers, an empty string, null and an empty controls column do not hold.
  const Case cases[] = {
      {R"({"autoDeliveryPaused": true})", true}, {R"({"paused": true})", true},  {R"({"halted": "yes"})", true},
      {R"({"paused": 1})", true},                {R"({"paused": [0]})", true},   {R"({"paused": false})", false},
      {R"({"halted": 0})", false},               {R"({"halted": ""})", false},   {R"({"paused": []})", false},
      {R"({"paused": {}})", false},              {R"({"paused": null})", false}, {"", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controls);
    sql("UPDATE sessions SET controls=? WHERE id='s1'", {c.controls});
    auto did = uuid(++n);
    record(did);
    attempt(did);
    EXPECT_EQ(intent(did)["status"], c.held ? "held" : "queued");
    // A hold is decided before the attempt is counted, so waiting for the owner does not use up
    // the limited number of attempts.
    EXPECT_EQ(attempts(did)["attempts"], c.held ? 0 : 1);
  }
}

TEST_F(Outbox, HeldIntentWaitsWithoutNewEventsAndGoesOnceReleased) {
  sql("UPDATE sessions SET controls='{\"paused\": true}' WHERE id='s1'");
  record(uuid(1));
  attempt(uuid(1));
  // The second attempt finds the same hold and sets the same status and detail, which is not a
  // change, so the event count below stays at 1 however often a held intent is looked at.
  attempt(uuid(1));
  EXPECT_EQ(intent(uuid(1))["status"], "held");
  EXPECT_EQ(intent(uuid(1))["detail"], "Agent controls are holding automatic work.");
  EXPECT_EQ(events(uuid(1)), 1);
  sql("UPDATE sessions SET controls='{}' WHERE id='s1'");
  // The ordinary pass over pending work picks up held intents too. Once the controls are cleared,
  // neither a retry by the owner nor a move of the clock is needed.
  delivery::pending(automation());
  EXPECT_EQ(intent(uuid(1))["status"], "queued");
}

TEST_F(Outbox, NewestSessionHoldsEvenWhenClosed) {
  // "t9" sorts after "t1", so the closed session is the newest. If the check looked only at open
  // sessions, it would find the unpaused one and let the intent through.
  sql("UPDATE sessions SET status='closed',controls='{\"halted\": true}',created='t9' WHERE id='s1'");
  add_session("s0", "idle", AGENT);  // older, open, unpaused
  sql("UPDATE sessions SET created='t1' WHERE id='s0'");
  record(uuid(1));
  attempt(uuid(1));
  EXPECT_EQ(intent(uuid(1))["status"], "held");
}

TEST_F(Outbox, RefusedSessionNeedsAttentionAfterOneAttempt) {
  record(uuid(1));
  // Changes the agent in the saved contract only and leaves the trigger intact. The refusal below
  // therefore also proves that the attempt takes its agent from the contract.
  sql("UPDATE delivery_contracts SET contract=replace(contract,'quorvel-coding-ada','ghost')");
  EXPECT_EQ(attempt(uuid(1)), "");
  EXPECT_EQ(intent(uuid(1))["status"], "needs_attention");
  EXPECT_EQ(intent(uuid(1))["detail"], "Choose an existing active agent.");
  // A refusal is final after one attempt, unlike the file-system failure in the next test, which
  // waits and tries again.
  EXPECT_EQ(attempts(uuid(1))["attempts"], 1);
  // The journal entry and the read receipt exist even though nothing was sent, and the entry's
  // body records the outcome.
  auto records = vault_rows("SELECT title,body FROM records WHERE kind='trigger' AND agent='harness'");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["title"], "Automation delivery: Nightly check");
  EXPECT_EQ(platform::parse_json(records[0]["body"].get<std::string>())["status"], "needs_attention");
  EXPECT_EQ(vault_rows("SELECT * FROM reads WHERE operation='trigger-dispatch'").size(), 1u);
}

TEST_F(Outbox, TransientFailuresBackOffUntilTheAttemptsRunOut) {
  // A project folder that is gone fails the read receipt as a file-system failure.
  sql("UPDATE triggers SET project=? WHERE id=?", {(root_ / "gone").string(), id_});
  // Recorded after the project was changed, so that the intent and its trigger agree on the
  // missing folder. Otherwise the attempt would disable the intent as one of another project.
  record(uuid(1));
  ::testing::internal::CaptureStderr();
  // The wait doubles: the first failure sets the next try 5 seconds ahead and the second sets it
  // 10 seconds ahead. The third failure, after the loop, uses up the attempts and ends in
  // "needs_attention".
  for (double wait : {5.0, 10.0}) {
    delivery::pending(automation());
    EXPECT_EQ(intent(uuid(1))["status"], "retry_wait");
    EXPECT_THAT(intent(uuid(1))["detail"].get<std::string>(), HasSubstr("gone"));
    EXPECT_EQ(attempts(uuid(1))["next_retry"], wall() + wait);
    // One second before the retry time nothing may run. An early attempt would also leave
    // "retry_wait", but it would shift the retry time that the next round expects. The last second
    // then lands exactly on the retry time, which already counts as due.
    advance(wait - 1);
    delivery::pending(automation());
    EXPECT_EQ(intent(uuid(1))["status"], "retry_wait");
    advance(1);
  }
  delivery::pending(automation());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(intent(uuid(1))["status"], "needs_attention");
  EXPECT_EQ(attempts(uuid(1))["attempts"], 3);
}

TEST_F(Outbox, FailureAfterTheMessageWasSavedKeepsItsReceipt) {
  // Makes the database fail when the attempt writes the session id, a step that comes after the
  // message is saved. The error handling must then look for the message first, since treating this
  // as a plain failure could send the work twice.
  script("CREATE TRIGGER fail_session AFTER UPDATE OF session_id ON delivery_attempts "
         "BEGIN SELECT RAISE(ABORT,'disk trouble'); END");
  record(uuid(1));
  attempt(uuid(1));
  EXPECT_EQ(intent(uuid(1))["status"], "queued");
  EXPECT_EQ(intent(uuid(1))["detail"],
            "Queue receipt exists after an error. Inspect the saved message; it was not sent again.");
  EXPECT_EQ(count("SELECT * FROM messages WHERE id=?", {uuid(1)}), 1);
}

TEST_F(Outbox, LongFailureTextIsCutToAThousandCharacters) {
  script("CREATE TRIGGER fail_message BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT,'" + std::string(5000, 'x') +
         "'); END");
  record(uuid(1));
  attempt(uuid(1));
  EXPECT_EQ(intent(uuid(1))["status"], "needs_attention");
  // The detail is the start of the raised text with nothing put before it: 5,000 characters go in
  // and exactly the first 1,000 are kept.
  EXPECT_EQ(intent(uuid(1))["detail"], std::string(1000, 'x'));
}

TEST_F(Outbox, DeliveryIdThatIsNoUuidIsNeverQueued) {
  // Recording does not check the form of the id. The attempt does, and it is counted before it
  // fails, so the intent ends with one attempt and no message.
  record("not-a-uuid");
  attempt("not-a-uuid");
  EXPECT_EQ(intent("not-a-uuid")["status"], "needs_attention");
  EXPECT_EQ(attempts("not-a-uuid")["attempts"], 1);
  EXPECT_EQ(count("SELECT * FROM messages"), 0);
}

TEST_F(Outbox, IntentKeepsTheInstructionAndAgentItWasRecordedWith) {
  add_session("s2", "idle", "quorvel-coding-byte");
  record(uuid(1));
  act({{"action", "update-trigger"}, {"id", id_}, {"version", version(id_)}, {"name", "New name"},
       {"instruction", "New work."}, {"agentId", "quorvel-coding-byte"}});
  // This intent is recorded after the edit and so takes the new name, instruction and agent. Both
  // attempts come later still, which shows that the time of recording decides, not the time of
  // delivery.
  record(uuid(2));
  attempt(uuid(1));
  attempt(uuid(2));
  EXPECT_EQ(message(uuid(1))["body"], "AUTOMATION Nightly check:\nRun the tests.");
  EXPECT_EQ(message(uuid(1))["session_id"], "s1");
  EXPECT_EQ(message(uuid(2))["body"], "AUTOMATION New name:\nNew work.");
  EXPECT_EQ(message(uuid(2))["session_id"], "s2");
}

TEST_F(Outbox, IntentWithoutContractCapturesOneFromTheTrigger) {
  record(uuid(1));
  sql("DELETE FROM delivery_contracts");
  auto current = trigger(id_);
  // With no saved contract, the trigger's present row is returned unchanged and a contract is
  // saved from it, marked by its own origin text.
  hub().db([&](Connection& c) { EXPECT_EQ(management::contract(c, current, uuid(1)), current); });
  EXPECT_EQ(row("SELECT origin FROM delivery_contracts WHERE id=?", {uuid(1)})["origin"],
            "legacy contract captured at migration");
  auto later = current;
  later["name"] = "Changed";
  later["enabled"] = 0;
  hub().db([&](Connection& c) {
    // The saved contract is laid over the live row: the name comes from the contract, while
    // `enabled`, which the contract does not hold, still follows the trigger.
    auto delivered = management::contract(c, later, uuid(1));
    EXPECT_EQ(delivered["name"], "Nightly check");
    EXPECT_EQ(delivered["enabled"], 0);
    // Pinning again with the changed row must not replace a contract that exists, as the text read
    // below confirms.
    management::pin(c, later, uuid(1));
  });
  EXPECT_THAT(row("SELECT contract FROM delivery_contracts WHERE id=?", {uuid(1)})["contract"].get<std::string>(),
              HasSubstr("Nightly check"));
}

TEST_F(Outbox, RetryRefusesInOrderAndChangesNothing) {
  const std::string undelivered = "Choose an undelivered automation event.";
  const std::string saved = "A saved message already exists. Inspect or control that message; retry cannot duplicate it.";
  const std::string enable_first = "Enable the trigger before retrying this delivery.";
  EXPECT_EQ(refused({{"action", "retry-delivery"}, {"id", uuid(9)}}), undelivered);
  // An id of the wrong type is refused like an unknown one. A missing id fails earlier, on reading
  // the field, so its refusal is just the field's name.
  EXPECT_EQ(refused({{"action", "retry-delivery"}, {"id", 5}}), undelivered);
  EXPECT_EQ(refused({{"action", "retry-delivery"}}), "id");
  int n = 0;
  for (const char* state : {"queued", "pending", "dispatching", "skipped"}) {
    auto did = uuid(++n);
    record(did);
    set_status(did, state);
    EXPECT_EQ(refused({{"action", "retry-delivery"}, {"id", did}}), undelivered) << state;
  }
  record(uuid(20));
  set_status(uuid(20), "needs_attention");
  sql("UPDATE trigger_deliveries SET project='/elsewhere' WHERE id=?", {uuid(20)});
  EXPECT_EQ(refused({{"action", "retry-delivery"}, {"id", uuid(20)}}), undelivered);
  record(uuid(21));
  set_status(uuid(21), "needs_attention");
  // This intent has a saved message and, after the next line, a disabled trigger as well. The
  // refusal names the message, which fixes the order of the two checks.
  sql("INSERT INTO messages VALUES(?,?,?,?,?,?)", {uuid(21), "s1", "x", "trigger:" + id_, "uncertain", "t"});
  act({{"action", "disable"}, {"id", id_}, {"version", version(id_)}});
  EXPECT_EQ(refused({{"action", "retry-delivery"}, {"id", uuid(21)}}), saved);
  record(uuid(22));
  // A "disabled" intent may be retried, unlike the states in the loop above, so this one gets past
  // the status check and is stopped only by its trigger, which is still disabled from the step
  // before.
  set_status(uuid(22), "disabled");
  EXPECT_EQ(refused({{"action", "retry-delivery"}, {"id", uuid(22)}}), enable_first);
  EXPECT_EQ(intent(uuid(22))["status"], "disabled");
}

TEST_F(Outbox, RetryResetsTheCountAndAttemptsAtOnce) {
  sql("UPDATE sessions SET controls='{\"paused\": true}' WHERE id='s1'");
  record(uuid(1));
  attempt(uuid(1));
  // Gives the held intent two used attempts and a retry time 100 seconds ahead. The retry below is
  // held again, which counts no attempt, so the 0 and the present time read afterwards can only
  // come from the reset.
  sql("UPDATE delivery_attempts SET attempts=2,next_retry=? WHERE id=?", {wall() + 100, uuid(1)});
  auto answer = retry(uuid(1));
  EXPECT_EQ(answer, (Json{{"id", uuid(1)}, {"retryRequested", true}}));
  EXPECT_EQ(intent(uuid(1))["status"], "held");
  EXPECT_EQ(attempts(uuid(1))["attempts"], 0);
  EXPECT_EQ(attempts(uuid(1))["next_retry"], wall());
  sql("UPDATE sessions SET controls='{}' WHERE id='s1'");
  // A held intent can be retried as well. With the controls cleared, this retry delivers within
  // the same call, and the count goes from 0 to 1.
  retry(uuid(1));
  EXPECT_EQ(intent(uuid(1))["status"], "queued");
  EXPECT_EQ(attempts(uuid(1))["attempts"], 1);
}

}  // namespace
}  // namespace quorvel::testing

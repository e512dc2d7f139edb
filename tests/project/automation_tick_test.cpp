// The trigger tick: due triggers fire once per due time into intents that the outbox
// queues in the same pass; missed intervals; damaged triggers and intents that stay
// local; the restart recovery that never sends twice.
#include <gmock/gmock.h>

#include "automation/automation_delivery.h"
#include "automation/automation_fixture.h"

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;

// An open idle session is there from the start, so a trigger that fires can be queued and sent
// within the same pass.
class Tick : public Automation {
 protected:
  void SetUp() override {
    start();
    open_session();
  }
  // The delivery id of trigger `id` for the due time `due`, as "<seconds>.0".
  static std::string did(const std::string& id, double due) {
    // The cast drops any fraction, so this fits whole seconds only: a due time of 1060 is named
    // "1060.0". The trigger's ID serves as the namespace, which keeps two triggers due at the same
    // second apart.
    return platform::uuid::v5(id, std::to_string(static_cast<long long>(due)) + ".0");
  }
  // An enabled 60 s schedule of `agent`; its first due time is now + 60.
  std::string enabled_schedule(Json extra = Json::object()) {
    auto id = create("schedule", extra);
    enable(id);
    return id;
  }
};

TEST_F(Tick, ScheduleQueuesItsMessageInTheFirstPassAfterItFallsDue) {
  auto id = enabled_schedule();
  // Taken before the clock moves; after the passes wall() is already the firing time.
  const double due = wall() + 60;
  pass_after(59);
  EXPECT_TRUE(intents(id).empty());
  // The two steps add up to 60 seconds, the first moment at which the trigger is due.
  pass_after(1);
  const auto delivery = did(id, due);
  auto saved = intent(delivery);
  ASSERT_FALSE(saved.is_null());
  EXPECT_EQ(saved["status"], "queued");
  // The detail of a queued intent is the receipt the queue gave for the message.
  EXPECT_EQ(platform::parse_json(saved["detail"].get<std::string>()),
            (Json{{"sessionId", "s1"}, {"id", delivery}, {"duplicate", false}}));
  auto queued = message(delivery);
  EXPECT_EQ(queued["source"], "trigger:" + id);
  EXPECT_EQ(queued["body"], "AUTOMATION Nightly check:\nRun the tests.");
  EXPECT_EQ(queued["session_id"], "s1");
  // The same pass delivers it to the idle session.
  ASSERT_EQ(link_->sent.size(), 1u);
  EXPECT_EQ(link_->sent[0]["id"], delivery);
  // Counted from the clock of the firing pass, which here is also the due time.
  EXPECT_EQ(trigger(id)["next_at"], wall() + 60);
  EXPECT_EQ(attempts(delivery)["due"], due);
  EXPECT_EQ(attempts(delivery)["attempts"], 1);
  // The tick journals as 'harness', which tells its deliveries from the owner's own commands.
  auto journal = vault_rows("SELECT title,agent FROM records WHERE kind='trigger' AND agent='harness'");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["title"], "Automation delivery: Nightly check");
  // Halfway through the next interval nothing new is due.
  pass_after(30);
  EXPECT_EQ(intents(id).size(), 1u);
}

// The due time itself counts as due: at exactly 60 seconds the trigger fires.
TEST_F(Tick, TriggerDueExactlyNowFires) {
  auto id = enabled_schedule();
  pass_after(60);
  EXPECT_EQ(intents(id).size(), 1u);
}

// With 600 seconds of delay ten further intervals have passed, yet one intent is made. Coalesce
// delivers it and skip sets it aside. A delay of 59 seconds is less than one interval, so even
// skip still delivers.
TEST_F(Tick, MissedIntervalsCollapseIntoOneIntentThatThePolicyDelivers) {
  struct Case {
    const char* policy;
    double late;
    const char* status;
  };
  for (const auto& c : {Case{"coalesce", 600, "queued"}, Case{"skip", 600, "skipped"}, Case{"skip", 59, "queued"}}) {
    SCOPED_TRACE(std::string(c.policy) + " " + std::to_string(c.late));
    auto id = enabled_schedule({{"missedPolicy", c.policy}});
    const double due = wall() + 60;
    pass_after(60 + c.late);
    // Triggers of earlier rounds are still enabled and may fire in this pass too; only this
    // round's own intents are looked at.
    auto all = intents(id);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["status"], c.status);
    // The intent keeps the due time that was missed, not the time at which it was noticed.
    EXPECT_EQ(attempts(all[0]["id"])["due"], due);
    // The next due time counts from the late pass. Counting from the old due time would leave it
    // in the past and fire again for every missed interval.
    EXPECT_EQ(trigger(id)["next_at"], wall() + 60);
    // A skipped intent is kept as a record, but no message is made for it.
    EXPECT_EQ(message(all[0]["id"]).is_null(), std::string(c.status) == "skipped");
    if (std::string(c.status) == "skipped") {
      EXPECT_EQ(all[0]["detail"], "Missed interval skipped according to the saved policy.");
    }
  }
}

TEST_F(Tick, CalendarTriggerIsLateAfterFiveMinutes) {
  // The limit belongs to the late side: 299 seconds is still delivered, 300 is skipped.
  for (double late : {299.0, 300.0}) {
    auto id = create("calendar", {{"missedPolicy", "skip"},
                                  {"calendar", {{"timezone", "UTC"}, {"time", "09:00"}, {"weekdays", {0, 1, 2, 3, 4, 5, 6}}}}});
    enable(id);
    // Sets the delay directly, so the clock need not be brought to 09:00 first.
    sql("UPDATE triggers SET next_at=? WHERE id=?", {wall() - late, id});
    road().dispatch_pass();
    auto all = intents(id);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["status"], late < 300 ? "queued" : "skipped");
    // The next time is the next 09:00 UTC after the firing clock.
    double next = trigger(id)["next_at"];
    EXPECT_GT(next, wall());
    EXPECT_LE(next, wall() + 86400);
    // 9 * 3600 = 32400 seconds into the UTC day is 09:00.
    EXPECT_EQ(static_cast<long long>(next) % 86400, 9 * 3600);
  }
}

TEST_F(Tick, DisabledTriggersNeverFireAndEnablingDoesNotFireForThePast) {
  auto id = create("schedule");
  pass_after(3600);
  EXPECT_TRUE(intents(id).empty());
  enable(id);
  // The hour spent disabled leaves no debt: the first due time lies a full interval after
  // enabling, so the pass below finds nothing.
  EXPECT_EQ(trigger(id)["next_at"], wall() + 60);
  road().dispatch_pass();
  EXPECT_TRUE(intents(id).empty());
}

TEST_F(Tick, SignalTriggersNeverFireOnTime) {
  auto id = create("signal");
  enable(id);
  // A due time of 0 is long past, so only the trigger's kind can keep it from firing.
  sql("UPDATE triggers SET next_at=0 WHERE id=?", {id});
  pass_after(120);
  EXPECT_TRUE(intents(id).empty());
}

TEST_F(Tick, CalendarTriggerWithoutDefinitionFiresOnItsInterval) {
  auto id = create("calendar", {{"calendar", {{"timezone", "UTC"}, {"time", "09:00"}, {"weekdays", {0}}}}});
  enable(id);
  // With its calendar row gone the trigger falls back on its saved interval, as the 60 seconds
  // below show.
  sql("DELETE FROM trigger_calendars WHERE id=?", {id});
  sql("UPDATE triggers SET next_at=? WHERE id=?", {wall(), id});
  road().dispatch_pass();
  EXPECT_EQ(intents(id).size(), 1u);
  EXPECT_EQ(trigger(id)["next_at"], wall() + 60);
}

// The delivery ID comes from the due time, so firing for the same due time again leads to an ID
// that is already saved. The due time still has to move on, or the trigger would be found due in
// every later pass.
TEST_F(Tick, DueTimeThatAlreadyFiredIsNotFiredAgain) {
  auto id = enabled_schedule();
  const double due = wall() + 60;
  pass_after(60);
  sql("UPDATE triggers SET next_at=? WHERE id=?", {due, id});  // a restored copy of the trigger
  pass_after(1);
  EXPECT_EQ(intents(id).size(), 1u);
  EXPECT_EQ(trigger(id)["next_at"], wall() + 60);
  EXPECT_EQ(count("SELECT * FROM messages"), 1);
}

TEST_F(Tick, DeliveryIdsNameTheTriggerAndItsDueTime) {
  auto first = enabled_schedule();
  auto second = enabled_schedule({{"name", "Other"}});
  const double due = wall() + 60;
  pass_after(60);
  EXPECT_EQ(intents(first)[0]["id"], did(first, due));
  EXPECT_EQ(intents(second)[0]["id"], did(second, due));
  EXPECT_NE(did(first, due), did(second, due));
  // A fractional due time is named by its shortest digits.
  sql("UPDATE triggers SET next_at=? WHERE id=?", {wall() + 0.25, first});
  pass_after(1);
  // The pass moved the clock on by one second, so wall() - 1 gives the seconds at which the due
  // time was set. 0.25 then reads ".25", with no zeros added.
  EXPECT_EQ(intents(first).back()["id"], platform::uuid::v5(first, std::to_string(static_cast<long long>(wall() - 1)) + ".25"));
}

// The tick serves every project, unlike the owner's commands, which refuse a trigger outside the
// current one.
TEST_F(Tick, TriggerOfAnotherProjectFires) {
  auto id = enabled_schedule();
  sql("UPDATE triggers SET project=? WHERE id=?", {(root_ / "elsewhere").string(), id});
  pass_after(60);
  EXPECT_EQ(intents(id).size(), 1u);
}

TEST_F(Tick, DeliverTwiceWithOneIdDeliversOnce) {
  auto id = create("signal");
  enable(id);
  auto delivery = platform::uuid::v4();
  // Held across both calls, because deliver is called here directly and not through a dispatch
  // pass.
  std::lock_guard hold(hub().creation_lock);
  automation().deliver(trigger(id), delivery);
  // The second call meets a delivery that is already queued: no second message, and the attempt is
  // not counted again.
  automation().deliver(trigger(id), delivery);
  EXPECT_EQ(intent(delivery)["status"], "queued");
  EXPECT_EQ(count("SELECT * FROM messages"), 1);
  EXPECT_EQ(attempts(delivery)["attempts"], 1);
}

// A damaged trigger is set aside with its reason; the healthy trigger, the owner's
// queued message and later passes go on.
TEST_F(Tick, DamagedTriggerLeavesOtherTriggersAndMessagesWorking) {
  struct Case {
    const char* what;
    const char* damage;  // one statement, given the trigger id
    const char* reason;  // the intent's detail; "" when no delivery id can be named
  };
  // Each statement damages one thing that firing needs: a readable calendar, a day to fire on, a
  // usable interval, or an ID from which a delivery ID can be derived.
  const Case cases[] = {
      {"calendar text", "INSERT INTO trigger_calendars VALUES(?, '{not json')", "parse error"},
      {"calendar without weekdays",
       "INSERT INTO trigger_calendars VALUES(?, '{\"time\": \"09:00\", \"timezone\": \"UTC\", \"weekdays\": []}')",
       "No schedule occurrence was found within two weeks."},
      {"interval", "UPDATE triggers SET interval_seconds=0 WHERE id=?", "saved interval"},
      {"trigger id", "UPDATE triggers SET id='not-a-uuid' WHERE id=?", ""},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto healthy = enabled_schedule({{"name", "Healthy"}});
    auto damaged = enabled_schedule({{"name", "Damaged"}});
    sql(c.damage, {damaged});
    // The damage renamed the row, so every later lookup has to use the new ID.
    if (std::string(c.what) == "trigger id") damaged = "not-a-uuid";
    const double due = wall() + 60;
    add_session("s-owner-" + std::to_string(round), "idle", "quorvel-coding-byte");
    // A separate range of numbers gives the owner's message of each round its own ID. The round is
    // advanced in the next statement, after both uses of its old value.
    auto owner = uuid(900 + round);
    hub().enqueue("s-owner-" + std::to_string(round++), "owner work", owner);
    ::testing::internal::CaptureStderr();
    pass_after(60);
    auto errors = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(errors, HasSubstr("automation trigger " + damaged));
    EXPECT_EQ(intents(healthy).size(), 1u);
    EXPECT_EQ(intents(healthy)[0]["status"], "queued");
    EXPECT_EQ(message_status(owner), "delivered");
    // The saved interval of 0 cannot give a next time, so that trigger waits an hour. The others
    // keep their interval of 60 seconds.
    EXPECT_EQ(trigger(damaged)["next_at"], wall() + (std::string(c.what) == "interval" ? 3600 : 60));
    auto set_aside = intents(damaged);
    if (*c.reason) {
      ASSERT_EQ(set_aside.size(), 1u);
      EXPECT_EQ(set_aside[0]["status"], "needs_attention");
      EXPECT_THAT(set_aside[0]["detail"].get<std::string>(), HasSubstr(c.reason));
      EXPECT_EQ(set_aside[0]["id"], did(damaged, due));
    } else {
      // The text "not-a-uuid" cannot be a UUID namespace, so no intent can be named and the error
      // output is the only trace.
      EXPECT_TRUE(set_aside.empty());
    }
    // The next pass neither fails again nor adds an intent.
    ::testing::internal::CaptureStderr();
    pass_after(1);
    // The due time was moved on despite the failure; otherwise this pass would report the same
    // damage again.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(intents(damaged).size(), set_aside.size());
    // Stops this round's triggers, whose errors would otherwise show up in the output captured in
    // the next round.
    sql("UPDATE triggers SET enabled=0");
  }
}

TEST_F(Tick, DamagedSessionControlsHoldUpOnlyTheirOwnDelivery) {
  // The damage sits in the session and not in the trigger, so the intent is recorded first and
  // fails only on delivery.
  sql("UPDATE sessions SET controls='{damaged' WHERE id='s1'");
  add_session("s2", "idle", "quorvel-coding-byte");
  auto damaged = enabled_schedule();
  auto healthy = enabled_schedule({{"agentId", "quorvel-coding-byte"}, {"name", "Byte"}});
  ::testing::internal::CaptureStderr();
  pass_after(60);
  auto errors = ::testing::internal::GetCapturedStderr();
  auto held_up = intents(damaged);
  ASSERT_EQ(held_up.size(), 1u);
  EXPECT_EQ(held_up[0]["status"], "needs_attention");
  EXPECT_THAT(errors, HasSubstr("automation delivery " + held_up[0]["id"].get<std::string>()));
  EXPECT_EQ(intents(healthy)[0]["status"], "queued");
  EXPECT_EQ(message_status(intents(healthy)[0]["id"]), "delivered");
  // The controls are read before an attempt is counted, so this failure uses up none of the
  // allowed attempts.
  EXPECT_EQ(attempts(held_up[0]["id"])["attempts"], 0);
}

// Fifty intents are as many as one pass attempts. If the held ones were taken first each time, the
// intent of the other agent would never get its turn.
TEST_F(Tick, HeldBacklogOfOneAgentNeverKeepsOthersOutOfThePass) {
  add_session("s2", "idle", "quorvel-coding-byte");
  sql("UPDATE sessions SET controls='{\"paused\": true}' WHERE id='s1'");
  auto paused = create("signal");
  auto other = create("signal", {{"agentId", "quorvel-coding-byte"}, {"name", "Byte"}});
  enable(paused);
  enable(other);
  // Saves an intent without delivering it, so the backlog can be built up before the first pass
  // over it.
  auto record = [&](const std::string& id, const std::string& did) {
    hub().db([&](Connection& c) { automation::automation_delivery::record(automation(), c, trigger(id), did); });
  };
  for (int i = 0; i < 50; ++i) record(paused, uuid(i + 1));
  automation::automation_delivery::pending(automation());
  EXPECT_EQ(count("SELECT * FROM trigger_deliveries WHERE status='held'"), 50);
  // Makes the new intent younger than the whole backlog, so by age alone it would come last.
  advance(1);
  record(other, uuid(100));
  automation::automation_delivery::pending(automation());
  EXPECT_EQ(intent(uuid(100))["status"], "queued");
}

TEST_F(Tick, OnePassAttemptsTheFiftyOldestDueIntents) {
  // Held by the paused agent: each attempt is cheap and leaves its mark.
  sql("UPDATE sessions SET controls='{\"paused\": true}' WHERE id='s1'");
  auto id = create("signal");
  enable(id);
  for (int i = 0; i < 60; ++i) {
    hub().db([&](Connection& c) { automation::automation_delivery::record(automation(), c, trigger(id), uuid(i + 1)); });
    // A millisecond between the intents gives each its own age, which fixes which fifty are the
    // oldest.
    advance(0.001);
  }
  automation::automation_delivery::pending(automation());
  EXPECT_EQ(count("SELECT * FROM trigger_deliveries WHERE status='held'"), 50);
  // Numbers 50 and 51 are the two sides of the limit.
  EXPECT_EQ(intent(uuid(50))["status"], "held");
  EXPECT_EQ(intent(uuid(51))["status"], "pending");
  // The second pass reaches the ten that were left, so the fifty just held do not take up its
  // places.
  automation::automation_delivery::pending(automation());
  EXPECT_EQ(count("SELECT * FROM trigger_deliveries WHERE status='held'"), 60);
}

// After a restart no intent is left `dispatching`, and nothing is queued or sent again.
TEST_F(Tick, RestartSettlesInterruptedDeliveriesWithoutSendingAgain) {
  struct Case {
    const char* message;  // status of the saved message before the stop; "" for none
    const char* status;
    const char* detail;
  };
  // A message saved as delivered or queued proves that the queue took it, so the intent is settled
  // as queued. In the other cases the outcome is open or nothing was queued, and the owner has to
  // decide.
  const Case cases[] = {
      {"delivered", "queued", "Recovered saved queue receipt."},
      {"queued", "queued", "Recovered saved queue receipt."},
      {"sending", "needs_attention", "Interrupted delivery: inspect the queue before an explicit retry."},
      {"uncertain", "needs_attention", "Interrupted delivery: inspect the queue before an explicit retry."},
      {"cancelled", "needs_attention", "Interrupted delivery: inspect the queue before an explicit retry."},
      {"", "needs_attention", "Interrupted delivery: inspect the queue before an explicit retry."},
  };
  auto id = create("signal");
  enable(id);
  int n = 0;
  for (const auto& c : cases) {
    auto delivery = uuid(++n);
    hub().db([&](Connection& conn) { automation::automation_delivery::record(automation(), conn, trigger(id), delivery); });
    // Together with the one counted attempt this is the state a stop in the middle of a delivery
    // leaves behind.
    sql("UPDATE trigger_deliveries SET status='dispatching' WHERE id=?", {delivery});
    sql("UPDATE delivery_attempts SET attempts=1 WHERE id=?", {delivery});
    if (*c.message)
      sql("INSERT INTO messages VALUES(?,?,?,?,?,?)", {delivery, "s1", "text", "trigger:" + id, c.message, "t"});
  }
  // With no session open the pass cannot send even the message that is still queued, so the empty
  // link at the end is meaningful.
  sql("UPDATE sessions SET status='closed'");
  // Starting again over the same data plays the restart; this is where the interrupted intents are
  // settled.
  start();
  road().dispatch_pass();
  // Counting from the beginning again gives the same delivery IDs as in the first loop.
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto delivery = uuid(++n);
    EXPECT_EQ(intent(delivery)["status"], c.status);
    EXPECT_EQ(intent(delivery)["detail"], c.detail);
    // Recovery settles the intent without trying again, so the count stays at the one attempt made
    // before the stop.
    EXPECT_EQ(attempts(delivery)["attempts"], 1);
    EXPECT_EQ(count("SELECT * FROM messages WHERE id=?", {delivery}), *c.message ? 1 : 0);
  }
  EXPECT_EQ(count("SELECT * FROM delivery_events"), 0);
  EXPECT_TRUE(link_->sent.empty());
}

}  // namespace
}  // namespace quorvel::testing

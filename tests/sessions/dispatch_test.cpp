// The dispatch loop: admission order, the holds, delivery, and failures that stay local.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "hub_fixture.h"

namespace quorvel::testing {
namespace {

// The seeded goals and missions give the sources "goal:<id>" and "mission:<id>" something to refer
// to, in admitted states and in held ones. Tests set up sessions and messages, run a pass, then
// compare what reached the link with what the database and the vault kept.
class Dispatch : public Hub {
 protected:
  void SetUp() override {
    start();
    script(
        "INSERT INTO project_goals(id,status) VALUES('g-plan','planning'),('g-review','reviewing'),('g-run','running');"
        "INSERT INTO durable_missions(id,status) VALUES('m-run','running'),('m-paused','paused');");
  }
  // The ids come in the order in which the link got them. Sessions are served side by side, so a
  // test that expects several has to sort them first.
  std::vector<std::string> sent_ids() const {
    std::vector<std::string> ids;
    for (const auto& message : link_->sent) ids.push_back(message["id"]);
    return ids;
  }
  // A receipt is stored when a message is admitted or when it gets a new hold, so this number
  // shows how often a pass really did something.
  int reads() { return static_cast<int>(vault_rows("SELECT * FROM reads WHERE operation='message-delivery'").size()); }
  // The hold kept with a queued message; null when none is kept.
  Json hold_reason(const std::string& id) { return row("SELECT reason FROM message_holds WHERE id=?", {id})["reason"]; }
};

TEST_F(Dispatch, DeliveredMessageLeavesItsEventAndAWorkingSession) {
  add_session("s1");
  hub().enqueue("s1", "first", uuid(1));
  hub().enqueue("s1", "second", uuid(2));
  // Moving the clock on makes the session's update time differ from its creation time, so the
  // check below proves that the delivery set it.
  advance(5);
  road().dispatch_pass();
  EXPECT_EQ(sent_ids(), std::vector<std::string>{uuid(1)});
  EXPECT_EQ(link_->sent[0]["body"], "first");
  EXPECT_EQ(link_->sent[0]["session_id"], "s1");
  EXPECT_EQ(message_status(uuid(1)), "delivered");
  EXPECT_EQ(message_status(uuid(2)), "queued");
  auto session = session_row("s1");
  EXPECT_EQ(session["status"], "working");
  EXPECT_EQ(session["active_message"], uuid(1));
  EXPECT_EQ(session["updated"], hub().now());
  auto event = row("SELECT * FROM events WHERE kind='message'");
  EXPECT_EQ(platform::parse_json(event["body"].get<std::string>()),
            (Json{{"id", uuid(1)}, {"source", "user"}, {"text", "first"}}));
  // The session is still working on the first message, so a second pass sends nothing and leaves
  // no receipt for the one that waits.
  road().dispatch_pass();
  EXPECT_EQ(link_->sent.size(), 1u);
  EXPECT_EQ(reads(), 1);
}

TEST_F(Dispatch, QueueOrderFollowsPositionsAcrossSessions) {
  add_session("s1");
  add_session("s2", "idle", "writer");
  hub().enqueue("s1", "a", uuid(1));
  hub().enqueue("s2", "b", uuid(2));
  hub().enqueue("s1", "c", uuid(3));
  // Position 0 puts the third message ahead of the first. The order becomes c, a, b: s1 takes c, a
  // has to wait because its session is now busy, and s2 takes b.
  sql("UPDATE message_order SET position=0 WHERE id=?", {uuid(3)});
  road().dispatch_pass();
  // Deliveries to different sessions run side by side: the admissions, each with its
  // read receipt, come in queue order.
  std::vector<std::string> admitted;
  for (const auto& read : vault_rows("SELECT run_id FROM reads WHERE operation='message-delivery' ORDER BY rowid"))
    admitted.push_back(read["run_id"]);
  EXPECT_EQ(admitted, (std::vector<std::string>{"s1", "s2"}));
  auto sent = sent_ids();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{uuid(2), uuid(3)}));
}

// A delivery waits for its paste to show and a settle pause: one session's wait must
// not hold up the others'. Each send here waits until all three are under way.
TEST_F(Dispatch, DeliveriesToDifferentSessionsDoNotWaitForEachOther) {
  // The sends need three different sessions, as one session takes a single message at a time.
  for (int n = 1; n <= 3; ++n) {
    const auto sid = "s" + std::to_string(n);
    add_session(sid, "idle", "agent-" + sid);
    hub().enqueue(sid, "work for " + sid, uuid(n));
  }
  std::mutex mutex;
  std::condition_variable changed;
  int under_way = 0;
  std::atomic<int> met = 0;
  // The wait releases the mutex, so the other sends can get in and raise the counter. Were the
  // deliveries made one after another, the first two would time out after 30 seconds and just the
  // third would see three under way, leaving met at 1.
  link_->on_send = [&](const Json&) {
    std::unique_lock guard(mutex);
    ++under_way;
    changed.notify_all();
    if (changed.wait_for(guard, std::chrono::seconds(30), [&] { return under_way == 3; })) ++met;
  };
  road().dispatch_pass();
  // The locals above are captured by reference and read here, so the pass must not return before
  // its sends have ended.
  EXPECT_EQ(met, 3);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(message_status(uuid(n)), "delivered");
}

struct HoldCase {
  std::string name;
  std::string source;
  std::string controls;
  int turns;
  bool delivered;
};

// GoogleTest ties a parameter type to a fixture class, which is why the two tables of cases each
// have a class of their own.
class Holds : public Dispatch, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(Holds, AdmitOrHold) {
  const auto& c = GetParam();
  add_session("s1", "idle", "coder", c.controls);
  // There is one session, so the update needs no condition.
  sql("UPDATE sessions SET turns=?", {c.turns});
  hub().enqueue("s1", "work", uuid(1), c.source);
  road().dispatch_pass();
  EXPECT_EQ(message_status(uuid(1)), c.delivered ? "delivered" : "queued");
  EXPECT_EQ(session_row("s1")["status"], c.delivered ? "working" : "idle");
}

// The limit lies at 50 turns: 49 still admits and 50 holds even the owner. A pause of automatic
// delivery spares the owner and holds triggers and agents. Goal messages pass while the goal is
// planning or reviewing, mission messages while the mission runs, and an id that matches no goal
// or mission is held.
INSTANTIATE_TEST_SUITE_P(
    Admission, Holds,
    ::testing::Values(HoldCase{"user", "user", "{}", 0, true},
                      HoldCase{"halted", "user", R"({"halted": true})", 0, false},
                      HoldCase{"pausedAutoDeliveryKeepsOwner", "user", R"({"autoDeliveryPaused": true})", 0, true},
                      HoldCase{"pausedAutoDeliveryHoldsTrigger", "trigger:t1", R"({"autoDeliveryPaused": true})", 0, false},
                      HoldCase{"pausedAutoDeliveryHoldsAgent", "chief", R"({"autoDeliveryPaused": true})", 0, false},
                      HoldCase{"turnBudgetHoldsOwnerToo", "user", "{}", 50, false},
                      HoldCase{"belowTurnBudget", "trigger:t1", "{}", 49, true},
                      HoldCase{"goalPlanning", "goal:g-plan", "{}", 0, true},
                      HoldCase{"goalReviewing", "goal:g-review", "{}", 0, true},
                      HoldCase{"goalRunning", "goal:g-run", "{}", 0, false},
                      HoldCase{"goalMissing", "goal:nope", "{}", 0, false},
                      HoldCase{"missionRunning", "mission:m-run", "{}", 0, true},
                      HoldCase{"missionPaused", "mission:m-paused", "{}", 0, false},
                      HoldCase{"missionMissing", "mission:nope", "{}", 0, false}),
    [](const auto& info) { return info.param.name; });

struct OrderCase {
  std::string name;
  std::string source;
  std::string controls;
  int turns;
  bool closing;
  std::string reason;
};

class HoldOrder : public Dispatch, public ::testing::WithParamInterface<OrderCase> {};

// Where two holds apply, the earlier check decides, and its reason is the one kept.
TEST_P(HoldOrder, TheEarlierHoldWins) {
  const auto& c = GetParam();
  // A collecting run holds the project's other messages, whatever their source.
  if (c.closing) sql("INSERT INTO closing_runs(id,project,status) VALUES('c1',?,'collecting')", {project_.string()});
  add_session("s1", "idle", "coder", c.controls);
  sql("UPDATE sessions SET turns=?", {c.turns});
  hub().enqueue("s1", "work", uuid(1), c.source);
  road().dispatch_pass();
  EXPECT_EQ(message_status(uuid(1)), "queued");
  EXPECT_EQ(hold_reason(uuid(1)), c.reason);
}

// Read together, the cases give the order of the checks: a closing run comes before the turn limit
// and the mission, a pause before the turn limit and the goal, and the turn limit, kept as
// "autonomy", before both goal and mission. Swapping two checks would store a different reason.
INSTANTIATE_TEST_SUITE_P(
    Admission, HoldOrder,
    ::testing::Values(
        OrderCase{"closingBeforeTurnLimit", "user", "{}", 50, true, "closing"},
        OrderCase{"closingBeforeMission", "mission:m-paused", "{}", 0, true, "closing"},
        OrderCase{"pausedBeforeTurnLimit", "trigger:t1", R"({"autoDeliveryPaused": true})", 50, false,
                  "autoDeliveryPaused"},
        OrderCase{"pausedBeforeGoal", "goal:g-run", R"({"autoDeliveryPaused": true})", 0, false, "autoDeliveryPaused"},
        OrderCase{"turnLimitBeforeGoal", "goal:g-run", "{}", 50, false, "autonomy"},
        OrderCase{"turnLimitBeforeMission", "mission:m-paused", "{}", 50, false, "autonomy"}),
    [](const auto& info) { return info.param.name; });

// The snapshot is read once per pass; what changes while an earlier delivery runs is
// seen at admission.
TEST_F(Dispatch, ASessionChangedAfterSelectionGetsNothing) {
  add_session("s1");
  add_session("s2", "idle", "writer");
  add_session("s3", "idle", "tester");
  add_session("s4", "idle", "designer");
  // The first message must be claimed first, since its change to "sending" is what alters the
  // other three. At selection time they still looked deliverable.
  hub().enqueue("s1", "first", uuid(1));
  hub().enqueue("s2", "paused and halted", uuid(2), "trigger:t1");
  hub().enqueue("s3", "busy and halted", uuid(3));
  hub().enqueue("s4", "withdrawn", uuid(4));
  // The changes come with the first claim, after the pass selected every candidate.
  script("CREATE TRIGGER change_the_others AFTER UPDATE OF status ON messages WHEN NEW.id='" + uuid(1) +
         "' AND NEW.status='sending' BEGIN "
         "UPDATE sessions SET controls='{\"halted\": true, \"autoDeliveryPaused\": true}' WHERE id='s2'; "
         "UPDATE sessions SET status='starting',controls='{\"halted\": true}' WHERE id='s3'; "
         "UPDATE messages SET status='cancelled' WHERE id='" + uuid(4) + "'; END");
  road().dispatch_pass();
  EXPECT_EQ(sent_ids(), std::vector<std::string>{uuid(1)});
  EXPECT_EQ(message_status(uuid(2)), "queued");
  // This session is now halted and paused, and the message comes from a trigger, so both holds
  // apply. The reason kept shows that halted is checked first.
  EXPECT_EQ(hold_reason(uuid(2)), "halted");
  EXPECT_EQ(session_row("s2")["status"], "idle");
  EXPECT_EQ(message_status(uuid(3)), "queued");
  // A session that is no longer idle is held for its status before its controls are looked at.
  EXPECT_EQ(hold_reason(uuid(3)), "status");
  EXPECT_EQ(message_status(uuid(4)), "cancelled");
  // A message cancelled in the meantime is not held but dropped, and its session must not be left
  // marked as working on it.
  EXPECT_TRUE(hold_reason(uuid(4)).is_null());
  EXPECT_EQ(session_row("s4")["status"], "idle");
  EXPECT_TRUE(session_row("s4")["active_message"].is_null());
}

TEST_F(Dispatch, HeldMessageDoesNotBlockTheNextOneOfItsSession) {
  add_session("s1");
  // The held message is the older one, so the pass has to go past it to find work for the same
  // session.
  hub().enqueue("s1", "step", uuid(1), "mission:m-paused");
  hub().enqueue("s1", "owner", uuid(2));
  road().dispatch_pass();
  EXPECT_EQ(sent_ids(), std::vector<std::string>{uuid(2)});
  EXPECT_EQ(message_status(uuid(1)), "queued");
}

TEST_F(Dispatch, ClosingRunAdmitsOnlyItsOwnRequestsAsOwnerWork) {
  add_session("s1", "idle", "coder", R"({"autoDeliveryPaused": true})");
  add_session("s2");
  sql("INSERT INTO closing_runs(id,project,status) VALUES('c1',?,'collecting')", {project_.string()});
  // The member row names the message as the run's own request. That lets it through both the
  // closing hold and the pause, although its source is a trigger. The owner's message in s2 is not
  // part of the run and waits.
  sql("INSERT INTO closing_members(closing_id,session_id,request_id,phase) VALUES('c1','s1',?,'queued')", {uuid(1)});
  hub().enqueue("s1", "report", uuid(1), "trigger:closing");
  hub().enqueue("s2", "owner work", uuid(2));
  road().dispatch_pass();
  EXPECT_EQ(sent_ids(), std::vector<std::string>{uuid(1)});
  EXPECT_EQ(message_status(uuid(2)), "queued");
}

TEST_F(Dispatch, StructuredMessageRunsItsRequestOrIsCancelledWithIt) {
  add_session("s1");
  add_session("s2", "idle", "writer");
  // Each request shares its id with its message. The queued one changes to running along with the
  // delivery, while the cancelled one takes its message with it and leaves the session idle.
  sql("INSERT INTO structured_requests(id,status,updated) VALUES(?,'queued','t'),(?,'cancelled','t')", {uuid(1), uuid(2)});
  hub().enqueue("s1", "typed", uuid(1), "structured:" + uuid(1));
  hub().enqueue("s2", "typed", uuid(2), "structured:" + uuid(2));
  road().dispatch_pass();
  EXPECT_EQ(sent_ids(), std::vector<std::string>{uuid(1)});
  EXPECT_EQ(row("SELECT status FROM structured_requests WHERE id=?", {uuid(1)})["status"], "running");
  EXPECT_EQ(message_status(uuid(2)), "cancelled");
  EXPECT_EQ(session_row("s2")["status"], "idle");
}

TEST_F(Dispatch, FailedDeliveryIsUncertainAndTheOtherSessionsStillGetTheirs) {
  add_session("s1");
  add_session("s2", "idle", "writer");
  add_session("s3", "working", "tester");
  // This row stands for a delivery that is already under way and not part of this pass. The
  // failure in s1 must not turn it into an uncertain one.
  sql("INSERT INTO messages VALUES(?,'s3','earlier','user','sending','t')", {uuid(9)});
  hub().enqueue("s1", "will fail", uuid(1));
  hub().enqueue("s2", "will pass", uuid(2));
  link_->on_send = [](const Json& message) {
    if (message["session_id"] == "s1") throw Unavailable("The terminal did not confirm the pasted prompt.");
  };
  road().dispatch_pass();
  // After a failed send nobody knows whether the text reached the agent. The message becomes
  // uncertain and its session stays working, so the second pass does not send it again. The link's
  // list counts the failed attempt too, hence two.
  EXPECT_EQ(message_status(uuid(1)), "uncertain");
  EXPECT_EQ(session_row("s1")["status"], "working");
  EXPECT_EQ(message_status(uuid(2)), "delivered");
  EXPECT_EQ(message_status(uuid(9)), "sending");
  road().dispatch_pass();
  EXPECT_EQ(link_->sent.size(), 2u);
}

TEST_F(Dispatch, SentMessageStaysDeliveredWhenItsEventCannotBeStored) {
  add_session("s1");
  hub().enqueue("s1", "sent", uuid(1));
  // Taking the table away makes the event fail after the send has succeeded. The message must
  // still count as delivered, because the agent already has it.
  script("ALTER TABLE events RENAME TO events_gone");
  road().dispatch_pass();
  EXPECT_EQ(link_->sent.size(), 1u);
  EXPECT_EQ(message_status(uuid(1)), "delivered");
  EXPECT_EQ(session_row("s1")["updated"], hub().now());
}

TEST_F(Dispatch, SessionWithAMissingProjectDoesNotBlockDelivery) {
  add_session("s1");
  add_session("s2", "idle", "writer");
  hub().enqueue("s1", "stuck", uuid(1));
  hub().enqueue("s2", "moves", uuid(2));
  // The project is changed after the messages were queued, so the problem first shows during the
  // pass. It must cost s1 its delivery and not s2.
  sql("UPDATE sessions SET project=? WHERE id='s1'", {(root_ / "gone").string()});
  road().dispatch_pass();
  EXPECT_EQ(message_status(uuid(1)), "queued");
  EXPECT_EQ(message_status(uuid(2)), "delivered");
}

TEST_F(Dispatch, HeldMessageGetsOneReceiptPerHoldNotPerPass) {
  add_session("s1", "idle", "coder", R"({"autoDeliveryPaused": true})");
  hub().enqueue("s1", "step", uuid(1), "mission:m-paused");
  // Both the pause and the paused mission apply here, and the pause is kept as the reason. Three
  // passes over that same hold leave one receipt.
  for (int pass = 0; pass < 3; ++pass) road().dispatch_pass();
  EXPECT_EQ(reads(), 1);
  // Lifting the pause uncovers the mission hold. That is a new reason and so a second receipt; the
  // delivery itself brings the third and clears the hold.
  sql("UPDATE sessions SET controls='{}'");
  for (int pass = 0; pass < 3; ++pass) road().dispatch_pass();
  EXPECT_EQ(reads(), 2);
  sql("UPDATE durable_missions SET status='running' WHERE id='m-paused'");
  road().dispatch_pass();
  EXPECT_EQ(reads(), 3);
  EXPECT_EQ(message_status(uuid(1)), "delivered");
  EXPECT_TRUE(hold_reason(uuid(1)).is_null());
}

// The hold is kept with the message, so neither a turn of its session (when it is not
// examined at all) nor a restart brings a second receipt for the same hold.
TEST_F(Dispatch, AHeldMessageKeepsItsHoldAcrossTurnsAndRestarts) {
  add_session("s1");
  hub().enqueue("s1", "step", uuid(1), "mission:m-paused");
  hub().enqueue("s1", "owner", uuid(2));
  road().dispatch_pass();
  EXPECT_EQ(reads(), 2) << "one for the held message, one for the delivered one";
  // The owner's message keeps the session working, so this pass does not look at the held one. The
  // update that follows ends the turn, and the next pass finds the hold unchanged.
  road().dispatch_pass();
  sql("UPDATE sessions SET status='idle',active_message=NULL");
  road().dispatch_pass();
  EXPECT_EQ(reads(), 2);
  // Starting again on the same data plays a restart. A hold remembered just in memory would be
  // lost here and bring a third receipt.
  start();
  sql("UPDATE sessions SET status='idle'");
  road().dispatch_pass();
  EXPECT_EQ(reads(), 2);
  EXPECT_EQ(message_status(uuid(1)), "queued");
  EXPECT_EQ(hold_reason(uuid(1)), "mission");
  // No pass runs between this update and the check, so the database itself must drop the hold when
  // the status changes.
  sql("UPDATE messages SET status='cancelled' WHERE id=?", {uuid(1)});
  EXPECT_TRUE(hold_reason(uuid(1)).is_null()) << "a hold lives only as long as its message is queued";
}

// Counts the database connections opened anywhere in the process while it lives.
class OpenedConnections {
 public:
  OpenedConnections() {
    // The counter is reset before registering, so connections opened for an earlier instance do
    // not count.
    count = 0;
    // SQLite runs an automatic extension for each connection that is opened. Its interface takes a
    // function without parameters, hence the cast.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&opened));
  }
  // The registration holds for the whole process and would go on counting in later tests if it
  // were not cancelled.
  ~OpenedConnections() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&opened)); }
  // The callback gets no pointer to an object, so the count has to be static. It is atomic because
  // connections may be opened on several threads.
  static inline std::atomic<int> count{0};

 private:
  static int opened(sqlite3*, const char**, const void*) {
    ++count;
    // Any other result would make opening the connection fail.
    return SQLITE_OK;
  }
};

TEST_F(Dispatch, APassOverHeldMessagesOpensNoConnection) {
  for (int n = 0; n < 20; ++n) {
    add_session("s" + std::to_string(n), "idle", "coder", R"({"autoDeliveryPaused": true})");
    // The source is another agent, so the pause holds each of the twenty messages.
    hub().enqueue("s" + std::to_string(n), "step", uuid(n), "chief");
  }
  road().dispatch_pass();  // stores the receipt of each hold
  // The counter starts after the first pass, because storing the new receipts may well open
  // connections. In the second pass the holds are unchanged and there is nothing to store, so the
  // count has to stay at zero.
  OpenedConnections opened;
  road().dispatch_pass();
  EXPECT_EQ(OpenedConnections::count, 0);
  EXPECT_EQ(message_status(uuid(7)), "queued");
  EXPECT_EQ(reads(), 20);
}

}  // namespace
}  // namespace quorvel::testing

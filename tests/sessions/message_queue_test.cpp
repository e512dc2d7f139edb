// The message queue: idempotency, refusals, the per-session cap, order and the journal.
#include <cstdlib>

#include "hub_fixture.h"
#include "support/refusal.h"
#include "platform/uuid.h"

namespace quorvel::testing {
namespace {

using MessageQueue = Hub;

// The id goes in with upper-case letters and comes back in lower case, so the later spellings, one
// in braces and one without dashes, lead to the same stored message. Session and text stay
// identical throughout, because reusing an id with different input is refused instead of being
// reported as a duplicate.
TEST_F(MessageQueue, RepeatedCommandIsADuplicateInAnyUuidForm) {
  add_session("s1");
  auto first = hub().enqueue("s1", "Build the page", "0A1B2C3D-0000-4000-8000-00000000000A");
  EXPECT_EQ(first, (Json{{"id", "0a1b2c3d-0000-4000-8000-00000000000a"}, {"duplicate", false}}));
  for (const char* form : {"{0a1b2c3d-0000-4000-8000-00000000000a}", "0a1b2c3d00004000800000000000000a"})
    EXPECT_EQ(hub().enqueue("s1", "Build the page", form),
              (Json{{"id", "0a1b2c3d-0000-4000-8000-00000000000a"}, {"duplicate", true}}));
  // Counting both tables shows that the two repeats added neither a second message nor a second
  // place in the order.
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM messages")["n"], 1);
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM message_order")["n"], 1);
  auto message = row("SELECT * FROM messages");
  EXPECT_EQ(message["status"], "queued");
  EXPECT_EQ(message["source"], "user");
  auto records = vault_rows("SELECT * FROM records WHERE kind='conversation'");
  // ASSERT stops the test here if the record is missing; with EXPECT the lines below would index
  // into an empty list.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["id"], "message:0a1b2c3d-0000-4000-8000-00000000000a");
  EXPECT_EQ(records[0]["agent"], "user");
  EXPECT_EQ(records[0]["title"], "Queued message for coder");
  EXPECT_EQ(records[0]["body"], "Build the page");
  EXPECT_EQ(records[0]["run_id"], "s1");
  EXPECT_EQ(records[0]["scope"], "agent");
  EXPECT_EQ(records[0]["scope_key"], "coder");
}

TEST_F(MessageQueue, RefusalsInTheirOrder) {
  add_session("s1");
  add_session("s2", "closed");
  // This accepted message occupies uuid(1), which the last two cases reuse with a changed session
  // or text.
  hub().enqueue("s1", "hello", uuid(1));
  struct Case {
    std::string sid;
    // Json instead of a string lets a case send the number 42 as text.
    Json text;
    std::string command;
    std::string message;
  };
  // Several cases break more than one rule, and the expected sentence shows which check comes
  // first. An unknown session wins over blank text and a bad id, and blank text wins over a bad
  // id. In the last case "hello " differs from the stored "hello" only by a trailing blank, so the
  // comparison is on the exact text.
  std::vector<Case> cases = {
      {"ghost", "", "nonsense", "This agent session belongs to a different project or is unavailable."},
      {"s1", "  \n\t ", "nonsense", "Enter a message up to 10,000 characters."},
      {"s1", std::string(10'001, 'x'), uuid(2), "Enter a message up to 10,000 characters."},
      {"s1", 42, uuid(2), "Enter a message up to 10,000 characters."},
      {"s1", "hello", "nonsense", platform::uuid::malformed},
      {"s2", "hello", uuid(1), "This message ID was used for different input."},
      {"s1", "hello ", uuid(1), "This message ID was used for different input."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { hub().enqueue(c.sid, c.text, c.command); }), c.message) << c.sid << " " << c.command;
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM messages")["n"], 1);
}

// The limit is measured without the surrounding blanks, but storage keeps them: 2 spaces, 10,000
// letters and a newline make 10,003 characters, accepted and stored whole.
TEST_F(MessageQueue, BlanksAroundTheLimitAreKeptAndTheOptInRaisesIt) {
  add_session("s1");
  auto text = "  " + std::string(10'000, 'x') + "\n";
  hub().enqueue("s1", text, uuid(1));
  EXPECT_EQ(row("SELECT body FROM messages")["body"], text);
  ::setenv("TAMSORIC_REPOSITORY_SOURCE", "1", 1);
  // The same hub accepts 10,001 characters as soon as the variable is set, so the limit must be
  // read at each call and not cached at construction.
  EXPECT_NO_THROW(hub().enqueue("s1", std::string(10'001, 'x'), uuid(2)));
  EXPECT_EQ(refusal([&] { hub().enqueue("s1", std::string(1'000'001, 'x'), uuid(3)); }),
            "Enter a message up to 1,000,000 characters.");
  ::unsetenv("TAMSORIC_REPOSITORY_SOURCE");
}

TEST_F(MessageQueue, AHundredWaitingMessagesFillTheQueue) {
  add_session("s1", "closed");
  add_session("s2");
  // One row for each status that must not count towards the cap.
  for (int n = 0; n < 3; ++n)
    sql("INSERT INTO messages VALUES(?,?,?,?,?,?)",
        {uuid(900 + n), "s1", "old", "user", std::vector<std::string>{"delivered", "cancelled", "uncertain"}[n], "t"});
  // A message being sent still counts, so this row takes one of the 100 places.
  sql("INSERT INTO messages VALUES(?,?,?,?,?,?)", {uuid(999), "s1", "x", "user", "sending", "t"});
  // n runs from 1 to 98, which with the sending row makes 99 waiting; "work 99" is then the
  // hundredth and the next new message is refused.
  for (int n = 1; n < 99; ++n) hub().enqueue("s1", "work " + std::to_string(n), uuid(n));
  EXPECT_EQ(hub().enqueue("s1", "work 99", uuid(99))["duplicate"], false);
  EXPECT_EQ(refusal([&] { hub().enqueue("s1", "one more", uuid(100)); }),
            "This agent has 100 queued messages. Review or cancel queued work before adding more.");
  // A repeat is recognised before the cap is applied, so a retry still gets its answer from a full
  // queue.
  EXPECT_EQ(hub().enqueue("s1", "work 5", uuid(5))["duplicate"], true);
  EXPECT_EQ(hub().enqueue("s2", "other session", uuid(101))["duplicate"], false);
}

TEST_F(MessageQueue, PositionsFollowTheLargestStoredOne) {
  add_session("s1");
  add_session("s2");
  hub().enqueue("s1", "first", uuid(1));
  EXPECT_EQ(row("SELECT position FROM message_order WHERE id=?", {uuid(1)})["position"], 1);
  // Moving the stored position to 40 tells "largest plus one" apart from a row count: the next
  // message gets 41, not 2. It belongs to another session, so positions are shared across
  // sessions.
  sql("UPDATE message_order SET position=40 WHERE id=?", {uuid(1)});
  hub().enqueue("s2", "second", uuid(2), "mission:m1");
  EXPECT_EQ(row("SELECT position FROM message_order WHERE id=?", {uuid(2)})["position"], 41);
  EXPECT_EQ(row("SELECT source FROM messages WHERE id=?", {uuid(2)})["source"], "mission:m1");
}

}  // namespace
}  // namespace quorvel::testing

// The mission store: tables, the restart rule, events and the shared lookups.
#include "work/mission_fixture.h"

namespace quorvel::testing {
namespace {

// The tests write rows straight into the tables and then look at what the engine makes of them, so
// a mission can be put in a state without walking it there. A second start() on the same database
// plays the restart. The other tests call event(), get() and get_result() on rows seeded just
// before.
class MissionStore : public Missions {
 protected:
  // The texts 'kept' and 't-updated' are markers: a test that finds them again knows the engine
  // left that column alone.
  void seed(const std::string& id, const std::string& status) {
    sql("INSERT INTO durable_missions VALUES(?,?,'{}',?,'{}','kept','t0','t-updated')", {id, project(), status});
  }
};

TEST_F(MissionStore, ConstructionCreatesEveryTableOfTheEngineAndItsNeighbours) {
  // sqlite_master has one row for each table, so a table that was not created gives a null row and
  // its name is printed.
  for (const char* table : {"durable_missions", "mission_commands", "mission_revisions", "mission_events",
                            "mission_forks", "mission_artifact_receipts", "mission_artifact_bytes",
                            "mission_reconciliations", "mission_alternatives"})
    EXPECT_FALSE(row("SELECT name FROM sqlite_master WHERE type='table' AND name=?", {table}).is_null()) << table;
}

TEST_F(MissionStore, ARestartPausesRunningAndRevisingMissionsOnly) {
  const char* statuses[] = {"running", "revising", "draft", "paused", "needs_attention", "awaiting_review", "blocked",
                            "cancelled"};
  // Each id is made from its status, such as "m-running", so the checks below can find a row by
  // the status it began with.
  for (const char* s : statuses) seed(std::string("m-") + s, s);
  sql("INSERT INTO mission_commands VALUES('c1','m-running','step-a','s1','queued',NULL,'t0','t0')");
  sql("INSERT INTO mission_alternatives(id,mission_id,status) VALUES('alt-run','m-blocked','running'),"
      "('alt-done','m-blocked','completed')");
  // The rows must be in place before this call, because the restart rule works on what it finds
  // saved when the engine starts.
  start();
  EXPECT_EQ(mission("m-running")["status"], "paused");
  EXPECT_EQ(mission("m-running")["detail"], "Service restarted. Inspect saved deliveries and resume deliberately.");
  // The pause changes status and detail but leaves the time of the last update as it was.
  EXPECT_EQ(mission("m-running")["updated"], "t-updated");
  EXPECT_EQ(mission("m-revising")["status"], "paused");
  EXPECT_EQ(mission("m-revising")["detail"], "Revision supervision paused after service restart.");
  // A mission that was already paused is in this list too: the restart doesn't replace its earlier
  // detail with the restart sentence.
  for (const char* s : {"draft", "paused", "needs_attention", "awaiting_review", "blocked", "cancelled"}) {
    EXPECT_EQ(mission(std::string("m-") + s)["status"], s);
    EXPECT_EQ(mission(std::string("m-") + s)["detail"], "kept");
  }
  // Pausing the mission doesn't touch its commands; the queued delivery stays for the owner to
  // inspect before resuming.
  EXPECT_EQ(row("SELECT status FROM mission_commands WHERE message_id='c1'")["status"], "queued");
  EXPECT_EQ(row("SELECT status FROM mission_alternatives WHERE id='alt-run'")["status"], "interrupted");
  EXPECT_EQ(row("SELECT status FROM mission_alternatives WHERE id='alt-done'")["status"], "completed");
}

TEST_F(MissionStore, EventsAreCanonicalAndKeptForUnknownMissionsToo) {
  engine().event("no-such-mission", "note", {{"z", 1}, {"a", "caf\xC3\xA9"}});
  auto stored = row("SELECT * FROM mission_events WHERE mission_id='no-such-mission'");
  EXPECT_EQ(stored["kind"], "note");
  // The keys went in as z, a and are stored as a, z, without blanks and with the accented letter
  // as plain UTF-8 instead of an escape.
  EXPECT_EQ(stored["body"], "{\"a\":\"caf\xC3\xA9\",\"z\":1}");
}

TEST_F(MissionStore, GetRefusesMissingAndForeignMissionsAlike) {
  seed("m-1", "draft");
  EXPECT_EQ(engine().get(project(), "m-1")["status"], "draft");
  // Both refusals use the same words, so a caller can't learn from them whether an id exists in
  // another project.
  const std::string sentence = "This mission belongs to a different project or is unavailable.";
  EXPECT_EQ(refusal([&] { engine().get("/elsewhere", "m-1"); }), sentence);
  EXPECT_EQ(refusal([&] { engine().get(project(), "m-2"); }), sentence);
}

TEST_F(MissionStore, GetResultNamesTheReceiptOnlyOnceConfirmed) {
  seed("m-1", "running");
  EXPECT_TRUE(engine().get_result("m-1", "step-a").is_null()) << "never dispatched";
  sql("INSERT INTO mission_commands VALUES('c1','m-1','step-a','s1','queued',NULL,'t0','t0')");
  EXPECT_TRUE(engine().get_result("m-1", "step-a").is_null()) << "no saved result";
  sql("UPDATE mission_commands SET result='{\"outcome\":\"failed\"}' WHERE message_id='c1'");
  // The third value is the confirmed flag. With 0 the result is returned without
  // artifactReceiptMessageId; the update to 1 below makes the key appear.
  sql("INSERT INTO mission_artifact_receipts VALUES('c1','[]',0)");
  auto saved = engine().get_result("m-1", "step-a");
  EXPECT_EQ(platform::json_text(saved), "{\"result\": {\"outcome\": \"failed\"}, \"sessionId\": \"s1\"}");
  sql("UPDATE mission_artifact_receipts SET confirmed=1");
  EXPECT_EQ(engine().get_result("m-1", "step-a")["artifactReceiptMessageId"], "c1");
}

}  // namespace
}  // namespace quorvel::testing

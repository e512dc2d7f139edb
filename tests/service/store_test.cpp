/*
 * Tests the store of runs and their events against real SQLite files, from schema upgrade to
 * snapshot. A run is created, moved through statuses with `update` and finally acknowledged with
 * `review`; creation and updates also add events, which several tests count. Only one run may be
 * active at a time, so tests that need several runs move each to a finished status before creating
 * the next. Helper methods read the tables directly through `store.db` to check what was really
 * stored.
 */
#include "service/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "platform/errors.h"

namespace quorvel::service {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test processes running at the same time out of each other's folders.
    folder = fs::temp_directory_path() / ("store-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  // The result is used without a check for a missing row, so `rid` must belong to an existing run.
  std::string status(const Store& store, const std::string& rid) {
    return store.db([&](sqlite::Connection& c) { return c.query_one("SELECT status FROM runs WHERE id = ?", {rid})->text("status"); });
  }
  // Goes through the public `update`, so each call also adds an event, which matters to tests that
  // count them.
  void set_status(const Store& store, const std::string& rid, const std::string& value) {
    store.update(rid, value, "Working", "Idle", "test.step", "coding", "Step.");
  }
  int events(const Store& store) {
    return store.db([&](sqlite::Connection& c) { return static_cast<int>(c.query_one("SELECT COUNT(*) AS n FROM events")->integer("n")); });
  }

  fs::path folder;
};

TEST_F(StoreTest, NewDatabaseHasKindAndPromptLast) {
  // The "nested" folder doesn't exist yet, so the store has to create it before it opens the
  // database.
  Store store(folder / "nested" / "quorvel.sqlite3");
  auto columns = store.db([](sqlite::Connection& c) { return c.columns("runs"); });
  ASSERT_EQ(columns.size(), 12u);
  // The order matches an upgraded database: the old table in the next test has ten columns, and
  // SQLite appends added ones at the end, at positions 10 and 11.
  EXPECT_EQ(columns[10], "kind");
  EXPECT_EQ(columns[11], "prompt");
}

TEST_F(StoreTest, OldDatabaseGainsColumnsWithDefaults) {
  {
    // The inner block closes this connection before the store opens the same file.
    sqlite::Connection c(folder / "old.sqlite3");
    c.script(
        "CREATE TABLE runs (id TEXT PRIMARY KEY, command_id TEXT UNIQUE, title TEXT, status TEXT, created TEXT, "
        "updated TEXT, outcome TEXT, coding TEXT, testing TEXT, reviewed INTEGER DEFAULT 0);"
        "INSERT INTO runs (id, status) VALUES ('r1', 'failed');");
  }
  Store store(folder / "old.sqlite3");
  auto row = store.db([](sqlite::Connection& c) { return *c.query_one("SELECT kind, prompt FROM runs WHERE id = 'r1'"); });
  EXPECT_EQ(row.text("kind"), "check");
  EXPECT_EQ(row.text("prompt"), "");
}

TEST_F(StoreTest, RepeatedCommandReturnsFirstRunEvenWhileActive) {
  Store store(folder / "q.sqlite3");
  auto [first, created] = store.create("c1", "Title", "Prompt", "project");
  EXPECT_TRUE(created);
  // The command id is looked up before the rule of one active run applies. A repeated request
  // therefore gets the first run back instead of a refusal, and neither its new title nor a second
  // event is recorded.
  auto [again, created_again] = store.create("c1", "Other");
  EXPECT_EQ(again, first);
  EXPECT_FALSE(created_again);
  EXPECT_EQ(events(store), 1);
}

TEST_F(StoreTest, SecondActiveRunIsRefusedForEveryActiveStatus) {
  for (const char* active : {"queued", "preparing", "testing", "applying", "rolling_back"}) {
    // Each status gets its own database, so the runs left by one round can't block the next.
    Store store(folder / (std::string(active) + ".sqlite3"));
    auto [rid, created] = store.create("c1");
    set_status(store, rid, active);
    try {
      store.create("c2");
      ADD_FAILURE() << active;
    } catch (const UserError& error) {
      EXPECT_STREQ(error.what(), "An office task is already running. Wait for it to finish.");
    }
    // A run waiting for review is no longer active, so the same request now succeeds.
    set_status(store, rid, "awaiting_review");
    EXPECT_TRUE(store.create("c2").second) << active;
  }
}

TEST_F(StoreTest, CreationEventSaysWhichKind) {
  Store store(folder / "q.sqlite3");
  auto [coding, a] = store.create("c1", "T", "", "coding");
  // Without this the first run would still be active and the second creation would be refused.
  set_status(store, coding, "failed");
  store.create("c2", "T", "", "project");
  auto summaries = store.db([](sqlite::Connection& c) {
    std::vector<std::string> result;
    for (auto& row : c.query("SELECT summary FROM events WHERE type = 'task.created' ORDER BY sequence"))
      result.push_back(row.text("summary"));
    return result;
  });
  EXPECT_EQ(summaries, (std::vector<std::string>{"Coding task accepted.", "Project check accepted."}));
}

// In SQL, NULL never equals NULL, so two runs without a command id are separate runs and not a
// repeat.
TEST_F(StoreTest, NullCommandNeverMatches) {
  Store store(folder / "q.sqlite3");
  auto [first, a] = store.create(std::nullopt);
  set_status(store, first, "failed");
  auto [second, created] = store.create(std::nullopt);
  EXPECT_TRUE(created);
  EXPECT_NE(first, second);
}

TEST_F(StoreTest, UpdateKeepsOutcomeUnlessGiven) {
  Store store(folder / "q.sqlite3");
  auto [rid, c] = store.create("c1");
  store.update(rid, "testing", "Busy", "Busy", "t", "coding", "s", "passed");
  store.update(rid, "awaiting_review", "Done", "Idle", "t", "coding", "s");
  auto outcome = store.db([&](sqlite::Connection& c) { return c.query_one("SELECT outcome FROM runs WHERE id = ?", {rid})->text("outcome"); });
  EXPECT_EQ(outcome, "passed");
  store.update("no-such-run", "failed", "x", "y", "t", "coding", "s");
  // One event from the creation and three from the updates. The update for the unknown run changes
  // no row in `runs` but still adds its event.
  EXPECT_EQ(events(store), 4);
}

TEST_F(StoreTest, ReviewRules) {
  Store store(folder / "q.sqlite3");
  EXPECT_THROW(store.review("missing"), NotFound);
  auto [rid, c] = store.create("c1");
  try {
    store.review(rid);
    ADD_FAILURE();
  } catch (const UserError& error) {
    EXPECT_STREQ(error.what(), "Wait for the check to finish before acknowledging its result.");
  }
  store.update(rid, "awaiting_review", "Done", "Idle", "t", "coding", "s", "passed");
  store.review(rid);
  // Taken after the first acknowledgement, so that the event count shows whether the second one
  // wrote anything.
  auto before = events(store);
  store.review(rid);  // a second acknowledgement is a quiet no-op
  EXPECT_EQ(events(store), before);
  auto row = store.db([&](sqlite::Connection& c) { return *c.query_one("SELECT * FROM runs WHERE id = ?", {rid}); });
  EXPECT_EQ(row.integer("reviewed"), 1);
  EXPECT_EQ(row.text("coding"), "Idle");
  // Acknowledging sets the `reviewed` flag and leaves the status alone.
  EXPECT_EQ(row.text("status"), "awaiting_review");
}

TEST_F(StoreTest, RecoverInterruptsOnlyEarlyStatuses) {
  Store store(folder / "q.sqlite3");
  std::map<std::string, std::string> expected = {{"queued", "interrupted"},   {"preparing", "interrupted"},
                                                 {"testing", "interrupted"},  {"applying", "applying"},
                                                 {"rolling_back", "rolling_back"}, {"failed", "failed"}};
  std::map<std::string, std::string> ids;
  int n = 0;
  for (const auto& [from, to] : expected) {
    auto [rid, c] = store.create("c" + std::to_string(n++));
    set_status(store, rid, from);
    ids[from] = rid;
    set_status(store, rid, "failed");  // lets the next run be created
  }
  // `update` doesn't enforce the rule of one active run, only `create` does. That makes it
  // possible to have a run in each status at once before `recover` looks at them.
  for (const auto& [from, rid] : ids) set_status(store, rid, from);
  store.recover();
  // Runs caught while applying or rolling back keep their status, as does a failed one; only the
  // three earlier statuses become "interrupted".
  for (const auto& [from, to] : expected) EXPECT_EQ(status(store, ids[from]), to) << from;
}

TEST_F(StoreTest, SnapshotIsBoundedAndNewestFirst) {
  Store store(folder / "q.sqlite3");
  for (int i = 0; i < 30; ++i) {
    auto [rid, c] = store.create("c" + std::to_string(i), "Run " + std::to_string(i));
    set_status(store, rid, "failed");
  }
  auto snapshot = store.snapshot();
  EXPECT_EQ(snapshot["source"], "local-project-runner");
  EXPECT_EQ(snapshot["runs"].size(), 25u);
  EXPECT_EQ(snapshot["runs"][0]["title"], "Run 29");
  // Thirty runs with two events each, creation and failure, make exactly 60, whereas the list of
  // runs is cut from 30 to 25.
  EXPECT_EQ(snapshot["events"].size(), 60u);
  EXPECT_EQ(snapshot["events"][0]["streamId"], "quorvel-local");
  EXPECT_EQ(snapshot["events"][0]["taskId"], snapshot["events"][0]["run_id"]);
}

TEST(ServiceClock, TextForm) {
  auto text = now();
  EXPECT_TRUE(text.ends_with("+00:00"));
  // The date takes the first ten characters, as in 2000-01-31, so the separator is at index 10.
  EXPECT_EQ(text[10], 'T');
}

}  // namespace
}  // namespace quorvel::service

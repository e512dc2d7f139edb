// The session database: tables, migration, restart recovery, the db use, lookups and events.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "hub_fixture.h"

namespace quorvel::testing {
namespace {

using SessionDatabase = Hub;

// Checks the hub's session store against real SQLite files: its tables and migrated columns, what
// a second start makes of unfinished work, nested and failing uses of db, session lookup, and
// events with their terminal archive. Tests put rows in place through add_session or plain SQL,
// run a hub call, then read the rows back through row, session_row or a fresh connection. Because
// start() works on whatever the data folder already holds, calling it after writing an old
// database plays a migration, and calling it twice plays a restart.
TEST_F(SessionDatabase, FreshDataFolderGetsEveryHubTableAndTheMigratedColumns) {
  start();
  for (const char* table : {"sessions", "events", "messages", "approvals", "message_order", "delegation_commands",
                            "integration_requests", "remote_operations", "message_submissions", "trace_spans",
                            "questions", "protected_sessions", "autonomy_policies", "operation_decisions"})
    EXPECT_FALSE(row("SELECT name FROM sqlite_master WHERE name=?", {table}).is_null()) << table;
  // The last six columns are compared by position, so a changed order or a column added after
  // provider_profile fails here as well as a missing one.
  auto columns = hub().db([](Connection& c) { return c.columns("sessions"); });
  std::vector<std::string> tail(columns.end() - 6, columns.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"parent_session", "turn_started", "active_message", "failure_key",
                                            "failure_count", "provider_profile"}));
}

TEST_F(SessionDatabase, CommitsGoToTheLogWhichIsFoldedBackWhenTheConnectionCloses) {
  start();
  add_session("s1");
  // SQLite reports 2 for FULL, which syncs the log at each commit. The setting belongs to a
  // connection and not to the file, so it is read through the hub's own connection.
  EXPECT_EQ(hub().db([](Connection& c) { return c.query_one("PRAGMA synchronous")->integer("synchronous"); }), 2);
  const fs::path file = data_ / "agent-sessions.sqlite3";
  // Journal mode, unlike synchronous, is kept in the database file, so a second connection sees it
  // too.
  EXPECT_EQ(Connection(file).query_one("PRAGMA journal_mode")->text("journal_mode"), "wal");
  // The hub still holds its connection here. SQLite folds the log back and deletes it when the
  // last connection closes, so the file must exist now and be gone after close_connections.
  EXPECT_TRUE(fs::exists(fs::path(file.string() + "-wal")));
  hub().close_connections();
  for (const char* suffix : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(file.string() + suffix)) << suffix;
  // With the log gone, this row can come from nowhere but the main database file.
  EXPECT_EQ(Connection(file).query_one("SELECT status FROM sessions WHERE id='s1'")->text("status"), "idle");
  EXPECT_EQ(session_row("s1")["status"], "idle") << "a use after the close opens a connection again";
}

TEST_F(SessionDatabase, OldDatabaseGetsOnlyMissingColumnsAndKeepsItsMessageOrder) {
  // The old database has to be in place before start(), so the test makes the data folder itself.
  fs::create_directories(data_);
  {
    Connection c(data_ / "agent-sessions.sqlite3");
    // This sessions table already has parent_session but lacks the five columns checked below, and
    // there is no message_order table. Migration must therefore add columns one by one and number
    // the existing messages.
    c.script(
        "CREATE TABLE sessions(id TEXT PRIMARY KEY, project TEXT, agent TEXT, workspace TEXT, provider_id TEXT, "
        "status TEXT, controls TEXT, created TEXT, updated TEXT, token TEXT, turns INTEGER DEFAULT 0, "
        "tool_count INTEGER DEFAULT 0, max_tools INTEGER DEFAULT 100, max_seconds INTEGER DEFAULT 1800, "
        "parent_session TEXT);"
        "INSERT INTO sessions(id,project,agent,status) VALUES('s1','p','a','closed');"
        "CREATE TABLE messages(id TEXT PRIMARY KEY, session_id TEXT, body TEXT, source TEXT, status TEXT, created TEXT);"
        "INSERT INTO messages VALUES('m1','s1','one','user','queued','t');"
        "INSERT INTO messages VALUES('m2','s1','two','user','queued','t');");
  }
  start();
  auto session = session_row("s1");
  EXPECT_TRUE(session["turn_started"].is_null());
  EXPECT_TRUE(session["active_message"].is_null());
  // A row older than the column must read as an empty key, a zero count and an empty object, while
  // turn_started and active_message stay null.
  EXPECT_EQ(session["failure_key"], "");
  EXPECT_EQ(session["failure_count"], 0);
  EXPECT_EQ(session["provider_profile"], "{}");
  // Both messages carry the same created text, so time cannot order them; the second one inserted
  // must get position 2.
  EXPECT_EQ(row("SELECT position FROM message_order WHERE id='m2'")["position"], 2);
  add_session("s2");
  auto queued = hub().enqueue("s2", "three", uuid(3));
  // Numbering runs on across sessions: m1 and m2 belong to s1, yet the first message of s2 gets 3
  // and not 1.
  EXPECT_EQ(row("SELECT position FROM message_order WHERE id=?", {queued["id"].get<std::string>()})["position"], 3);
}

TEST_F(SessionDatabase, RestartInterruptsOpenWorkAndReplaysNothing) {
  start();
  // One session for each status, with the status in its id, so that a failure below names the
  // case.
  for (const char* status : {"starting", "idle", "working", "maintenance", "closing", "failed", "closed", "interrupted"})
    add_session(std::string("s-") + status, status);
  sql("UPDATE sessions SET turn_started=5, active_message='m1' WHERE id='s-working'");
  sql("INSERT INTO messages VALUES('m1','s-working','a','user','sending','t')");
  sql("INSERT INTO messages VALUES('m2','s-working','b','user','queued','t')");
  sql("INSERT INTO messages VALUES('m3','s-working','c','user','delivered','t')");
  sql("INSERT INTO approvals VALUES('a1','s-idle','t1','Bash','{}','approved','t')");
  // a2 hangs on a closed session and still has to expire, whereas a3 names a session that has no
  // row and is left pending.
  sql("INSERT INTO approvals VALUES('a2','s-closed','t2','Bash','{}','pending','t')");
  sql("INSERT INTO approvals VALUES('a3','gone','t3','Bash','{}','pending','t')");
  sql("INSERT INTO trace_spans(id,status,finished) VALUES('open','running',NULL),('done','ok','t')");
  sql("INSERT INTO integration_requests VALUES('s-idle','c1','{}','executing','')");
  sql("INSERT INTO remote_operations(session_id,command_id,status) VALUES('s-idle','c1','running')");
  // The second start() finds the rows above as a stopped process would have left them.
  start();
  // Closed is missing from this list because it alone keeps its status; even failed and closing
  // turn into interrupted.
  for (const char* status : {"starting", "idle", "working", "maintenance", "closing", "failed", "interrupted"})
    EXPECT_EQ(session_row(std::string("s-") + status)["status"], "interrupted") << status;
  EXPECT_EQ(session_row("s-closed")["status"], "closed");
  // The interrupted session still points at m1, whose own status has become uncertain: it was
  // being sent, so its arrival is unknown. The queued m2 and the delivered m3 keep their status.
  EXPECT_EQ(session_row("s-working")["active_message"], "m1");
  EXPECT_EQ(message_status("m1"), "uncertain");
  EXPECT_EQ(message_status("m2"), "queued");
  EXPECT_EQ(message_status("m3"), "delivered");
  EXPECT_EQ(row("SELECT status FROM approvals WHERE id='a1'")["status"], "expired");
  EXPECT_EQ(row("SELECT status FROM approvals WHERE id='a2'")["status"], "expired");
  EXPECT_EQ(row("SELECT status FROM approvals WHERE id='a3'")["status"], "pending");
  EXPECT_EQ(row("SELECT status FROM trace_spans WHERE id='open'")["status"], "interrupted");
  EXPECT_EQ(row("SELECT status FROM trace_spans WHERE id='done'")["status"], "ok");
  EXPECT_EQ(row("SELECT status FROM integration_requests")["status"], "uncertain");
  EXPECT_EQ(row("SELECT status FROM remote_operations")["status"], "uncertain");
  // Recovery changes rows silently; it adds no event for what it interrupted.
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM events")["n"], 0);
}

TEST_F(SessionDatabase, NestedUseSharesTheOuterTransactionAndRollsBackOnlyItself) {
  add_session("s1");
  hub().db([&](Connection& c) {
    c.run("UPDATE sessions SET turns=1 WHERE id='s1'");
    // The outer use already holds SQLite's single write lock, so an inner use on a connection of
    // its own could not write here.
    hub().db([](Connection& inner) { inner.run("UPDATE sessions SET tool_count=2 WHERE id='s1'"); });
    // The exception is caught inside the outer callback, so the outer use ends normally and
    // commits. Only max_tools returns to its default of 100; turns=1 and tool_count=2 stay.
    EXPECT_THROW(hub().db([](Connection& inner) {
      inner.run("UPDATE sessions SET max_tools=7 WHERE id='s1'");
      throw UserError("inner failure");
    }),
                 UserError);
  });
  auto session = session_row("s1");
  EXPECT_EQ(session["turns"], 1);
  EXPECT_EQ(session["tool_count"], 2);
  EXPECT_EQ(session["max_tools"], 100);
}

TEST_F(SessionDatabase, FailingUseLeavesNothingAndReleasesTheLock) {
  add_session("s1");
  EXPECT_THROW(hub().db([](Connection& c) {
    c.run("UPDATE sessions SET turns=9 WHERE id='s1'");
    throw UserError("failure");
  }),
               UserError);
  EXPECT_EQ(session_row("s1")["turns"], 0);
  // Reading from the same thread would not reveal a lock that its owner may take again, so another
  // thread has to read as well.
  std::thread([&] { EXPECT_EQ(session_row("s1")["turns"], 0); }).join();
}

TEST_F(SessionDatabase, SessionLookupRefusesMissingAndForeignSessionsAlike) {
  add_session("s1");
  EXPECT_EQ(hub().session("s1")["agent"], "coder");
  EXPECT_EQ(hub().session("s1", project_.string())["id"], "s1");
  // An existing session asked for under another project and an id that does not exist get the same
  // sentence, so the answer does not tell a caller which ids exist.
  for (auto [sid, project] : {std::pair<std::string, std::string>{"s1", "/elsewhere"}, {"missing", ""}}) {
    try {
      hub().session(sid, project);
      FAIL() << sid;
    } catch (const UserError& error) {
      EXPECT_STREQ(error.what(), "This agent session belongs to a different project or is unavailable.");
    }
  }
}

TEST_F(SessionDatabase, EventBodiesAndTheTerminalLog) {
  add_session("s1");
  hub().event("s1", "note", "plain \"text\"");
  // Text is stored as given, while an object is written as JSON with a space after each colon and
  // comma and with é left unescaped.
  hub().event("s1", "note", Json{{"detail", "café"}, {"n", 1}});
  hub().event("s1", "terminal", "a");
  hub().event("s1", "terminal", "b\xc3\xa9");
  auto bodies = hub().db([](Connection& c) {
    std::vector<std::string> texts;
    for (const auto& found : c.query("SELECT body FROM events ORDER BY seq")) texts.push_back(found.text("body"));
    return texts;
  });
  EXPECT_EQ(bodies[0], "plain \"text\"");
  EXPECT_EQ(bodies[1], "{\"detail\": \"café\", \"n\": 1}");
  auto log = project_ / ".quorvel" / "vault" / "sessions" / "s1.terminal.log";
  std::ifstream in(log, std::ios::binary);
  // Terminal texts are appended as raw bytes with no separator: "a" followed by "bé" reads back as
  // "abé".
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ab\xc3\xa9");
}

TEST_F(SessionDatabase, LinkedTerminalArchiveIsRefusedAfterTheEventIsStored) {
  add_session("s1");
  auto folder = project_ / ".quorvel" / "vault";
  fs::create_directories(folder);
  fs::create_directories(root_ / "outside");
  // The link replaces the sessions folder itself, not the log file, so the refusal must look at
  // the folders on the way too.
  fs::create_directory_symlink(root_ / "outside", folder / "sessions");
  try {
    hub().event("s1", "terminal", "x");
    FAIL();
  } catch (const UserError& error) {
    EXPECT_STREQ(error.what(), "Linked terminal archive is unavailable.");
  }
  // The event is committed before the archive is touched, so the refusal does not take the row
  // back.
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM events WHERE kind='terminal'")["n"], 1);
  EXPECT_FALSE(fs::exists(root_ / "outside" / "s1.terminal.log"));
}

TEST_F(SessionDatabase, ANamedPipeWhereTheTerminalArchiveWasIsRefusedWithoutWaiting) {
  add_session("s1");
  auto folder = project_ / ".quorvel" / "vault" / "sessions";
  fs::create_directories(folder);
  auto log = folder / "s1.terminal.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  // Without a reader the archive's open would wait for one; with one, the text would
  // go into the pipe instead of the archive.
  for (bool reader : {false, true}) {
    // O_NONBLOCK lets a read-only open of a pipe return at once although nobody writes; -1 marks
    // the round without a reader.
    int read_end = reader ? ::open(log.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    // The event runs on another thread so that an open stuck on the pipe shows as a timeout
    // instead of hanging the test.
    auto stored = std::async(std::launch::async, [&] { hub().event("s1", "terminal", "x"); });
    if (stored.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Lets the waiting open go on so that the test can end.
      if (read_end < 0) read_end = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
      stored.wait();
      ADD_FAILURE() << "the archive waited on the pipe";
    }
    // get() rethrows what the event threw on its own thread.
    EXPECT_THROW(stored.get(), FolderUnavailable) << reader;
    if (read_end >= 0) {
      char byte;
      // With no text in the pipe, read gives 0 or -1; a 1 would mean that a byte of the terminal
      // text arrived.
      EXPECT_LE(::read(read_end, &byte, 1), 0) << "the terminal text went into the pipe";
      ::close(read_end);
    }
  }
  // One row from each round, since the event is stored before its archive is refused.
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM events WHERE kind='terminal'")["n"], 2);
}

TEST_F(SessionDatabase, TerminalEventOfAnUnknownSessionIsStoredAndThenRefused) {
  start();
  EXPECT_THROW(hub().event("ghost", "terminal", "x"), UserError);
  // The row is kept even though no session named ghost exists; the refusal comes after the insert.
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM events WHERE session_id='ghost'")["n"], 1);
}

TEST_F(SessionDatabase, CityNoticeGoesToTheRunStoreFeed) {
  add_session("s1");
  hub().city_event(hub().session("s1"), "agent.session_closed");
  hub().city_event(hub().session("s1"), "agent.session_handoff", Json{{"to", "café"}});
  auto events = store_->db([](Connection& c) {
    std::vector<Json> rows;
    for (const auto& found : c.query("SELECT * FROM events WHERE run_id='s1'")) rows.push_back(found.json());
    return rows;
  });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "agent.session_closed");
  EXPECT_EQ(events[0]["office"], "coder");
  EXPECT_EQ(events[0]["summary"], "{}");
  EXPECT_EQ(events[1]["summary"], "{\"to\": \"caf\\u00e9\"}");
}

TEST_F(SessionDatabase, BusyWhileAnySessionWorksOrStarts) {
  add_session("s1", "idle");
  EXPECT_FALSE(hub().busy());
  // The sole session goes to starting, so busy has to answer true without a working one.
  sql("UPDATE sessions SET status='starting'");
  EXPECT_TRUE(hub().busy());
}

}  // namespace
}  // namespace quorvel::testing

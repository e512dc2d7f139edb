// The floor under a dispatch pass: the same commits that one pass over 1,000 idle
// sessions makes for each delivered message, on the same journal modes, through bare
// SQLite with kept connections and statements prepared once. Per message: the read
// receipt in the vault (rollback journal), the claim and the delivery in the session
// database (write-ahead log with synchronous=FULL; argument 0 puts it on the rollback
// journal instead, for comparison).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "database_counts.h"

namespace {

namespace fs = std::filesystem;

// Row and done codes pass as success because sqlite3_step returns them in normal running; the text
// of other codes is read from the connection that failed.
void check(sqlite3* db, int code) {
  if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

class Database {
 public:
  explicit Database(const fs::path& path) {
    check(db_, sqlite3_open(path.c_str(), &db_));
    // A locked database is retried for up to 15 seconds before the call fails as busy.
    sqlite3_busy_timeout(db_, 15000);
  }
  ~Database() {
    // Statements go first: sqlite3_close refuses a connection that still has unfinalized ones and
    // leaves it open.
    for (auto* statement : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }
  // Takes several statements separated by semicolons, whereas prepare compiles just the first.
  void exec(const char* sql) { check(db_, sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }
  // The statement stays owned by this object, so callers must not finalize it or use it after the
  // Database is gone.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    check(db_, sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr));
    statements_.push_back(statement);
    return statement;
  }
  // Binds the texts in order, steps to the end and resets.
  void run(sqlite3_stmt* statement, const std::vector<std::string>& texts) {
    // Parameters count from 1. Bindings outlive the reset, so passing fewer texts than parameters
    // would silently reuse earlier values.
    for (std::size_t i = 0; i < texts.size(); ++i)
      sqlite3_bind_text(statement, static_cast<int>(i + 1), texts[i].data(), static_cast<int>(texts[i].size()),
                        SQLITE_TRANSIENT);
    int code;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    // Resetting before the check leaves the statement reusable and holding no lock even when the
    // step failed and the check throws.
    sqlite3_reset(statement);
    check(db_, code);
  }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

void dispatch_floor(benchmark::State& state) {
  const bool wal = state.range(0) == 1;
  const fs::path root = fs::temp_directory_path() / ("quorvel-floor-" + std::to_string(std::random_device{}()));
  fs::create_directories(root);
  {
    Database sessions(root / "agent-sessions.sqlite3");
    Database vault(root / "vault.sqlite3");
    // Must precede BEGIN, as the journal mode cannot change inside a transaction. FULL syncs the
    // log at each commit; NORMAL would sync only around checkpoints and make commits look cheaper.
    if (wal) sessions.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
    sessions.exec(
        "CREATE TABLE sessions(id TEXT PRIMARY KEY, status TEXT, active_message TEXT, updated TEXT);"
        "CREATE TABLE messages(id TEXT PRIMARY KEY, session_id TEXT, body TEXT, status TEXT);"
        "CREATE TABLE events(seq INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, kind TEXT, body TEXT, time TEXT)");
    vault.exec(
        "CREATE TABLE reads(id TEXT PRIMARY KEY,agent TEXT NOT NULL,run_id TEXT,operation TEXT NOT NULL,"
        "revision INTEGER NOT NULL,digest TEXT NOT NULL,created TEXT NOT NULL)");
    // One transaction around the 2,000 inserts avoids a synced commit for each.
    sessions.exec("BEGIN");
    auto seed_session = sessions.prepare("INSERT INTO sessions VALUES(?,'idle',NULL,'t')");
    auto seed_message = sessions.prepare("INSERT INTO messages VALUES(?,?,'work','queued')");
    for (int n = 0; n < 1000; ++n) {
      sessions.run(seed_session, {"s" + std::to_string(n)});
      sessions.run(seed_message, {"m" + std::to_string(n), "s" + std::to_string(n)});
    }
    sessions.exec("COMMIT");

    auto session = sessions.prepare("SELECT * FROM sessions WHERE id=?");
    auto sending = sessions.prepare("UPDATE messages SET status='sending' WHERE id=? AND status='queued'");
    auto working = sessions.prepare("UPDATE sessions SET active_message=?,status='working' WHERE id=?");
    auto delivered = sessions.prepare("UPDATE messages SET status='delivered' WHERE id=?");
    auto touched = sessions.prepare("UPDATE sessions SET updated='t' WHERE id=?");
    auto event = sessions.prepare("INSERT INTO events(session_id,kind,body,time) VALUES(?,'message',?,'t')");
    auto receipt = vault.prepare("INSERT INTO reads VALUES(?,'agent',?,'message-delivery',0,'d','t')");
    database_counts::Tally tally;
    // Runs on across passes because receipts are never deleted and their id is the primary key:
    // the second pass starts at r1000.
    long reads = 0;
    for (auto _ : state) {
      state.PauseTiming();
      // Without this, later passes would claim nothing, their messages being already delivered.
      // Its two commits fall before the snapshot, so they are neither timed nor counted.
      sessions.exec("UPDATE messages SET status='queued'; UPDATE sessions SET status='idle',active_message=NULL");
      state.ResumeTiming();
      database_counts::Snapshot start;
      for (int n = 0; n < 1000; ++n) {
        const std::string sid = "s" + std::to_string(n), id = "m" + std::to_string(n);
        vault.exec("BEGIN");
        vault.run(receipt, {"r" + std::to_string(reads++), sid});
        vault.exec("COMMIT");
        sessions.exec("BEGIN");
        sessions.run(session, {sid});
        sessions.run(sending, {id});
        sessions.run(working, {id, sid});
        sessions.exec("COMMIT");
        // Kept apart from the claim, so a message costs three commits, one in the vault and two
        // here.
        sessions.exec("BEGIN");
        sessions.run(delivered, {id});
        sessions.run(touched, {sid});
        sessions.run(event, {sid, "{\"id\":\"" + id + "\"}"});
        sessions.exec("COMMIT");
      }
      tally.add(start);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    // Three passes make 9,000 commits over 3,000 messages, reported as 3; opens is 0, since both
    // connections predate the snapshots.
    tally.report(state, static_cast<double>(state.iterations() * 1000));
  }
  // The inner block has already closed both databases.
  fs::remove_all(root);
}
BENCHMARK(dispatch_floor)->Arg(0)->Arg(1)->ArgName("wal")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Registers the counting hooks before a connection opens; a plain benchmark main would leave
  // opens and commits at zero.
  database_counts::run(argc, argv);
  return 0;
}

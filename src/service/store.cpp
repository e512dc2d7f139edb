/*
 * Keeps runs and their events in SQLite, and writes a change to a run and the event reporting it
 * in one transaction, so that readers see both or neither. A run enters through create, which
 * admits it only while no other is active, moves on through update, and is acknowledged through
 * review once it has ended; recover clears what a restart cut short. The constructor has to
 * complete the tables first, because create fills columns that only it adds. Calls share no state
 * but the database and its connection pool.
 */
#include "service/store.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/uuid.h"

namespace quorvel::service {

using Mode = sqlite::Transaction::Mode;

namespace {

// The columns kind and prompt are absent here because the constructor adds them, so a new database
// and an older one take the same path. UNIQUE on command_id still permits several NULLs in SQLite,
// so runs without a command id do not collide.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS runs (
  id TEXT PRIMARY KEY, command_id TEXT UNIQUE, title TEXT, status TEXT, created TEXT,
  updated TEXT, outcome TEXT, coding TEXT, testing TEXT, reviewed INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS events (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE, run_id TEXT, time TEXT,
  type TEXT, office TEXT, summary TEXT);
)sql";

// Holds the same five statuses as active_status; change both together, or create and busy will
// disagree with callers of that function.
constexpr const char* any_active_run =
    "SELECT 1 FROM runs WHERE status IN ('queued', 'preparing', 'testing', 'applying', 'rolling_back') LIMIT 1";

constexpr const char* interrupted_summary =
    "The local runner restarted before this check finished. Start a new check to retry.";

// Adds names beside the row's own columns rather than renaming them: the run id appears as run_id,
// taskId and entityId alike.
Json event_record(const sqlite::Row& row) {
  auto record = row.json();
  record["eventId"] = record["id"];
  record["taskId"] = record["run_id"];
  record["sourceMode"] = "live";
  record["source"] = "local-project-runner";
  record["schemaVersion"] = 1;
  record["streamId"] = "quorvel-local";
  record["entityId"] = record["run_id"];
  return record;
}

}  // namespace

std::string now() { return platform::clock::now_text(); }

std::string digest(const fs::path& path) { return platform::crypto::file_sha256_hex(path); }

bool active_status(const std::string& status) {
  static const std::array<std::string_view, 5> active = {"queued", "preparing", "testing", "applying", "rolling_back"};
  return std::find(active.begin(), active.end(), status) != active.end();
}

// Connections kept between uses: as many as the request handlers and the service's
// own threads read the store with at once.
constexpr std::size_t kept_connections = 16;

// The pool is built from the member path, since path_in has already been moved from. This relies
// on path being declared before connections_ in the class.
Store::Store(fs::path path_in)
    : path(std::move(path_in)), connections_(path, std::chrono::seconds(10), kept_connections) {
  // SQLite creates a missing database file but not a missing folder, so this comes before a
  // connection is taken. A bare file name has no parent and needs no folder.
  if (path.has_parent_path()) platform::files::create_private_folders(path.parent_path());
  auto connection = connections_.take();
  connection->script(schema);
  // SQLite has no "ADD COLUMN IF NOT EXISTS", so the present columns are read first and a later
  // start alters nothing. Rows from before the change read as kind 'check' with an empty prompt.
  auto columns = connection->columns("runs");
  auto has = [&](const char* name) { return std::find(columns.begin(), columns.end(), name) != columns.end(); };
  if (!has("kind")) connection->script("ALTER TABLE runs ADD COLUMN kind TEXT DEFAULT 'check'");
  if (!has("prompt")) connection->script("ALTER TABLE runs ADD COLUMN prompt TEXT DEFAULT ''");
}

// Takes the caller's connection instead of calling db, which would open a second transaction that
// could commit although the caller's rolls back.
std::string Store::event(sqlite::Connection& connection, const std::string& rid, const std::string& type,
                         const std::string& office, const std::string& summary) {
  auto id = platform::uuid::v4();
  connection.run("INSERT INTO events (id, run_id, time, type, office, summary) VALUES (?, ?, ?, ?, ?, ?)",
                 {id, rid, now(), type, office, summary});
  return id;
}

std::optional<std::string> Store::run_for_command(const std::string& command) const {
  return db([&](sqlite::Connection& c) -> std::optional<std::string> {
    const auto row = c.query_one("SELECT id FROM runs WHERE command_id=?", {command});
    if (!row) return std::nullopt;
    return row->text("id");
  });
}

// Immediate mode takes the write lock before the first read, so two callers cannot both see no
// active run and both insert one.
std::pair<std::string, bool> Store::create(const std::optional<std::string>& command, const std::string& title,
                                           const std::string& prompt, const std::string& kind) const {
  return db(
      [&](sqlite::Connection& c) -> std::pair<std::string, bool> {
        // Looked up before the active check, so that repeating a command returns its run even
        // while that run is itself the active one.
        if (auto existing = c.query_one("SELECT id FROM runs WHERE command_id = ?", {command}))
          return {existing->text("id"), false};
        if (c.query_one(any_active_run))
          throw UserError("An office task is already running. Wait for it to finish.");
        auto rid = platform::uuid::v4();
        auto t = now();
        c.run("INSERT INTO runs (id, command_id, title, status, created, updated, outcome, coding, testing, kind, "
              "prompt) VALUES (?, ?, ?, 'queued', ?, ?, NULL, 'Waiting', 'Idle', ?, ?)",
              {rid, command, title, t, t, kind, prompt});
        event(c, rid, "task.created", "coding", kind == "coding" ? "Coding task accepted." : "Project check accepted.");
        return {rid, true};
      },
      Mode::immediate);
}

// COALESCE keeps the stored outcome when none is given. Moving a run from 'testing' to
// 'awaiting_review' takes it out of the active statuses, so create can then admit the next one.
void Store::update(const std::string& rid, const std::string& status, const std::string& coding,
                   const std::string& testing, const std::string& type, const std::string& office,
                   const std::string& summary, const std::optional<std::string>& outcome) const {
  db([&](sqlite::Connection& c) {
    c.run("UPDATE runs SET status = ?, coding = ?, testing = ?, updated = ?, outcome = COALESCE(?, outcome) "
          "WHERE id = ?",
          {status, coding, testing, now(), outcome, rid});
    event(c, rid, type, office, summary);
  });
}

// Reads and writes under one write lock, so of two acknowledgements at once the second finds
// reviewed set and returns without a second event.
void Store::review(const std::string& rid) const {
  db(
      [&](sqlite::Connection& c) {
        auto run = c.query_one("SELECT * FROM runs WHERE id = ?", {rid});
        if (!run) throw NotFound("Project check not found.");
        if (run->integer("reviewed")) return;
        auto status = run->text("status");
        if (status != "awaiting_review" && status != "failed")
          throw UserError("Wait for the check to finish before acknowledging its result.");
        // Only 'passed' gives "Idle"; another outcome, or none at all, leaves the office at "Needs
        // human". Status and outcome stay as they were.
        auto coding = run->optional_text("outcome") == "passed" ? "Idle" : "Needs human";
        c.run("UPDATE runs SET reviewed = 1, updated = ?, coding = ? WHERE id = ?", {now(), coding, rid});
        event(c, rid, "review.acknowledged", "coding", "Result acknowledged by the user. Test outcome is unchanged.");
      },
      Mode::immediate);
}

// The answer may be out of date as soon as it is returned; create repeats the test under its own
// lock.
bool Store::busy() const {
  return db([](sqlite::Connection& c) { return c.query_one(any_active_run).has_value(); });
}

// Runs in 'applying' or 'rolling_back' are not touched here and still count as active afterwards.
void Store::recover() const {
  db([&](sqlite::Connection& c) {
    for (const auto& run : c.query("SELECT id FROM runs WHERE status IN ('queued', 'preparing', 'testing')")) {
      auto rid = run.text("id");
      c.run("UPDATE runs SET status = 'interrupted', coding = 'Needs human', testing = 'Idle', updated = ? "
            "WHERE id = ?",
            {now(), rid});
      event(c, rid, "task.interrupted", "coding", interrupted_summary);
    }
  });
}

Json Store::snapshot() const {
  Json runs = Json::array();
  Json events = Json::array();
  db([&](sqlite::Connection& c) {
    // Text order is time order here: "05+00:00" sorts before "05.000001+00:00" because '+'
    // precedes '.' in ASCII.
    for (const auto& row : c.query("SELECT * FROM runs ORDER BY created DESC LIMIT 25")) runs.push_back(row.json());
    for (const auto& row : c.query("SELECT * FROM events ORDER BY sequence DESC LIMIT 150"))
      events.push_back(event_record(row));
  });
  return Json{{"source", "local-project-runner"}, {"project", "Quorvel City"}, {"connectedAt", now()},
              {"harnessConnected", false},        {"runs", runs},             {"events", events}};
}

}  // namespace quorvel::service

/*
 * Keeps the session hub's SQLite database and runs the background passes over it. Construction
 * creates the tables, turns whatever the last process left half done into settled statuses,
 * removes stale credentials, builds the components that share the database, and starts the threads
 * last. Three loops then dispatch messages, watch budgets and tick missions, goals and closing
 * time, each waiting on the shared `stop` event between passes. Events go through one path into
 * the table and the traces, and terminal output also into a log file. Shutdown sets `stop` first,
 * then ends workers, threads and the terminal link within time limits.
 */
#include "sessions/agent_sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <system_error>

#include "automation/github_intake.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "project/project_automation.h"
#include "project/project_closing.h"
#include "project/project_goals.h"
#include "project/project_isolation.h"
#include "service/runner.h"
#include "service/store.h"
#include "sessions/agent_guard.h"
#include "sessions/agent_observability.h"
#include "sessions/agent_questions.h"
#include "sessions/agent_sandbox.h"
#include "sessions/agent_submission.h"
#include "sessions/agent_traces.h"
#include "shared/integration_broker.h"
#include "vault/project_vault.h"
#include "work/autonomy_policy.h"
#include "work/mission_engine.h"
#include "work/operation_decisions.h"
#include "work/structured_requests.h"
#include "work/usage_budgets.h"
#include "work/work_questions.h"
#include "workers/remote_operations.h"
#include "workers/shared_hires.h"

namespace quorvel::sessions {

namespace {

// How long shutdown waits for a closed endpoint turn: a hook or tool call in flight
// finishes first (the bridge's own bound is 25 s).
constexpr auto TURN_END_BOUND = std::chrono::seconds(30);

// An existing table is left as it is by IF NOT EXISTS, so a `sessions` column added only here
// would be missing from older databases; new columns belong in MIGRATIONS. The UNIQUE pair allows
// one approval per tool call of a session.
constexpr const char* HUB_TABLES =
    "CREATE TABLE IF NOT EXISTS sessions(id TEXT PRIMARY KEY, project TEXT, agent TEXT, workspace TEXT, "
    "provider_id TEXT, status TEXT, controls TEXT, created TEXT, updated TEXT, token TEXT, turns INTEGER DEFAULT 0, "
    "tool_count INTEGER DEFAULT 0, max_tools INTEGER DEFAULT 100, max_seconds INTEGER DEFAULT 1800);"
    "CREATE TABLE IF NOT EXISTS events(seq INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, kind TEXT, "
    "body TEXT, time TEXT);"
    "CREATE TABLE IF NOT EXISTS messages(id TEXT PRIMARY KEY, session_id TEXT, body TEXT, source TEXT, "
    "status TEXT, created TEXT);"
    "CREATE TABLE IF NOT EXISTS approvals(id TEXT PRIMARY KEY, session_id TEXT, tool_id TEXT, tool TEXT, "
    "body TEXT, status TEXT, created TEXT, UNIQUE(session_id, tool_id))";

// Columns that later builds added to `sessions`, in the order they are added.
struct Migration {
  // Must equal the column that `statement` adds: a mismatch would run the ALTER again at the next
  // start, where SQLite refuses the duplicate column.
  const char* column;
  const char* statement;
};
constexpr Migration MIGRATIONS[] = {
    {"parent_session", "ALTER TABLE sessions ADD COLUMN parent_session TEXT"},
    {"turn_started", "ALTER TABLE sessions ADD COLUMN turn_started REAL"},
    {"active_message", "ALTER TABLE sessions ADD COLUMN active_message TEXT"},
    {"failure_key", "ALTER TABLE sessions ADD COLUMN failure_key TEXT DEFAULT ''"},
    {"failure_count", "ALTER TABLE sessions ADD COLUMN failure_count INTEGER DEFAULT 0"},
    {"provider_profile", "ALTER TABLE sessions ADD COLUMN provider_profile TEXT DEFAULT '{}'"},
};

// A new database passes through here too, since HUB_TABLES lacks these columns. Columns already
// present are skipped, which makes a repeated start harmless.
void migrate(sqlite::Connection& c) {
  auto present = c.columns("sessions");
  for (const auto& migration : MIGRATIONS)
    if (std::find(present.begin(), present.end(), migration.column) == present.end()) c.script(migration.statement);
}

// Appends one event's text to the session's terminal log, refusing linked targets.
void append_log(const fs::path& folder, const std::string& sid, const std::string& text) {
  // Tested before the folders are created, so nothing is made behind a linked folder, and again
  // afterwards together with the log itself.
  if (platform::files::is_link(folder)) throw UserError("Linked terminal archive is unavailable.");
  platform::files::create_private_folders(folder);
  auto log = folder / (sid + ".terminal.log");
  if (platform::files::is_link(folder) || platform::files::is_link(log))
    throw UserError("Linked terminal archive is unavailable.");
  // O_NONBLOCK keeps a named pipe put in the archive's place from holding the open
  // until a reader comes; a pipe with a reader is refused below.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  // O_NOFOLLOW makes a link put in place after the check above fail here, and a pipe without a
  // reader fails here as well.
  if (fd < 0) throw FolderUnavailable(log.string() + ": " + std::generic_category().message(errno));
  // Examines the opened descriptor rather than the path, so the file tested is the very one
  // written to.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw FolderUnavailable(log.string() + ": not a regular file");
  }
  auto written = ::write(fd, text.data(), text.size());
  // Kept because the close below may overwrite errno.
  int saved = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size()))
    throw FolderUnavailable(log.string() + ": " + std::generic_category().message(saved));
}

}  // namespace

// Missing and null both read as "". Text comes back without quotes, other values as their JSON
// text, so a stored 3 gives "3".
std::string field(const Json& row, const std::string& column) {
  auto found = row.find(column);
  if (found == row.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : platform::json_text(*found);
}

long long whole_number(const Json& value, const std::string& name) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    auto number = value.get<double>();
    // The bound lies just under the long long maximum of about 9.22e18, which keeps the cast below
    // defined; NaN and infinities are refused too.
    if (!std::isfinite(number) || std::fabs(number) > 9e18) throw UserError("Use a whole number for " + name + ".");
    return static_cast<long long>(number);
  }
  if (value.is_string()) {
    auto text = std::string(platform::text::trim(value.get<std::string>()));
    std::size_t used = 0;
    try {
      // stoll stops at the first character that is no digit: "12x" gives 12 with `used` 2 of 3, so
      // it is refused. Empty, wordy or overflowing text throws, and the empty catch leads to the
      // same refusal.
      auto number = std::stoll(text, &used, 10);
      if (used == text.size() && !text.empty()) return number;
    } catch (const std::exception&) {
    }
  }
  throw UserError("Use a whole number for " + name + ".");
}

// Numeric text does not count as a number here: "5" yields the fallback, unlike in whole_number.
double number(const Json& row, const std::string& column, double fallback) {
  auto found = row.find(column);
  return found != row.end() && found->is_number() ? found->get<double>() : fallback;
}

void StopEvent::set() {
  {
    // Setting the flag under the mutex keeps a waiter from testing it, missing the notification
    // and then sleeping out its full timeout.
    std::lock_guard guard(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

bool StopEvent::is_set() {
  std::lock_guard guard(mutex_);
  return set_;
}

// True as soon as the event is set, at once if it already was; false when the timeout passes
// first. The loops below use it as both their pause and their exit test.
bool StopEvent::wait(std::chrono::milliseconds timeout) {
  std::unique_lock guard(mutex_);
  return changed_.wait_for(guard, timeout, [this] { return set_; });
}

// The thread keeps `this`, so the object must stay in place until the thread is joined. An
// exception leaving `body` would terminate the process, which is why the loops run their steps
// through guarded().
void HubThread::start(std::function<void()> body) {
  thread_ = std::thread([this, body = std::move(body)] {
    body();
    ended_.set();
  });
}

// std::thread has no timed join, so this waits for `ended_` and then joins a thread that has
// nothing left to do. A thread never started or already joined counts as ended; after false it can
// still be joined later.
bool HubThread::join_within(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  if (!ended_.wait(limit)) return false;
  thread_.join();
  return true;
}

void HubThread::join() {
  if (thread_.joinable()) thread_.join();
}

// Remembers how many exceptions are in flight, so the destructor can tell a normal exit from an
// unwinding one even when this use began during another unwinding: 0 then 1 rolls back, 1 then 1
// releases.
AgentSessions::Nested::Nested(sqlite::Connection& connection)
    : connection(connection), exceptions(std::uncaught_exceptions()) {
  connection.run("SAVEPOINT nested_use");
}

// May throw, because a failed RELEASE on the normal path has to reach the caller.
AgentSessions::Nested::~Nested() noexcept(false) {
  if (std::uncaught_exceptions() == exceptions) {
    connection.run("RELEASE nested_use");
    return;
  }
  try {
    // ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE after it removes
    // it.
    connection.run("ROLLBACK TO nested_use");
    connection.run("RELEASE nested_use");
  } catch (...) {
    // The outer use rolls back the whole transaction when this error reaches it.
  }
}

AgentSessions::AgentSessions(service::Runner& runner, int port) : AgentSessions(runner, port, Options{}) {}

AgentSessions::AgentSessions(service::Runner& runner, int port, Options options)
    : runner(runner),
      port(port),
      file(runner.data / "agent-sessions.sqlite3"),
      clock_(std::move(options.clock)),
      guard_beat_(options.guard_beat ? std::move(options.guard_beat) : [](AgentSessions& m) { agent_guard::tick(m); }),
      submission_check_(options.submission_check ? std::move(options.submission_check)
                                                 : [](AgentSessions& m) { agent_submission::check(m); }),
      connections_(file, std::chrono::seconds(15), 1, [](sqlite::Connection& c) {
        // One synced append to the log per commit, as durable as the rollback journal's
        // several syncs and unlink.
        c.script("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
      }) {
  // The data folder has to exist before create_tables opens the database in it.
  platform::files::create_private_folders(runner.data);
  link_ = options.link ? std::move(options.link) : terminal_link(*this);
  create_tables();
  remove_stale_credentials();
  agent_questions::setup(*this);
  structured = std::make_unique<work::StructuredRequests>(*this);
  agent_sandbox::setup(*this);
  project::project_isolation::setup(*this);
  automation = std::make_unique<project::ProjectAutomation>(*this);
  observability = std::make_unique<Observability>(*this);
  db(work::usage_budgets::setup);
  db(agent_guard::setup);
  db(workers::shared_hires::setup);
  db(automation::github_intake::setup);
  missions = std::make_unique<work::MissionEngine>(*this);
  goals = std::make_unique<project::Goals>(*this);
  db(work::work_questions::setup);
  db(work::autonomy_policy::setup);
  db(work::operation_decisions::setup);
  closing = std::make_unique<project::Closing>(*this);
  // Last, because the passes use `missions`, `goals` and `closing`, which are still null further
  // up.
  if (options.threads) start_threads();
}

void AgentSessions::close_connections() {
  std::lock_guard guard(lock);
  connections_.close_idle();
}

// Joins without a time limit, since the threads use this object's members. After a close() that
// ended them all, the joins return at once.
AgentSessions::~AgentSessions() {
  stop.set();
  for (auto* thread : {&worker_, &budget_worker_, &mission_worker_}) thread->join();
  link_->end();
}

// The first database use: the hub's tables, their restart recovery and migration,
// and the tables that neighbours keep beside them.
void AgentSessions::create_tables() {
  db([](sqlite::Connection& c) {
    shared::setup(c);
    workers::remote_operations::setup(c);
    c.script(HUB_TABLES);
    // COALESCE lets a row with a null status be interrupted as well; NOT IN alone would skip it.
    c.run("UPDATE sessions SET status='interrupted' WHERE COALESCE(status,'') NOT IN ('closed','interrupted')");
    // The process ended between starting a delivery and recording its outcome, so the message may
    // or may not have arrived.
    c.run("UPDATE messages SET status='uncertain' WHERE status='sending'");
    // Must follow the session update, whose result it reads: a session left `working` is now
    // `interrupted`, so its pending approval expires here.
    c.run(
        "UPDATE approvals SET status='expired' WHERE status IN ('pending','approved') AND session_id IN "
        "(SELECT id FROM sessions WHERE status IN ('closed','interrupted'))");
    migrate(c);
    c.script(
        "CREATE INDEX IF NOT EXISTS events_session_kind_seq ON events(session_id, kind, seq);"
        "CREATE TABLE IF NOT EXISTS message_order(id TEXT PRIMARY KEY, position INTEGER NOT NULL)");
    // The last hold of each queued message, so that a held message gets one read
    // receipt per hold reason across turns of its session and restarts. A row lives
    // only as long as its message is queued.
    c.script(
        "CREATE TABLE IF NOT EXISTS message_holds(id TEXT PRIMARY KEY, reason TEXT NOT NULL);"
        "CREATE TRIGGER IF NOT EXISTS message_holds_settled AFTER UPDATE OF status ON messages "
        "WHEN NEW.status<>'queued' BEGIN DELETE FROM message_holds WHERE id=NEW.id; END;"
        "CREATE TRIGGER IF NOT EXISTS message_holds_removed AFTER DELETE ON messages "
        "BEGIN DELETE FROM message_holds WHERE id=OLD.id; END");
    // Gives messages without a position their rowid, which keeps their stored order; positions
    // already assigned stay.
    c.run("INSERT INTO message_order(id,position) SELECT id,rowid FROM messages "
          "WHERE id NOT IN (SELECT id FROM message_order)");
    c.script(
        "CREATE TABLE IF NOT EXISTS delegation_commands(id TEXT PRIMARY KEY, parent TEXT, child TEXT, "
        "instruction TEXT, status TEXT)");
    agent_submission::setup(c);
    agent_traces::setup(c);
    // A span without a finish time belonged to the previous process, which can no longer complete
    // it.
    c.run("UPDATE trace_spans SET status='interrupted' WHERE finished IS NULL");
  });
}

// No session runs before start-up: a token or connection file left by a service that was
// killed is of no use to anyone but a reader of the data folder.
void AgentSessions::remove_stale_credentials() {
  // Collects the ids first, so the credentials are removed outside the database use.
  auto sessions = db([](sqlite::Connection& c) { return c.query("SELECT id FROM sessions"); });
  for (const auto& row : sessions) remove_credentials(row.text("id"));
}

void AgentSessions::start_threads() {
  worker_.start([this] { dispatch_loop(); });
  budget_worker_.start([this] { watch_budgets(); });
  mission_worker_.start([this] { watch_missions(); });
}

// The wait comes before the pass, so the first one runs half a second after start, and setting
// `stop` wakes the loop and ends it.
void AgentSessions::dispatch_loop() {
  while (!stop.wait(std::chrono::milliseconds(500))) guarded("dispatch loop", [this] { dispatch_pass(); });
}

void AgentSessions::watch_budgets() {
  while (!stop.wait(std::chrono::seconds(1))) guarded("budget watch", [this] { check_budgets(); });
}

void AgentSessions::watch_missions() {
  while (!stop.wait(std::chrono::seconds(1))) guarded("mission watch", [this] { mission_pass(); });
}

// Each tick fails on its own, so a failing mission or goal pass cannot hold up closing time.
void AgentSessions::mission_pass() {
  guarded("mission tick", [this] { missions->tick(); });
  guarded("goals tick", [this] { goals->tick(); });
  guarded("closing tick", [this] { closing->tick(); });
}

void AgentSessions::close() {
  stop.set();
  std::vector<std::shared_ptr<ApiWorker>> endpoint;
  std::vector<std::shared_ptr<ProtectedWorker>> protected_;
  {
    // Copies the shared pointers, so the workers are closed without holding `workers_lock` and
    // stay alive even if their map entries go meanwhile.
    std::lock_guard guard(workers_lock);
    for (auto& [sid, worker] : api_workers) endpoint.push_back(worker);
    for (auto& [sid, worker] : protected_workers) protected_.push_back(worker);
  }
  // Closes them all before joining the first, so the turns wind down side by side instead of one
  // after another.
  for (auto& worker : endpoint) worker->close();
  // A closed turn ends at its next check; none may outlive the manager it reports to.
  for (auto& worker : endpoint)
    if (!worker->join_turn(TURN_END_BOUND)) std::cerr << "quorvel: an endpoint turn did not end in time" << std::endl;
  for (auto& worker : protected_) worker->stop();
  bool missions_ended = mission_worker_.join_within(std::chrono::seconds(50));
  link_->end();
  // A pass notices `stop` between its steps; a delivery in flight refuses to submit once
  // it is set, and ending the bridge releases any request still waiting on it.
  bool others_ended =
      worker_.join_within(std::chrono::seconds(10)) && budget_worker_.join_within(std::chrono::seconds(10));
  // Thrown only at the end, so a late mission thread does not keep the link from being ended.
  if (!missions_ended || !others_ended)
    throw Unavailable("The session hub's threads did not end in time at shutdown.");
}

bool AgentSessions::busy() {
  return db([](sqlite::Connection& c) {
    return c.query_one("SELECT 1 FROM sessions WHERE status IN ('working','starting') LIMIT 1").has_value();
  });
}

Json AgentSessions::session(const std::string& sid, const std::string& project) {
  return db([&](sqlite::Connection& c) { return session(c, sid, project); });
}

bool AgentSessions::holds_token(const std::string& token) {
  // Without this, an empty token would match a session row whose token is stored as empty text.
  if (token.empty()) return false;
  return db([&](sqlite::Connection& c) { return c.query_one("SELECT 1 FROM sessions WHERE token=?", {token}).has_value(); });
}

// An empty `project` skips the ownership check. An unknown id and another project's session get
// the same message, so the answer does not reveal which ids exist.
Json AgentSessions::session(sqlite::Connection& c, const std::string& sid, const std::string& project) {
  auto row = c.query_one("SELECT * FROM sessions WHERE id=?", {sid});
  if (!row || (!project.empty() && row->text("project") != project))
    throw UserError("This agent session belongs to a different project or is unavailable.");
  return row->json();
}

void AgentSessions::event(const std::string& sid, const std::string& kind, const Json& body) {
  auto text = body.is_string() ? body.get<std::string>() : platform::json_text(body, platform::Style::compact_raw());
  // The event and its trace share one database use, so both are stored or neither; the trace
  // receives the sequence number of the row just inserted.
  db([&](sqlite::Connection& c) {
    c.run("INSERT INTO events(session_id,kind,body,time) VALUES(?,?,?,?)", {sid, kind, text, now()});
    agent_traces::capture(c, sid, kind, text, c.last_insert_id());
  });
  if (kind != "terminal") return;
  auto row = session(sid);
  // Runs after the insert, so a refused log append throws to the caller although the event was
  // already recorded.
  append_log(vault::location(field(row, "project"), true) / "sessions", sid, text);
}

// Writes to the runner's store, not to the hub's own database; a null or empty receipt becomes
// "{}".
void AgentSessions::city_event(const Json& row, const std::string& kind, const Json& receipt) {
  auto summary = receipt.is_null() || receipt.empty() ? std::string("{}") : platform::json_text(receipt);
  runner.store.db([&](sqlite::Connection& c) {
    service::Store::event(c, field(row, "id"), kind, field(row, "agent"), summary);
  });
}

std::string AgentSessions::now() { return platform::clock::text(clock_()); }

// Seconds since the clock's epoch with the fraction kept, from the same replaceable clock as
// now().
double AgentSessions::wall() {
  return std::chrono::duration<double>(clock_().time_since_epoch()).count();
}

// Reports a failure only when its text differs from the last one under `key`, so a loop failing
// each second prints one line. Success forgets the text: fail, fail, succeed, fail prints twice.
// Only exceptions derived from std::exception are held back.
bool AgentSessions::guarded(const std::string& key, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& failure) {
    std::lock_guard guard(reported_lock_);
    auto& last = reported_[key];
    if (last != failure.what()) {
      last = failure.what();
      std::cerr << "quorvel: " << key << " failed: " << last << std::endl;
    }
    return false;
  }
  std::lock_guard guard(reported_lock_);
  reported_.erase(key);
  return true;
}

}  // namespace quorvel::sessions

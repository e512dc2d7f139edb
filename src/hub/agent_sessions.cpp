/*
 * Creates and recovers the session database, queues messages for agents, and stores session events
 * with their traces. Database work goes through db(), where the outermost call opens a transaction
 * and nested calls join it, so methods here can call one another inside one use. Opening,
 * steering, hook and tool calls are passed to the attached road, and bridge requests to the
 * attached link or to the session's API worker; without a road or link they throw Unavailable.
 * enqueue() stores a message, then raises a flag that await_dispatch() consumes. Worker maps,
 * start-up text, failure reports and the dispatch flag each have a mutex apart from the database
 * lock.
 */
#include "hub/agent_sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <system_error>

#include "hub/agent_traces.h"
#include "hub/tamsoric_context.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/integration_broker.h"
#include "vault/project_vault.h"

namespace quorvel::hub {

namespace {

// The refusal text in enqueue() spells out this number, so change both together.
constexpr int QUEUE_LIMIT = 100;
// Counted in code points, not bytes, so the stored text can take more bytes than this.
constexpr std::size_t STARTUP_LIMIT = 18'000;

// IF NOT EXISTS leaves an existing table as it is, so a new sessions column belongs in MIGRATIONS
// to reach databases already on disk. enqueue() inserts into messages by position, so its six
// columns must keep their number and order.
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

// Runs on new databases too, since HUB_TABLES lacks these columns. The check against the present
// columns is needed because SQLite fails when ADD COLUMN names an existing one.
void migrate(sqlite::Connection& c) {
  auto present = c.columns("sessions");
  for (const auto& migration : MIGRATIONS)
    if (std::find(present.begin(), present.end(), migration.column) == present.end()) c.script(migration.statement);
}

// Appends one event's text to the session's terminal log, refusing linked targets.
void append_log(const fs::path& folder, const std::string& sid, const std::string& text) {
  // Checked before the folders are created, so that nothing is made through a link, and again
  // below once the folder exists.
  if (platform::files::is_link(folder)) throw UserError("Linked terminal archive is unavailable.");
  platform::files::create_private_folders(folder);
  auto log = folder / (sid + ".terminal.log");
  if (platform::files::is_link(folder) || platform::files::is_link(log))
    throw UserError("Linked terminal archive is unavailable.");
  // O_NONBLOCK keeps a named pipe put in the archive's place from holding the open
  // until a reader comes; a pipe with a reader is refused below.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  // O_NOFOLLOW makes the open itself fail if the log became a link after the check above. A named
  // pipe without a reader also ends here.
  if (fd < 0) throw FolderUnavailable(log.string() + ": " + std::generic_category().message(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw FolderUnavailable(log.string() + ": not a regular file");
  }
  // errno is saved at once because close() may overwrite it.
  auto written = ::write(fd, text.data(), text.size());
  int saved = errno;
  ::close(fd);
  // A short write counts as a failure and is not continued; the bytes already written stay in the
  // log.
  if (written != static_cast<ssize_t>(text.size()))
    throw FolderUnavailable(log.string() + ": " + std::generic_category().message(saved));
}

}  // namespace

// A missing column and a NULL one look the same to callers. Values that are not strings come back
// as their JSON text, so an integer 5 gives "5".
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
    // The bound lies just under the long long maximum of about 9.22e18, so the cast below stays
    // defined. NaN and infinities are refused here; -2.7 passes and becomes -2.
    if (!std::isfinite(number) || std::fabs(number) > 9e18) throw UserError("Use a whole number for " + name + ".");
    return static_cast<long long>(number);
  }
  if (value.is_string()) {
    auto text = std::string(platform::text::trim(value.get<std::string>()));
    std::size_t used = 0;
    // stoll throws on text without digits and on overflow; both fall through to the UserError at
    // the end. Comparing used with the length refuses trailing text: "12abc" parses 12 but uses 2
    // of 5 characters.
    try {
      auto number = std::stoll(text, &used, 10);
      if (used == text.size() && !text.empty()) return number;
    } catch (const std::exception&) {
    }
  }
  throw UserError("Use a whole number for " + name + ".");
}

// Unlike whole_number(), this does not parse text: a string "5" or a boolean gives the fallback.
double number(const Json& row, const std::string& column, double fallback) {
  auto found = row.find(column);
  return found != row.end() && found->is_number() ? found->get<double>() : fallback;
}

void StopEvent::set() {
  {
    // Changing the flag under the mutex keeps a waiter from missing the notification between its
    // check and its sleep.
    std::lock_guard guard(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

bool StopEvent::is_set() {
  std::lock_guard guard(mutex_);
  return set_;
}

// The predicate makes an event that is already set return at once and ignores spurious wake-ups.
bool StopEvent::wait(std::chrono::milliseconds timeout) {
  std::unique_lock guard(mutex_);
  return changed_.wait_for(guard, timeout, [this] { return set_; });
}

// One object serves one run, because ended_ stays set afterwards. An exception leaving the body
// ends the process, as does destroying or restarting the object while its thread is unjoined.
void HubThread::start(std::function<void()> body) {
  thread_ = std::thread([this, body = std::move(body)] {
    body();
    ended_.set();
  });
}

bool HubThread::join_within(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  // On a time-out the thread keeps running and stays joinable, so the caller can wait again. Once
  // ended_ is set, the join below waits just for the thread's last steps.
  if (!ended_.wait(limit)) return false;
  thread_.join();
  return true;
}

void HubThread::join() {
  if (thread_.joinable()) thread_.join();
}

AgentSessions::AgentSessions(service::Runner& runner, int port) : AgentSessions(runner, port, Options{}) {}

// The WAL mode set on the writer lets readers work while a commit is under way, and query_only
// makes a write attempted through read() fail.
AgentSessions::AgentSessions(service::Runner& runner, int port, Options options)
    : runner(runner),
      port(port),
      file(runner.data / "agent-sessions.sqlite3"),
      clock_(std::move(options.clock)),
      connections_(file, std::chrono::seconds(15), 1, [](sqlite::Connection& c) {
        // One synced append to the log per commit, as durable as the rollback journal's
        // several syncs and unlink.
        c.script("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
      }),
      readers_(file, std::chrono::seconds(15), 16, [](sqlite::Connection& c) { c.script("PRAGMA query_only=ON"); }) {
  // The folder has to exist before create_tables() first uses the database file in it.
  platform::files::create_private_folders(runner.data);
  create_tables();
}

void AgentSessions::close_connections() {
  // This keeps db() out, but read() does not take the lock, so readers must have finished before
  // the call.
  std::lock_guard guard(lock);
  // The readers first: the writer, closing last, folds the log into the file.
  readers_.close_idle();
  connections_.close_idle();
}

// The link is stored before the road, and detach() clears them in reverse, so whenever a road is
// set a link is set too.
void AgentSessions::attach(Road& road, AgentLink& link) {
  link_ = &link;
  road_ = &road;
}

void AgentSessions::detach() {
  road_ = nullptr;
  link_ = nullptr;
}

AgentLink& AgentSessions::link() {
  // Loaded once, so a detach() between the check and the return cannot turn the result into null.
  // detach() does not wait for calls in progress, so the link must outlive them.
  auto* link = link_.load();
  if (!link) throw Unavailable("Agent sessions are not available yet.");
  return *link;
}

Road& AgentSessions::road() {
  auto* road = road_.load();
  if (!road) throw Unavailable("The agent road is not running.");
  return *road;
}

Json AgentSessions::create(const std::string& project, const std::string& agent_id,
                           const std::optional<std::string>& resume, const std::optional<std::string>& chat_model) {
  return road().create(project, agent_id, resume, chat_model);
}

Json AgentSessions::_create(const std::string& project, const std::string& agent_id,
                            const std::optional<std::string>& resume, const std::optional<std::string>& chat_model) {
  return road()._create(project, agent_id, resume, chat_model);
}

Json AgentSessions::control(const std::string& sid, const std::string& control, const Json& value,
                            const std::string& text) {
  return road().control(sid, control, value, text);
}

bool AgentSessions::recover_failed_api(const std::string& sid) { return road().recover_failed_api(sid); }

Json AgentSessions::hook(const std::string& sid, const Json& event, const std::string& token) {
  return road().hook(sid, event, token);
}

Json AgentSessions::tool(const std::string& sid, const std::string& name, const Json& args, const std::string& token) {
  return road().tool(sid, name, args, token);
}

// The first database use: the hub's tables, their restart recovery and migration,
// and the tables that neighbours keep beside them.
void AgentSessions::create_tables() {
  // A single db() use makes this one transaction: if a step throws, the status changes roll back
  // with the rest.
  db([](sqlite::Connection& c) {
    shared::setup(c);
    c.script(HUB_TABLES);
    // COALESCE is needed because NULL NOT IN (...) yields NULL, which would skip sessions without
    // a status.
    c.run("UPDATE sessions SET status='interrupted' WHERE COALESCE(status,'') NOT IN ('closed','interrupted')");
    // Whether such a message reached its agent is unknown after a restart, so it does not go back
    // to queued, where it could be sent twice.
    c.run("UPDATE messages SET status='uncertain' WHERE status='sending'");
    // Must follow the sessions update: by now every session row is closed or interrupted, so open
    // approvals of all stored sessions expire.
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
    // Gives messages without a position their rowid, in order of insertion; those already placed
    // are skipped. With an empty order table, rowids 1 to 3 take positions 1 to 3 and the next
    // enqueue() gets 4.
    c.run("INSERT INTO message_order(id,position) SELECT id,rowid FROM messages "
          "WHERE id NOT IN (SELECT id FROM message_order)");
    c.script(
        "CREATE TABLE IF NOT EXISTS delegation_commands(id TEXT PRIMARY KEY, parent TEXT, child TEXT, "
        "instruction TEXT, status TEXT)");
    // Has to come before the update, which needs the trace_spans table.
    agent_traces::setup(c);
    c.run("UPDATE trace_spans SET status='interrupted' WHERE finished IS NULL");
  });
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
  // Refused without a query, so a row whose token is empty cannot match.
  if (token.empty()) return false;
  return db([&](sqlite::Connection& c) { return c.query_one("SELECT 1 FROM sessions WHERE token=?", {token}).has_value(); });
}

Json AgentSessions::session(sqlite::Connection& c, const std::string& sid, const std::string& project) {
  auto row = c.query_one("SELECT * FROM sessions WHERE id=?", {sid});
  // A missing session and one of another project get the same sentence, so the answer does not
  // reveal that the ID exists elsewhere. An empty project skips the ownership check.
  if (!row || (!project.empty() && row->text("project") != project))
    throw UserError("This agent session belongs to a different project or is unavailable.");
  return row->json();
}

namespace {

// Strings are stored without JSON quotes, so a reader of the body cannot tell the string "{}" from
// an empty object.
std::string event_text(const Json& body) {
  return body.is_string() ? body.get<std::string>() : platform::json_text(body, platform::Style::compact_raw());
}

void insert_event(sqlite::Connection& c, const std::string& sid, const std::string& kind, const std::string& text,
                  const std::string& time, const agent_traces::Original& original) {
  c.run("INSERT INTO events(session_id,kind,body,time) VALUES(?,?,?,?)", {sid, kind, text, time});
  // last_insert_id() ties the trace to the event just inserted, so no other insert may come
  // between the two.
  agent_traces::capture(c, sid, kind, text, c.last_insert_id(), time, original);
}

}  // namespace

// Shares the caller's transaction, so the event disappears if the caller's change rolls back.
void AgentSessions::record_event(sqlite::Connection& c, const std::string& sid, const std::string& kind,
                                 const Json& body) {
  insert_event(c, sid, kind, event_text(body), now(), original);
}

void AgentSessions::event(const std::string& sid, const std::string& kind, const Json& body) {
  auto text = event_text(body);
  // Sent through terminal() so that the text reaches the log file as well as the table.
  if (kind == "terminal") return terminal(sid, {text});
  db([&](sqlite::Connection& c) { insert_event(c, sid, kind, text, now(), original); });
}

void AgentSessions::terminal(const std::string& sid, const std::vector<std::string>& pieces) {
  db([&](sqlite::Connection& c) {
    for (const auto& piece : pieces) insert_event(c, sid, "terminal", piece, now(), original);
  });
  // Joined first, so the log is opened and written once per batch. This happens after the db() use
  // above, which keeps file work out of that use.
  std::string text;
  for (const auto& piece : pieces) text += piece;
  auto row = session(sid);
  append_log(vault::location(field(row, "project"), true) / "sessions", sid, text);
}

void AgentSessions::city_event(const Json& row, const std::string& kind, const Json& receipt) {
  // A null or empty receipt is stored as an empty object.
  auto summary = receipt.is_null() || receipt.empty() ? std::string("{}") : platform::json_text(receipt);
  runner.store.db([&](sqlite::Connection& c) {
    service::Store::event(c, field(row, "id"), kind, field(row, "agent"), summary);
  });
}

std::string AgentSessions::now() { return platform::clock::text(clock_()); }

double AgentSessions::wall() {
  return std::chrono::duration<double>(clock_().time_since_epoch()).count();
}

// The step runs without reported_lock_, so a slow step does not hold up others. Exceptions not
// derived from std::exception pass through to the caller.
bool AgentSessions::guarded(const std::string& key, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& failure) {
    std::lock_guard guard(reported_lock_);
    // Just the last text per key is kept: errors A, A, B, A write three lines.
    auto& last = reported_[key];
    if (last != failure.what()) {
      last = failure.what();
      std::cerr << "quorvel: " << key << " failed: " << last << std::endl;
    }
    return false;
  }
  std::lock_guard guard(reported_lock_);
  // Forgetting the text lets the same failure be written again after a success.
  reported_.erase(key);
  return true;
}

// Checks run in this order: the session exists, the text is valid, the ID is a UUID, the ID is not
// taken by different input, the queue has room. Checking and inserting share one transaction, so
// two calls with one ID cannot both insert.
Json AgentSessions::enqueue(const std::string& sid, const Json& text, const std::string& command_id,
                            const std::string& source) {
  auto row = session(sid);
  tamsoric_context::validate_agent_message(text);
  // The canonical form is what is stored and compared, so the duplicate check depends on it.
  auto id = platform::uuid::canonical(command_id);
  auto body = text.get<std::string>();
  bool duplicate = db([&](sqlite::Connection& c) {
    // Looked up before the limit, so repeating an accepted message succeeds even when the queue is
    // full. The source is not compared.
    if (auto stored = c.query_one("SELECT * FROM messages WHERE id=?", {id})) {
      if (stored->text("session_id") != sid || stored->text("body") != body)
        throw UserError("This message ID was used for different input.");
      return true;
    }
    auto waiting = c.query_one(
        "SELECT COUNT(*) AS waiting FROM messages WHERE session_id=? AND status IN ('queued','sending')", {sid});
    // Messages being sent count too. With 99 waiting, one more is accepted as the 100th; the next
    // is refused.
    if (waiting->integer("waiting") >= QUEUE_LIMIT)
      throw UserError("This agent has 100 queued messages. Review or cancel queued work before adding more.");
    c.run("INSERT INTO messages VALUES(?,?,?,?,?,?)", {id, sid, body, source, "queued", now()});
    // Positions run across all sessions, not per session: a highest value of 7 gives 8, and an
    // empty table gives 1.
    auto next = c.query_one("SELECT COALESCE(MAX(position),0)+1 AS position FROM message_order");
    c.run("INSERT INTO message_order VALUES(?,?)", {id, next->integer("position")});
    return false;
  });
  // A duplicate adds no second vault entry and wakes nobody.
  if (!duplicate) {
    auto agent = field(row, "agent");
    vault::AppendOptions options;
    options.run_id = sid;
    options.entry_id = "message:" + id;
    options.scope = "agent";
    options.scope_key = agent;
    vault::append(field(row, "project"), "conversation", source, "Queued message for " + agent, body, options);
    wake_dispatch();
  }
  return {{"id", id}, {"duplicate", duplicate}};
}

void AgentSessions::wake_dispatch() {
  {
    std::lock_guard guard(dispatch_mutex_);
    // The flag keeps a wake-up that arrives while nobody waits.
    dispatch_wanted_ = true;
  }
  dispatch_woken_.notify_all();
}

void AgentSessions::await_dispatch(std::chrono::milliseconds limit) {
  std::unique_lock guard(dispatch_mutex_);
  dispatch_woken_.wait_for(guard, limit, [this] { return dispatch_wanted_; });
  // Cleared after a time-out as well. Several wake-ups merge into one, so the caller must look for
  // all waiting work, and a second waiting thread could miss the signal.
  dispatch_wanted_ = false;
}

// Lookup and removal share one lock, so of two callers just one gets the worker and the other gets
// null.
std::shared_ptr<ProtectedWorker> AgentSessions::take_protected(const std::string& sid) {
  std::lock_guard guard(workers_lock);
  auto found = protected_workers.find(sid);
  if (found == protected_workers.end()) return nullptr;
  auto worker = found->second;
  protected_workers.erase(found);
  return worker;
}

Json AgentSessions::call(const std::string& action, const Json& values) {
  std::shared_ptr<ApiWorker> worker;
  if (action == "write" || action == "kill" || action == "resize" || action == "redraw") {
    // The shared pointer is copied under the lock, so the worker stays alive if its entry is
    // removed meanwhile, and its methods run without the lock held.
    std::lock_guard guard(workers_lock);
    if (auto found = api_workers.find(field(values, "sessionId")); found != api_workers.end()) worker = found->second;
  }
  if (!worker) return link().call(action, values);
  if (action == "kill") {
    worker->close();
  } else if (action == "write") {
    // "\x03" is the Ctrl-C character; on an API worker it cancels the running turn, and any other
    // input is refused. resize and redraw do nothing here and return null.
    if (field(values, "data") != "\x03")
      throw UserError("This provider uses an API activity console. Send messages through Chat; it is not a terminal.");
    worker->cancel();
  }
  return nullptr;
}

std::string AgentSessions::startup_text(const std::string& sid) {
  std::lock_guard guard(startup_lock_);
  auto found = startup_output_.find(sid);
  return found == startup_output_.end() ? "" : found->second;
}

// With 17,990 characters stored and 30 added, the joined text has 18,020: the slice starts at 20
// and stores 18,000, while the caller gets all 18,020. Cutting by code points keeps a UTF-8
// character from being split.
std::string AgentSessions::add_startup(const std::string& sid, const std::string& data) {
  std::lock_guard guard(startup_lock_);
  auto joined = startup_output_[sid] + data;
  auto points = platform::text::code_points(joined);
  startup_output_[sid] = points > STARTUP_LIMIT
                             ? std::string(platform::text::code_point_slice(joined, points - STARTUP_LIMIT, STARTUP_LIMIT))
                             : joined;
  return joined;
}

bool AgentSessions::trust_answered(const std::string& sid) {
  std::lock_guard guard(startup_lock_);
  return trust_answered_.count(sid) > 0;
}

// Testing and marking are one step under the lock, so just one of several threads gets true.
// Calling trust_answered() first does not give that guarantee.
bool AgentSessions::answer_trust(const std::string& sid) {
  std::lock_guard guard(startup_lock_);
  return trust_answered_.insert(sid).second;
}

// Without this, a reopened session would still show its earlier output, and answer_trust() would
// return false for its new trust screen.
void AgentSessions::forget_startup(const std::string& sid) {
  std::lock_guard guard(startup_lock_);
  startup_output_.erase(sid);
  trust_answered_.erase(sid);
}

}  // namespace quorvel::hub

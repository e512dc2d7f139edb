// Closing runs, the dispatch hold and notices, and the owner's closing commands and view.
#include "project/project_closing.h"

#include <algorithm>
#include <mutex>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "platform/uuid.h"
#include "service/runner.h"
#include "team/organization.h"
#include "vault/project_vault.h"
#include "work/structured_requests.h"
#include "workers/closing_cleanup.h"

namespace quorvel::project {

namespace sqlite = platform::sqlite;
using hub::field;

namespace {

// The partial unique index lets a project hold one run among these five statuses, while cancelled
// and reopened rows fall outside it and pile up as history. active() spells out the same list, so
// both must change together; IF NOT EXISTS also leaves an index already in a database with its old
// condition.
constexpr const char* CLOSING_TABLES =
    "CREATE TABLE IF NOT EXISTS closing_runs(id TEXT PRIMARY KEY, project TEXT, status TEXT, version INTEGER, "
    "chief_session TEXT, auto_close INTEGER, created TEXT, deadline REAL, detail TEXT);"
    "CREATE UNIQUE INDEX IF NOT EXISTS one_active_closing ON closing_runs(project) "
    "WHERE status IN ('collecting','reviewing','ready','needs_attention','closed');"
    "CREATE TABLE IF NOT EXISTS closing_members(closing_id TEXT, session_id TEXT, agent TEXT, kind TEXT, "
    "request_id TEXT, phase TEXT, report TEXT, PRIMARY KEY(closing_id, session_id))";

// Added to the wall clock when a run starts and tested by the tick while the run is collecting or
// reviewing; a ready run no longer expires. The refusal in advance() says six minutes in words
// (360 / 60), so the two must stay in step.
constexpr double DEADLINE_SECONDS = 360;
constexpr const char* STALE = "Closing progress changed. Refresh before continuing.";
constexpr const char* RESTARTED =
    "Service restarted during closing. Inspect the saved reports and cancel before starting a new collection.";
constexpr const char* STATE_DETAIL =
    "The current turn can finish. New project dispatch waits while workers save reports and Tolvane checks every "
    "acknowledgement. Source files are never committed, applied or deleted by closing. Closed sessions retain their "
    "queued work.";

// The canonical text of the UUID in `body[key]`; NotFound without it, the parser's
// refusal for anything else.
std::string uuid_member(const Json& body, const std::string& key) {
  const Json& value = platform::required(body, key);
  // The type test has to come first, because get_ref needs a value that already is a string.
  if (!value.is_string()) throw UserError(platform::uuid::malformed);
  return platform::uuid::canonical(value.get_ref<const std::string&>());
}

// A session's agent configuration offers the structured request tools.
bool answers_requests(service::Runner& runner, const std::string& sid) {
  auto config = platform::read_json_file(runner.data / "agent-configs" / (sid + ".json"));
  // A configuration that is not an object, or lacks the key, counts as unable to answer, and
  // start() then refuses the whole collection.
  return config.is_object() && platform::truthy(config.value("structuredRequests", Json()));
}

}  // namespace

namespace project_closing {

Json report_schema(bool chief) {
  const Json text = {{"type", "string"}, {"minLength", 1}, {"maxLength", 3000}};
  // There is a ceiling but no minimum, so a session without blockers returns an empty list; the
  // key itself is still required, and each entry must be non-empty text.
  auto list = [&](int most) { return Json{{"type", "array"}, {"items", text}, {"maxItems", most}}; };
  Json schema = {
      {"type", "object"},
      {"properties",
       {{"status", text}, {"decisions", list(15)}, {"nextSteps", list(20)}, {"blockers", list(10)}, {"evidence", list(20)}}},
      {"required", {"status", "decisions", "nextSteps", "blockers", "evidence"}},
      {"additionalProperties", false}};
  // Since additionalProperties is false, the chief's two keys must be declared as properties to be
  // accepted at all, and required so that check_chief has both to judge.
  if (chief) {
    schema["properties"]["acknowledgedSessions"] = {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", 6}};
    schema["properties"]["readyToClose"] = {{"type", "boolean"}};
    schema["required"].push_back("acknowledgedSessions");
    schema["required"].push_back("readyToClose");
  }
  return schema;
}

void setup(sqlite::Connection& db) {
  db.script(CLOSING_TABLES);
  // CREATE TABLE above omits files_json, so a fresh table gains the column here just as an older
  // one does. The column list is read after the script has run, and the test keeps a second start
  // from adding a duplicate column, which SQLite rejects.
  auto columns = db.columns("closing_members");
  if (std::find(columns.begin(), columns.end(), "files_json") == columns.end())
    db.script("ALTER TABLE closing_members ADD COLUMN files_json TEXT");
}

std::optional<Json> active(sqlite::Connection& db, const std::string& project) {
  // Selecting from a table that does not exist is an SQL error, so the catalogue is asked first;
  // without closing tables a project simply has no active run.
  if (!db.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='closing_runs'")) return std::nullopt;
  auto row = db.query_one(
      "SELECT * FROM closing_runs WHERE project=? AND status IN "
      "('collecting','reviewing','ready','needs_attention','closed')",
      {project});
  if (!row) return std::nullopt;
  return row->json();
}

bool admitted(sqlite::Connection& db, const Json& row, const std::string& message_id) {
  auto run = active(db, row.value("project", ""));
  if (!run) return true;
  auto status = run->value("status", "");
  // In ready, needs_attention and closed nothing passes, not even a report request that was
  // already queued.
  if (status != "collecting" && status != "reviewing") return false;
  // Session, message and phase must all match. With request r1 queued for a session, r1 passes and
  // r2 is held; once confirm() marks the member acknowledged, r1 stops matching too. A request
  // passes only after queue() has written its id to the member row.
  return db
      .query_one(
          "SELECT 1 FROM closing_members WHERE closing_id=? AND session_id=? AND request_id=? AND phase='queued'",
          {run->value("id", ""), row.value("id", ""), message_id})
      .has_value();
}

std::string notice(sqlite::Connection& db, const Json& row) {
  auto run = active(db, row.value("project", ""));
  if (!run || run->value("status", "") == "closed") return "";
  auto message = row.value("active_message", Json());
  // A session with no active message holds null here, hence the string test. Under needs_attention
  // admitted() refuses the report request as well, so even that turn gets the general text below.
  if (message.is_string() && admitted(db, row, message.get<std::string>()))
    return "\nOWNER CLOSING REQUEST: save a truthful state/next-steps report using this turn\u2019s structured schema; no "
           "new project work or external effects.\n";
  return "\nOWNER REQUESTED CLOSING TIME. Finish the current bounded step at a sensible point, record any blockers and "
         "your result, then finish the turn. Preserve work in your copy and vault. Do not begin new tasks; a "
         "closing-summary request follows. This is not permission to commit, apply source or run external tools.\n";
}

}  // namespace project_closing

Closing::Closing(hub::AgentSessions& manager, work::StructuredRequests& structured)
    : manager(manager), structured(structured) {
  manager.db([](sqlite::Connection& c) {
    project_closing::setup(c);
    // The tables must exist before this update. Closed runs are left alone, so their hold on
    // dispatch survives a restart, and the runs marked here keep holding it until the owner
    // cancels. The raised version makes commands based on an earlier view stale.
    c.run("UPDATE closing_runs SET status='needs_attention',version=version+1,detail=? "
          "WHERE status IN ('collecting','reviewing','ready')",
          {RESTARTED});
  });
}

Json Closing::get(const std::string& project, const std::string& rid) {
  auto row = manager.db([&](sqlite::Connection& c) {
    return c.query_one("SELECT * FROM closing_runs WHERE project=? AND id=?", {project, rid});
  });
  if (!row) throw UserError("This closing request belongs to another project or is unavailable.");
  return row->json();
}

Json Closing::members(const std::string& rid) {
  return manager.db([&](sqlite::Connection& c) {
    // The chief leads only because 'chief' sorts before 'worker' as text; a new kind name could
    // change that order.
    return sqlite::rows_json(c.query("SELECT * FROM closing_members WHERE closing_id=? ORDER BY kind, agent", {rid}));
  });
}

void Closing::update(const std::string& rid, const std::string& status, const std::string& detail) {
  manager.db([&](sqlite::Connection& c) {
    // The version rises in the same statement as the status, so no change goes unseen by action().
    // A run that goes straight through has version 1 at start, 2 at reviewing, 3 at ready and 4 at
    // closed.
    c.run("UPDATE closing_runs SET status=?,detail=?,version=version+1 WHERE id=?", {status, detail, rid});
  });
}

Json Closing::state(const std::string& project) {
  auto runs = manager.db([&](sqlite::Connection& c) {
    // The rowid settles the order of runs created at the same recorded time.
    return sqlite::rows_json(
        c.query("SELECT * FROM closing_runs WHERE project=? ORDER BY created DESC, rowid DESC LIMIT 20", {project}));
  });
  for (auto& run : runs) {
    const auto rid = field(run, "id");
    run["members"] = members(rid);
    for (auto& member : run["members"]) {
      const auto report = field(member, "report");
      // A member that has not reported has no text to parse, so it is shown as null.
      member["report"] = report.empty() ? Json() : platform::parse_json(report);
    }
    run["cleanupCandidates"] =
        field(run, "status") == "closed" ? workers::closing_cleanup::candidates(manager, project, rid) : Json::array();
  }
  return {{"runs", runs}, {"detail", STATE_DETAIL}};
}

Json Closing::action(const std::string& project, const Json& body) {
  const Json action = body.value("action", Json());
  if (action == "retire-temporary") return retire_temporary(project, body);
  // tick() takes the same lock, so it cannot move the run between the version check and the
  // command that relies on it.
  std::lock_guard hold(manager.creation_lock);
  // Start comes before the lookup because its run does not exist yet and it carries no version.
  if (action == "start") return start(project, body);
  auto run = get(project, uuid_member(body, "id"));
  // With the run at version 3, a command sent from a view of version 2 is refused, so the owner
  // acts on what is stored now.
  if (platform::differ(body.value("version", Json()), run["version"])) throw UserError(STALE);
  if (action == "cancel") return cancel(project, run);
  if (action == "reopen") return reopen(project, run);
  if (action == "finish") return finish(run);
  throw UserError("Unknown closing-time action.");
}

// Records the run and its roster; the tick asks for the reports. A session that failed
// can answer nothing, so it stays out of the roster, as closed and interrupted ones do.
Json Closing::start(const std::string& project, const Json& body) {
  // The caller's command id becomes the run id, which is what lets a repeated start be recognised.
  const auto rid = uuid_member(body, "commandId");
  const Json auto_close = body.value("autoClose", Json(false));
  if (!auto_close.is_boolean()) throw UserError("Choose whether to close sessions after collecting reports.");
  const bool close = auto_close.get<bool>();
  // No value means the run is already recorded; an empty list means no session is open and ends in
  // the missing chief refusal.
  auto roster = manager.db([&](sqlite::Connection& c) -> std::optional<std::vector<Json>> {
    // This lookup must precede the active-run test, or a repeated start would be refused because
    // of its own run. A repeat with another project or another autoClose is an error, not a
    // duplicate.
    if (auto found = c.query_one("SELECT project,auto_close FROM closing_runs WHERE id=?", {rid})) {
      if (found->text("project") != project || (found->integer("auto_close") != 0) != close)
        throw UserError("This closing ID contains different settings.");
      return std::nullopt;
    }
    if (project_closing::active(c, project)) throw UserError("Finish or cancel the existing closing request first.");
    // COALESCE keeps sessions whose status is NULL, since NULL NOT IN (...) is not true and would
    // drop them from the roster.
    return sqlite::rows_json(c.query("SELECT * FROM sessions WHERE project=? AND COALESCE(status,'') NOT IN "
                                     "('closed','interrupted','failed') ORDER BY rowid",
                                     {project}));
  });
  if (!roster) return {{"id", rid}, {"duplicate", true}};
  std::string chief;
  for (const auto& row : *roster)
    if (field(row, "agent") == team::CHIEF) {
      // The first chief session by rowid takes the role; a further session of the same agent joins
      // the roster as a worker.
      chief = field(row, "id");
      break;
    }
  if (chief.empty()) throw UserError("Open the Tolvane Chief session before collecting closing reports.");
  for (const auto& row : *roster)
    if (field(row, "status") == "maintenance" || field(row, "status") == "closing")
      throw UserError("Wait for the current working-copy maintenance or session close.");
  Json sessions = Json::array();
  for (const auto& row : *roster) {
    if (!answers_requests(manager.runner, field(row, "id")))
      throw UserError("Reopen older sessions to enable structured closing reports.");
    sessions.push_back(field(row, "id"));
  }

  // The refusals above come before this first write, and the vault is written before the run is
  // inserted: if it throws, no run exists and dispatch is not held. The entry id derives from the
  // run id, so a retry names the same entry.
  vault::before(project, "user", rid, "start-closing-time");
  vault::AppendOptions options;
  options.entry_id = "closing:" + rid;
  vault::append(project, "control", "user", "Requested closing reports",
                Json{{"id", rid}, {"sessions", sessions}, {"autoClose", close}}, options);
  manager.db([&](sqlite::Connection& c) {
    c.run("INSERT INTO closing_runs(id,project,status,version,chief_session,auto_close,created,deadline,detail) "
          "VALUES(?,?,'collecting',1,?,?,?,?,?)",
          {rid, project, chief, close ? 1 : 0, manager.now(), manager.wall() + DEADLINE_SECONDS,
           "Waiting for current turns, then collecting worker reports."});
    // The NULL request_id is how advance() knows that a member has not been asked yet.
    for (const auto& row : *roster)
      c.run("INSERT INTO closing_members(closing_id,session_id,agent,kind,request_id,phase,report) "
            "VALUES(?,?,?,?,NULL,'pending',NULL)",
            {rid, field(row, "id"), field(row, "agent"), field(row, "id") == chief ? "chief" : "worker"});
  });
  return {{"id", rid}, {"status", "collecting"}};
}

// The run is cancelled before its requests are stopped, so a failing stop still leaves
// dispatch released; queued project work and saved reports stay as they are.
Json Closing::cancel(const std::string& project, const Json& run) {
  const auto status = field(run, "status");
  // A run in needs_attention may still be cancelled, which is its way out; a closed one has to be
  // reopened instead.
  if (status == "cancelled" || status == "reopened" || status == "closed")
    throw UserError("This collection has already ended.");
  const auto rid = field(run, "id");
  update(rid, "cancelled", "Closing cancelled. Saved reports remain; queued project work is preserved.");
  // Members never asked have no request to stop.
  for (const auto& member : members(rid))
    if (!field(member, "request_id").empty())
      structured.abort(field(member, "request_id"), "The owner cancelled closing time.");
  journal(project, "Cancelled closing time", Json{{"id", rid}});
  return {{"cancelled", true}};
}

Json Closing::reopen(const std::string& project, const Json& run) {
  if (field(run, "status") != "closed") throw UserError("Only a closed city can reopen dispatch.");
  // Only the run changes: its sessions stay closed, and leaving the active statuses releases
  // dispatch and permits a new start.
  update(field(run, "id"), "reopened",
         "Dispatch is available. Reopen saved sessions or resume plans after inspecting their histories.");
  journal(project, "Reopened city dispatch", Json{{"id", field(run, "id")}});
  return {{"reopened", true}};
}

// The owner's record of a change already committed. A vault that fails now cannot undo
// the change, so the failure goes to standard error and the answer stays the change's.
void Closing::journal(const std::string& project, const std::string& title, const Json& body) {
  manager.guarded("closing journal", [&] { vault::append(project, "control", "user", title, body); });
}

// Without `creation_lock`: the retirement checks its candidates again under its own lock.
Json Closing::retire_temporary(const std::string& project, const Json& body) {
  auto run = get(project, uuid_member(body, "id"));
  // A reopened run is refused too, as is a version read before the close.
  if (field(run, "status") != "closed" || platform::differ(body.value("version", Json()), run["version"]))
    throw UserError("Refresh the completed closing report before cleanup.");
  return workers::closing_cleanup::retire(manager, project, body);
}

}  // namespace quorvel::project

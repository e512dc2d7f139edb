// Records and rules, the owner's view and commands, and starting an operation.
// Completion, the identity gate and the schedule are in context_maintenance_hooks.cpp.
#include "sessions/context_maintenance.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "project/project_closing.h"
#include "sessions/agent_submission.h"
#include "team/organization.h"
#include "vault/project_vault.h"
#include "work/autonomy_policy.h"
#include "work/usage_budgets.h"

namespace quorvel::sessions::context_maintenance {

namespace sqlite = platform::sqlite;
using hub::AgentSessions;
using hub::field;

namespace {

// An operation starts as preparing and becomes submitted just before Enter is sent. A failure on
// the way makes it uncertain, and the owner's dismissal turns that into abandoned. The primary key
// of context_rules allows one rule per project and action, which save_rule relies on when it
// replaces the row.
constexpr const char* TABLES =
    "CREATE TABLE IF NOT EXISTS context_rules(project TEXT, action TEXT, version INTEGER, definition TEXT, "
    "last_run REAL, PRIMARY KEY(project, action));"
    "CREATE TABLE IF NOT EXISTS context_operations(id TEXT PRIMARY KEY, session_id TEXT, action TEXT, "
    "provider_before TEXT, provider_after TEXT, status TEXT, source TEXT, started REAL, finished REAL, "
    "detail TEXT, instruction TEXT);"
    "CREATE TABLE IF NOT EXISTS provider_lineage(session_id TEXT, provider_id TEXT, previous_id TEXT, "
    "reason TEXT, created REAL, PRIMARY KEY(session_id, provider_id));"
    "CREATE TABLE IF NOT EXISTS context_boundaries(session_id TEXT PRIMARY KEY, provider_id TEXT, started REAL);"
    "CREATE TABLE IF NOT EXISTS context_compact_latches(session_id TEXT PRIMARY KEY, turns INTEGER)";

constexpr const char* VIEW_DETAIL =
    "Both schedules start disabled. Only idle agents with a fresh measured context are eligible. Holds, active "
    "work and unanswered operations defer cleanup. Clear resets conversation context; project vault, files and "
    "saved history remain.";
// Stored as the detail of a new operation before anything is typed, and replaced if the start
// fails or the owner dismisses it.
constexpr const char* WAITING = "Waiting for provider receipt.";
// Thrown by start when no echo appears, and so also saved as the detail of the uncertain
// operation.
constexpr const char* UNACKNOWLEDGED =
    "The terminal did not acknowledge the context command. Inspect its input; it will not be sent twice.";
constexpr const char* DISMISSED = "Owner dismissed after closing the process and inspecting history. No automatic replay.";

// Serves both as the view of a rule that was never saved and as the list of keys save_rule takes
// over. Another key in a request is dropped, and a new setting has to be added here to be stored.
const Json& DEFAULT() {
  static const Json defaults = {
      {"enabled", false},
      {"everySeconds", 7200},
      {"minContextPct", 75},
      {"minContextPctLargeWindow", 60},
      {"message",
       "Preserve current plans, decisions, unresolved questions and evidence references. Consult the project vault "
       "before continuing."}};
  return defaults;
}

// Comparing a Json value with text is false for null and other types, so callers need no type
// check first. After a true result, get<std::string>() cannot fail.
bool kind_of_maintenance(const Json& kind) { return kind == "compact" || kind == "clear"; }

// A JSON whole number (never a boolean or a fraction) from `low` to `high`.
bool whole_between(const Json& value, long long low, long long high) {
  if (!value.is_number_integer()) return false;
  // An unsigned value above the signed range would turn negative in the get below, so it is
  // compared as unsigned first. This needs a `high` that is not negative.
  if (value.is_number_unsigned() && value.get<unsigned long long>() > static_cast<unsigned long long>(high)) return false;
  auto number = value.get<long long>();
  return number >= low && number <= high;
}

// The reminder sentence that the kind's bound gives: a compact reminder is typed, so
// its folded words must stay within what the tool takes as a command.
std::optional<std::string> reminder_refusal(const std::string& kind, const Json& message) {
  // Both kinds share the limit of 2000 raw characters and the ban on control characters. Compact
  // has the tighter limit on the folded text as well, since only its reminder is typed into the
  // terminal.
  const bool compact = kind == "compact";
  const std::string sentence = compact ? "Use a context reminder up to 700 characters."
                                       : "Use a context reminder up to 2,000 characters.";
  if (!message.is_string()) return sentence;
  const auto& text = message.get_ref<const std::string&>();
  if (platform::text::code_points(text) > 2000) return sentence;
  // Newline and tab pass, but a byte such as escape (0x1b) is refused because a terminal would act
  // on it. The unsigned type matters: as signed char, the bytes of non-ASCII UTF-8 text would be
  // negative and fail this test.
  for (unsigned char c : text)
    if (c < 0x20 && c != '\n' && c != '\t') return sentence;
  // Measured after folding because command() types the folded form, so spacing that folds away
  // does not count against the limit.
  if (compact && platform::text::code_points(reflow(text)) > COMPACT_REMINDER_LIMIT) return sentence;
  return std::nullopt;
}

// The typed command of `kind` with the reminder `instruction`.
std::string command(const std::string& kind, const std::string& instruction) {
  // For compact with "Keep plans" this gives "/compact Keep plans", and with an empty reminder
  // just "/compact". A clear drops its reminder and is typed as "/clear", although the reminder is
  // still stored with the operation.
  auto folded = reflow(instruction);
  return "/" + kind + (kind == "compact" && !folded.empty() ? " " + folded : "");
}

// An unsaved rule shows version 0 and the defaults, and 0 is the version save_rule expects for the
// first save.
Json rule_view(sqlite::Connection& c, const std::string& project, const std::string& kind) {
  auto stored = c.query_one("SELECT * FROM context_rules WHERE project=? AND action=?", {project, kind});
  Json rule = {{"action", kind},
               {"version", stored ? stored->integer("version") : 0},
               {"lastRun", stored && !stored->is_null("last_run") ? Json(stored->real("last_run")) : Json()}};
  // A stored definition is used whole: a key it lacks is not filled in from the defaults. Since
  // save_rule stores only the default keys, the merge cannot overwrite action, version or lastRun.
  rule.update(stored ? platform::parse_json(stored->text("definition")) : DEFAULT());
  return rule;
}

void name_agents(Json& rows, const std::map<std::string, std::string>& names) {
  for (auto& row : rows) {
    auto agent = field(row, "agent");
    auto found = names.find(agent);
    // An agent without a name in the registry is shown by its id.
    row["agentName"] = found == names.end() ? agent : found->second;
  }
}

// Validates the complete definition before the database is touched, then replaces the rule only if
// the caller saw its current version.
Json save_rule(AgentSessions& manager, const std::string& project, const Json& body) {
  const Json kind = body.value("kind", Json());
  Json definition = Json::object();
  // A key missing from the request takes its default, not the value saved earlier, so an edit must
  // send the complete rule.
  for (const auto& [key, fallback] : DEFAULT().items()) definition[key] = body.contains(key) ? body[key] : fallback;
  if (!kind_of_maintenance(kind) || !definition["enabled"].is_boolean() ||
      !whole_between(definition["everySeconds"], 60, 86400))
    throw UserError("Choose compact or clear and a cadence from one minute to one day.");
  for (const char* key : {"minContextPct", "minContextPctLargeWindow"}) {
    const Json& share = definition[key];
    // Whole numbers and fractions are both accepted, and so are the limits 0 and 100 themselves.
    if (!share.is_number() || !std::isfinite(share.get<double>()) || share.get<double>() < 0 || share.get<double>() > 100)
      throw UserError("Context thresholds must be from 0 to 100 percent.");
  }
  const std::string action = kind.get<std::string>();
  if (auto refusal = reminder_refusal(action, definition["message"])) throw UserError(*refusal);
  const Json& claimed = body.value("version", Json());
  long long version = manager.db([&](sqlite::Connection& c) {
    auto stored = c.query_one("SELECT version,last_run FROM context_rules WHERE project=? AND action=?", {project, action});
    long long current = stored ? stored->integer("version") : 0;
    // With both bounds equal to `current`, only that exact whole number passes. If two editors
    // both hold version 3, the first save writes 4 and the second is refused instead of
    // overwriting it.
    if (!whole_between(claimed, current, current)) throw UserError("This context rule changed. Refresh first.");
    // The first save sets last_run to the current time, and later saves carry the stored value
    // over, so editing a rule does not restart its interval.
    c.run("INSERT OR REPLACE INTO context_rules(project,action,version,definition,last_run) VALUES(?,?,?,?,?)",
          {project, action, current + 1, platform::json_text(definition),
           stored ? stored->real("last_run") : manager.wall()});
    return current + 1;
  });
  // Written after the database call, so a save refused for its version leaves no vault record.
  vault::append(project, "trigger", "user", "Context " + action + " rule saved", definition);
  return {{"saved", true}, {"version", version}};
}

Json run_now(AgentSessions& manager, const std::string& project, const Json& body) {
  const Json& sid = platform::required(body, "sessionId");
  if (!sid.is_string()) throw UserError("This agent session belongs to a different project or is unavailable.");
  auto row = manager.session(sid.get<std::string>(), project);
  // A missing kind or commandId is passed as null and refused by the checks in start. A missing
  // message becomes an empty reminder, which is allowed.
  return start(manager, row, body.value("kind", Json()), body.value("commandId", Json()), body.value("message", Json("")),
               "user");
}

// Closes an operation whose outcome is unknown, and only marks it: nothing is typed or sent again.
Json dismiss(AgentSessions& manager, const std::string& project, const Json& body) {
  const Json& id = platform::required(body, "id");
  const std::string refusal =
      "Close the affected session and inspect its saved terminal before dismissing an uncertain operation.";
  if (!id.is_string()) throw UserError(refusal);
  auto sid = manager.db([&](sqlite::Connection& c) {
    // The join ties the operation to the project, so an id from another project finds no row and
    // gets the ordinary refusal.
    auto found = c.query_one(
        "SELECT o.session_id,o.status,s.status AS session_status FROM context_operations o JOIN sessions s "
        "ON s.id=o.session_id WHERE o.id=? AND s.project=?",
        {id.get<std::string>(), project});
    if (!found || found->text("status") != "uncertain" ||
        (found->text("session_status") != "closed" && found->text("session_status") != "interrupted"))
      throw UserError(refusal);
    // Leaving the uncertain status lifts the hold that blocked() places on the session for an
    // unfinished operation.
    c.run("UPDATE context_operations SET status='abandoned',finished=?,detail=? WHERE id=?",
          {manager.wall(), DISMISSED, id.get<std::string>()});
    return found->text("session_id");
  });
  vault::AppendOptions record;
  record.run_id = sid;
  vault::append(project, "control", "user", "Dismissed uncertain context operation", Json{{"operationId", id}}, record);
  return {{"saved", true}};
}

// The checks that refuse a start before anything is locked or written; returns the
// command id in canonical form.
std::string checked(const Json& row, const Json& kind, const Json& cid, const Json& message) {
  if (agent_submission::provider_of(row) != "claude")
    throw UserError(
        "Automatic context maintenance is not yet verified for this provider. Use a new conversation with the "
        "saved project vault instead.");
  // Must precede the reminder check, whose argument calls get<std::string>() and would throw a
  // JSON type error for a kind that is not a string.
  if (!kind_of_maintenance(kind)) throw UserError("Choose compact or clear.");
  if (auto refusal = reminder_refusal(kind.get<std::string>(), message)) throw UserError(*refusal);
  if (!cid.is_string() || !platform::uuid::valid(cid.get<std::string>())) throw UserError(platform::uuid::malformed);
  // The canonical form is what start stores and looks up, so a retry that spells the same UUID
  // differently still finds its operation.
  return platform::uuid::canonical(cid.get<std::string>());
}

// The journal entry of a requested operation. A retry after a refusal finds the entry
// of its first attempt and keeps it, as its vault revision has moved on since; one
// with another reminder is other input.
void journal_request(const Json& row, const std::string& id, const std::string& kind, const std::string& reminder,
                     const std::string& source) {
  const auto project = field(row, "project");
  const auto sid = field(row, "id");
  const auto entry = "context:" + id;
  auto receipt = vault::before(project, "harness", sid, "context-" + kind);
  // An entry can exist without an operation row: start journals the request, and its second check
  // may then refuse before the insert. The next attempt with the same id arrives here and must not
  // append a second entry.
  if (auto stored = vault::record_body(project, entry)) {
    if (platform::parse_json(*stored).value("reminder", Json()) != reminder)
      throw UserError("This operation ID belongs to different input.");
    return;
  }
  vault::AppendOptions record;
  record.run_id = sid;
  record.entry_id = entry;
  vault::append(project, "control", source, "Requested context " + kind,
                Json{{"id", id}, {"vaultRevision", receipt.value("revision", Json())}, {"reminder", reminder}}, record);
}

// Waits up to five seconds for the terminal to show `typed` (or the tool's placeholder
// of a long paste) after the event `after`. The output is read on from the last row
// seen, so a screen redrawn in many small chunks still shows its echo.
bool echoed(AgentSessions& manager, const std::string& sid, const std::string& typed, std::int64_t after) {
  // The typed text and the output go through the same clean, so the search compares like with
  // like.
  const auto wanted = agent_submission::clean(typed);
  // The steady clock keeps the wait at five seconds even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string output;
  while (std::chrono::steady_clock::now() < deadline) {
    // `output` grows across the rounds, so an echo split between two reads is still found. `after`
    // is this function's own copy and the caller's value stays as it was.
    manager.db([&](sqlite::Connection& c) { agent_submission::read_terminal(c, sid, after, output); });
    auto shown = agent_submission::clean(output);
    if (shown.find(wanted) != std::string::npos || shown.find("[Pastedtext#") != std::string::npos) return true;
    // A service stop counts as no echo, so start marks the operation uncertain and does not press
    // Enter.
    if (manager.stop.is_set()) return false;
    // With 50 ms between reads, the five seconds allow about 100 attempts.
    manager.stop.wait(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

void setup(sqlite::Connection& db) { db.script(TABLES); }

// Shared by the length check and the typed command, so the text that is measured is the text that
// is sent.
std::string reflow(std::string_view value) { return platform::text::fold_spaces(value); }

std::optional<std::string> pending_command(sqlite::Connection& db, const std::string& sid) {
  // No columns means the table does not exist in this database, which is answered as nothing
  // pending instead of failing in the query.
  if (db.columns("context_operations").empty()) return std::nullopt;
  // Only submitted rows count. One still preparing has not had its Enter sent, and an uncertain
  // one is left to the owner.
  auto pending = db.query_one(
      "SELECT action,instruction FROM context_operations WHERE session_id=? AND status='submitted' "
      "ORDER BY started DESC LIMIT 1",
      {sid});
  if (!pending) return std::nullopt;
  // The reminder is stored unfolded, and building the text with the same function as start gives
  // exactly the command that was typed.
  return command(pending->text("action"), pending->text("instruction"));
}

Json state(AgentSessions& manager, const std::string& project) {
  Json view = {{"rules", Json::array()}, {"history", Json::array()}, {"sessions", Json::array()}};
  manager.db([&](sqlite::Connection& c) {
    // Both rules are always present, compact first, even for a project that has saved neither.
    view["rules"] = Json::array({rule_view(c, project, "compact"), rule_view(c, project, "clear")});
    view["history"] = sqlite::rows_json(
        c.query("SELECT o.id,o.session_id,o.action,o.provider_before,o.provider_after,o.status,o.source,o.started,"
                "o.finished,o.detail,o.instruction,s.agent FROM context_operations o JOIN sessions s "
                "ON s.id=o.session_id WHERE s.project=? ORDER BY o.started DESC LIMIT 100",
                {project}));
    view["sessions"] = sqlite::rows_json(c.query(
        "SELECT id,agent,status FROM sessions WHERE project=? AND status NOT IN ('closed','interrupted')", {project}));
  });
  std::map<std::string, std::string> names;
  auto team = team::registry(manager.runner, Json{{"path", project}});
  // Malformed registry entries are skipped, so a damaged team file costs only the display names
  // and not the view.
  if (team.is_object() && team.value("agents", Json()).is_array())
    for (const auto& agent : team["agents"])
      if (agent.is_object() && agent.value("id", Json()).is_string() && agent.value("name", Json()).is_string())
        names[agent["id"]] = agent["name"];
  name_agents(view["history"], names);
  name_agents(view["sessions"], names);
  view["detail"] = VIEW_DETAIL;
  return view;
}

// Any name that is not one of the three, including one that is not a string, ends in the final
// refusal.
Json action(AgentSessions& manager, const std::string& project, const Json& body) {
  const Json& name = platform::required(body, "action");
  if (name == "save-context-rule") return save_rule(manager, project, body);
  if (name == "run-context") return run_now(manager, project, body);
  if (name == "dismiss-context") return dismiss(manager, project, body);
  throw UserError("Unknown context action.");
}

// Returns the first reason that holds maintenance back, or nullopt when the session is free. It
// only reads, so start can call it twice, the second time in the same database call that claims
// the session.
std::optional<std::string> blocked(sqlite::Connection& db, const Json& row, const std::string& source) {
  const auto sid = field(row, "id");
  // An idle status alone is not enough: a message still marked active means the turn is not over.
  if (field(row, "status") != "idle" || !field(row, "active_message").empty())
    return "Wait for this agent\u2019s current turn to finish.";
  // The controls are saved as JSON text, and an empty field means that no hold was ever set.
  auto saved = field(row, "controls");
  auto controls = saved.empty() ? Json::object() : platform::parse_json(saved);
  // Only a JSON true counts as a hold. A missing flag, a 1 or the text "true" does not.
  for (const char* flag : {"halted", "paused", "autoDeliveryPaused"})
    if (controls.is_object() && controls.value(flag, Json()) == true)
      return "Release the agent\u2019s hold before context maintenance.";
  if (!work::autonomy_policy::dispatch_allowed(db, row, source))
    return "The saved autonomy or turn limit holds context maintenance.";
  if (auto budget = work::usage_budgets::reason(db, row)) return budget;
  if (project::project_closing::active(db, field(row, "project"))) return "Closing time is active.";
  auto any = [&](const char* statement) { return db.query_one(statement, {sid}).has_value(); };
  // An approved decision holds the session as well as a pending one.
  if (any("SELECT 1 FROM approvals WHERE session_id=? AND status IN ('pending','approved')"))
    return "Resolve pending tool decisions first.";
  if (any("SELECT 1 FROM messages WHERE session_id=? AND status IN ('sending','uncertain')"))
    return "Inspect uncertain message delivery first.";
  // Together with creation_lock in start, this keeps a session to one unfinished operation. An
  // uncertain one keeps blocking until its status changes, for example through dismiss.
  if (any("SELECT 1 FROM context_operations WHERE session_id=? AND status IN ('preparing','submitted','uncertain')"))
    return "Inspect the unfinished context operation before trying another.";
  return std::nullopt;
}

// Runs in a fixed order: check the input, look for a duplicate, journal the request, claim the
// session, paste the command, wait for its echo, then press Enter. Refusals come before the paste.
// A failure after the claim leaves the operation uncertain, because the terminal may already hold
// the text.
Json start(AgentSessions& manager, const Json& row, const Json& kind_value, const Json& cid, const Json& message,
           const std::string& source) {
  const auto id = checked(row, kind_value, cid, message);
  const std::string kind = kind_value.get<std::string>();
  const std::string reminder = message.get<std::string>();
  const auto sid = field(row, "id");
  // Held until the function returns, including the wait for the echo, so two starts cannot both
  // pass the checks and type into the same terminal.
  std::lock_guard creation(manager.creation_lock);

  Json fresh;
  auto duplicate = manager.db([&](sqlite::Connection& c) -> std::optional<Json> {
    // A repeated id reports the stored status and types nothing, even when the first attempt ended
    // uncertain. The same id with another session, kind or reminder is refused.
    if (auto stored = c.query_one("SELECT * FROM context_operations WHERE id=?", {id})) {
      if (stored->text("session_id") != sid || stored->text("action") != kind || stored->text("instruction") != reminder)
        throw UserError("This operation ID belongs to different input.");
      return Json{{"id", id}, {"status", stored->text("status")}, {"duplicate", true}};
    }
    // The session is read again because the caller's row may be out of date by the time the lock
    // is obtained.
    fresh = AgentSessions::session(c, sid);
    if (auto hold = blocked(c, fresh, source)) throw UserError(*hold);
    return std::nullopt;
  });
  if (duplicate) return *duplicate;

  journal_request(fresh, id, kind, reminder, source);
  const auto typed = command(kind, reminder);
  auto after = manager.db([&](sqlite::Connection& c) {
    fresh = AgentSessions::session(c, sid);
    // Checked a second time because the session may have become busy or been put on hold while the
    // journal entry was written.
    if (auto hold = blocked(c, fresh, source)) throw UserError(*hold);
    // Inserted before the first terminal write, so a process that dies midway leaves a preparing
    // row, and blocked() then refuses another command for this session.
    c.run("INSERT INTO context_operations(id,session_id,action,provider_before,provider_after,status,source,started,"
          "finished,detail,instruction) VALUES(?,?,?,?,NULL,'preparing',?,?,NULL,?,?)",
          {id, sid, kind, field(fresh, "provider_id"), source, manager.wall(), WAITING, reminder});
    // Any status other than idle makes blocked() refuse, so the session is taken from here on.
    c.run("UPDATE sessions SET status='maintenance' WHERE id=?", {sid});
    // Marks the end of the earlier output. If the newest event is 41, only later ones count as the
    // echo, so an older screen with the same command cannot match. A session without events gives
    // 0.
    return c.query_one("SELECT COALESCE(MAX(seq),0) AS seq FROM events WHERE session_id=?", {sid})->integer("seq");
  });

  try {
    // The paste markers enclose the command, and the Enter that runs it is sent separately below,
    // once the text has been seen.
    const auto paste = std::string(agent_submission::PASTE_START) + typed + agent_submission::PASTE_END;
    manager.call("write", {{"sessionId", sid}, {"data", paste}});
    if (!echoed(manager, sid, typed, after)) throw Unavailable(UNACKNOWLEDGED);
    manager.db([&](sqlite::Connection& c) {
      // Set before Enter, because pending_command finds only submitted rows and the command can
      // take effect as soon as the key arrives.
      c.run("UPDATE context_operations SET status='submitted' WHERE id=? AND status='preparing'", {id});
    });
    manager.call("write", {{"sessionId", sid}, {"data", "\r"}});
  } catch (const std::exception& failure) {
    const std::string text = platform::failure_text(failure, "The context command failed.");
    manager.db([&](sqlite::Connection& c) {
      // A completion recorded before the failure was handled is kept; any other status becomes
      // uncertain. The failure text is cut to 1000 characters.
      c.run("UPDATE context_operations SET status='uncertain',detail=? WHERE id=? AND status<>'completed'",
            {std::string(platform::text::code_point_prefix(text, 1000)), id});
    });
    // The caller still gets the original error. Trying again with the same id then returns the
    // uncertain status as a duplicate.
    throw;
  }
  // Here submitted means that Enter was sent, not that the provider has finished the command.
  return {{"id", id}, {"status", "submitted"}, {"duplicate", false}};
}

}  // namespace quorvel::sessions::context_maintenance

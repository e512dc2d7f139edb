// Completion from the tool's hook events, the identity gate of every hook event, and
// the schedule.
#include <filesystem>

#include "hub/agent_sessions.h"
#include "hub/provider_metrics.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/uuid.h"
#include "sessions/agent_submission.h"
#include "sessions/context_maintenance.h"
#include "vault/project_vault.h"

namespace quorvel::sessions::context_maintenance {

namespace fs = std::filesystem;
namespace sqlite = platform::sqlite;
using hub::AgentSessions;
using hub::field;
using platform::text_member;

namespace {

// Strict limit for change: an operation or boundary vouches for a new id while its `started` is
// above now minus 300. With now at 1000, a start at 701 still counts and one at 700 does not.
constexpr double WITNESS_AGE = 300;
// Used by tick with the opposite comparison: an open operation expires once `started` is below now
// minus 300. With now at 1000, a start at 699 expires and one at 700 stays open.
constexpr double EXPIRY_AGE = 300;
// Inclusive lower bound: a window of exactly 1,000,000 already takes the large-window threshold in
// due.
constexpr double LARGE_WINDOW = 1'000'000;
constexpr const char* SCHEDULE = "context-schedule";
constexpr const char* COMPLETED =
    "The agent confirmed its context is ready; current project decisions were loaded again.";
constexpr const char* EXPIRED = "Completion receipt missing. Inspect saved terminal history; automatic replay is disabled.";

// Counts "closing" as gone too, so a session on its way out takes no new conversation id. The
// expiry query in tick is narrower and looks for "closed" and "interrupted".
bool gone(const std::string& status) { return status == "closed" || status == "interrupted" || status == "closing"; }

// The reported id in canonical form and the reported folder resolved, or none when
// either has the wrong type or the id is no UUID.
struct Reported {
  // Canonical spelling matters because ownership and lineage are checked by comparing text in SQL.
  std::string id;
  std::string cwd;
};
// A missing `cwd` is read as an empty one and becomes the current folder of this process. The
// workspace function below does the same, so two empty folders compare equal.
std::optional<Reported> reported(const Json& event) {
  const Json& id = platform::member(event, "session_id");
  const Json& cwd = event.value("cwd", Json(""));
  if (!id.is_string() || !cwd.is_string() || !platform::uuid::valid(id.get<std::string>())) return std::nullopt;
  const auto& folder = cwd.get_ref<const std::string&>();
  return Reported{platform::uuid::canonical(id.get<std::string>()),
                  platform::files::resolved_text(folder.empty() ? fs::current_path() : fs::path(folder))};
}

// Must resolve a folder exactly as reported does, because bind_first and change compare the two
// results as plain text.
std::string workspace(const Json& row) {
  auto folder = field(row, "workspace");
  return platform::files::resolved_text(folder.empty() ? fs::current_path() : fs::path(folder));
}

// The session's own row is left out, so holding the id itself is no conflict. Call it in the same
// `db` use as the write that depends on the answer.
bool owned_elsewhere(sqlite::Connection& c, const std::string& sid, const std::string& id) {
  return c.query_one("SELECT 1 FROM sessions WHERE provider_id=? AND id<>?", {id, sid}).has_value();
}

// Takes the row by value: the caller's row keeps the old id, and code that needs the new one must
// go on with the returned copy.
Json bound(Json row, const std::string& id) {
  row["provider_id"] = id;
  return row;
}

// The first conversation of a Codex session, at its own start.
Json bind_first(AgentSessions& manager, const Json& row, const Json& event, double now) {
  const auto sid = field(row, "id");
  // All three conditions must hold. A resumed or already running session cannot gain its first id
  // here, even when nothing is bound yet.
  if (text_member(event, "hook_event_name") != "SessionStart" || text_member(event, "source") != "startup" ||
      field(row, "status") != "starting")
    throw UserError("Codex must identify its new conversation before starting work.");
  auto found = reported(event);
  if (!found) throw UserError("Invalid Codex session identity.");
  if (found->cwd != workspace(row)) throw UserError("Codex started in a different workspace.");
  manager.db([&](sqlite::Connection& c) {
    if (owned_elsewhere(c, sid, found->id)) throw UserError("That provider identity is already owned.");
    // Repeats the unbound and starting conditions inside the write, because `row` was read
    // earlier. If another event bound the session in the meantime, no row changes and the throw
    // keeps the first binding.
    if (!c.run("UPDATE sessions SET provider_id=? WHERE id=? AND COALESCE(provider_id,'')='' AND status='starting'",
               {found->id, sid}))
      throw UserError("Codex session identity was already bound.");
    // The empty `previous_id` marks the start of the chain. Having the first id in the lineage
    // also lets change refuse it as a later "new" conversation.
    c.run("INSERT INTO provider_lineage(session_id,provider_id,previous_id,reason,created) VALUES(?,?,'','startup',?)",
          {sid, found->id, now});
  });
  return bound(row, found->id);
}

// A new conversation id at a compaction or clear that was asked for or announced.
Json change(AgentSessions& manager, const Json& row, const Json& event, double now) {
  // Must run before observe handles the same event: observe sets the operation to `completed`, and
  // a completed operation no longer counts as a witness here.
  const auto sid = field(row, "id");
  const auto source = text_member(event, "source");
  if (text_member(event, "hook_event_name") != "SessionStart" || (source != "clear" && source != "compact"))
    throw UserError("The provider session changed.");
  auto found = reported(event);
  if (!found) throw UserError("Invalid provider context identity.");
  if (found->cwd != workspace(row) || gone(field(row, "status")))
    throw UserError("This context boundary belongs to a different workspace.");
  const auto previous = field(row, "provider_id");
  manager.db([&](sqlite::Connection& c) {
    // The operation must be of the same kind as the event, so a requested compact does not excuse
    // a clear. `preparing` counts as well, which accepts an event that arrives before the
    // operation is marked `submitted`.
    bool asked = c.query_one("SELECT 1 FROM context_operations WHERE session_id=? AND action=? AND status IN "
                             "('preparing','submitted') AND started>? ORDER BY started DESC LIMIT 1",
                             {sid, source, now - WITNESS_AGE})
                     .has_value();
    // The boundary must carry the id being replaced. One recorded for an earlier conversation of
    // this session does not count.
    bool announced = c.query_one("SELECT 1 FROM context_boundaries WHERE session_id=? AND provider_id=? AND started>?",
                                 {sid, previous, now - WITNESS_AGE})
                         .has_value();
    // A clear needs an open operation. A compact can also rest on a PreCompact event alone, so one
    // the tool began by itself 20 seconds ago passes, while a clear without an operation is
    // refused.
    if (!asked && !(source == "compact" && announced))
      throw UserError("No matching provider context boundary was recorded.");
    // The lineage lookup is not limited to other sessions, so a session cannot return to an id it
    // held before either.
    if (owned_elsewhere(c, sid, found->id) ||
        c.query_one("SELECT 1 FROM provider_lineage WHERE provider_id=?", {found->id}))
      throw UserError("That provider identity is already owned.");
    c.run("INSERT INTO provider_lineage(session_id,provider_id,previous_id,reason,created) VALUES(?,?,?,?,?)",
          {sid, found->id, previous, source, now});
    c.run("UPDATE sessions SET provider_id=? WHERE id=?", {found->id, sid});
    // Folds the ended conversation's peak into the committed sum before the new one counts from
    // zero. Committed 2.50 and peak 0.75 become 3.25 and 0; SQL reads both old values before
    // assigning, so the total stays the same.
    c.run("UPDATE provider_cost_segments SET committed=committed+peak,peak=0 WHERE session_id=?", {sid});
    c.run("UPDATE provider_metrics SET provider_id=?,sampled=0,resets=resets+1 WHERE session_id=?", {found->id, sid});
    // Uses up the announcement: a further change of id needs a new PreCompact or an open
    // operation.
    c.run("DELETE FROM context_boundaries WHERE session_id=?", {sid});
  });
  return bound(row, found->id);
}

// The operation id of one scheduled run on one session: name-based on the session, the
// kind and the run's `last_run` before its claim.
std::string scheduled_id(const std::string& sid, const std::string& kind, double last_run) {
  // The same three inputs give the same id, so one scheduled run names its operation for a session
  // repeatably. The claim then moves `last_run`, which gives the next run a different id.
  return platform::uuid::v5(platform::uuid::url_namespace, sid + ":" + kind + ":" + platform::json_text(Json(last_run)));
}

// Whether `session` is due under the rule `definition` of `kind`: no hold, a turn since
// its last compaction, and a fresh measurement at or over the threshold.
bool due(sqlite::Connection& c, const Json& session, const std::string& kind, const Json& definition,
         const Json& metrics) {
  const auto sid = field(session, "id");
  if (blocked(c, session, SCHEDULE)) return false;
  auto latch = c.query_one("SELECT turns FROM context_compact_latches WHERE session_id=?", {sid});
  // Equal turn counts mean nothing was said since the last compaction. With the latch at 12, a
  // session at 12 turns is skipped and one at 13 goes on to the threshold. Clear rules ignore the
  // latch.
  if (kind == "compact" && latch && latch->integer("turns") == session.value("turns", Json(0)).get<long long>())
    return false;
  for (const auto& view : metrics) {
    // A view without a `stale` member is treated as stale, so an unmarked measurement never
    // triggers a command.
    if (view.value("sessionId", Json()) != sid || view.value("stale", Json(true)) != false) continue;
    const Json& context = platform::member(view, "context");
    const Json& used = platform::member(context, "used_percentage");
    const Json& window = platform::member(context, "context_window_size");
    if (!used.is_number() || !window.is_number()) return false;
    // The window size picks the threshold: 200,000 uses `minContextPct`, 1,000,000 uses
    // `minContextPctLargeWindow`. Reaching the threshold is enough, so 60 percent used is due at a
    // threshold of 60.
    const Json& threshold =
        definition[window.get<double>() >= LARGE_WINDOW ? "minContextPctLargeWindow" : "minContextPct"];
    return used.get<double>() >= threshold.get<double>();
  }
  // No fresh measurement was found, so the session is left alone.
  return false;
}

// One due rule: the claim, then a start on each eligible idle session of its project.
void run_rule(AgentSessions& manager, const Json& rule, double now) {
  const auto project = field(rule, "project");
  const auto kind = field(rule, "action");
  const auto definition = platform::parse_json(field(rule, "definition"));
  const double last_run = rule.value("last_run", Json(0.0)).get<double>();
  // A rule last run at 1000 with `everySeconds` 600 is due from 1600 on, that second included.
  if (definition.value("enabled", Json(false)) != true ||
      last_run + definition.value("everySeconds", Json(0)).get<double>() > now)
    return;
  Json metrics, idle;
  bool claimed = manager.db([&](sqlite::Connection& c) {
    // Claims the run by compare and set. If the rule was edited or claimed since tick read it,
    // `version` or `last_run` differs, no row changes and this run is dropped. The claim precedes
    // the starts, so a refused session waits for the next period.
    if (!c.run("UPDATE context_rules SET last_run=? WHERE project=? AND action=? AND version=? AND last_run=?",
               {now, project, kind, rule["version"].get<long long>(), last_run}))
      return false;
    metrics = hub::provider_metrics::state(c, project, "", now);
    idle = sqlite::rows_json(c.query("SELECT * FROM sessions WHERE project=? AND status='idle'", {project}));
    return true;
  });
  if (!claimed) return;
  for (const auto& session : idle) {
    // Checked again just before each start, since earlier starts in this loop take time and holds
    // may have appeared. The `db` use ends before start is called.
    if (!manager.db([&](sqlite::Connection& c) { return due(c, session, kind, definition, metrics); })) continue;
    // A refusal or an unconfirmed paste on one session must not keep the rest from their turn.
    // Other exceptions leave the loop and end the tick.
    try {
      start(manager, session, kind, scheduled_id(field(session, "id"), kind, last_run), definition["message"], SCHEDULE);
    } catch (const UserError&) {
    } catch (const Unavailable&) {
    }
  }
}

}  // namespace

void observe(AgentSessions& manager, const Json& row, const Json& event) {
  const auto name = text_member(event, "hook_event_name");
  const auto source = text_member(event, "source");
  const auto sid = field(row, "id");
  const double now = manager.wall();
  auto completed = manager.db([&](sqlite::Connection& c) -> std::optional<Json> {
    // Stores the id the conversation has before compaction; change later compares it with the
    // session's previous id.
    if (name == "PreCompact")
      c.run("INSERT OR REPLACE INTO context_boundaries(session_id,provider_id,started) VALUES(?,?,?)",
            {sid, field(row, "provider_id"), now});
    if (name != "SessionStart" || (source != "clear" && source != "compact")) return std::nullopt;
    // Written even when no operation is open, so a compaction the tool made by itself also holds
    // back the scheduled compact until another turn.
    if (source == "compact")
      c.run("INSERT OR REPLACE INTO context_compact_latches(session_id,turns) VALUES(?,?)",
            {sid, row.value("turns", Json(0)).get<long long>()});
    // Looks for open operations alone. One that tick has already marked `uncertain` stays so, even
    // if its event arrives late.
    auto open = c.query_one("SELECT * FROM context_operations WHERE session_id=? AND action=? AND status IN "
                            "('preparing','submitted') ORDER BY started DESC LIMIT 1",
                            {sid, source});
    if (!open) return std::nullopt;
    c.run("UPDATE context_operations SET status='completed',provider_after=?,finished=?,detail=? WHERE id=?",
          {field(row, "provider_id"), now, COMPLETED, open->text("id")});
    // The status condition releases a session held in maintenance and leaves one that has since
    // been closed or moved on as it is.
    c.run("UPDATE sessions SET status='idle',active_message=NULL,turn_started=NULL WHERE id=? AND status='maintenance'",
          {sid});
    // These values were read before the update, so `provider_after` is still the old one here; the
    // vault record below takes the new id from `row`.
    return open->json();
  });
  if (!completed) return;
  // The vault is written after the `db` use has ended. If the append fails, the operation is
  // already recorded as completed.
  vault::AppendOptions record;
  record.run_id = sid;
  record.entry_id = "context-complete:" + field(*completed, "id");
  vault::append(field(row, "project"), "operation", "harness", "Context " + source + " completed",
                Json{{"operationId", field(*completed, "id")},
                     {"providerBefore", field(*completed, "provider_before")},
                     {"providerAfter", field(row, "provider_id")},
                     {"reminder", field(*completed, "instruction")}},
                record);
}

Json identity(AgentSessions& manager, const Json& row, const Json& event) {
  const Json& reported_id = platform::member(event, "session_id");
  const auto stored = field(row, "provider_id");
  // An unbound session has no id to agree with: an empty report binds nothing.
  if (!stored.empty() && reported_id.is_string() && reported_id.get<std::string>() == stored) return row;
  const double now = manager.wall();
  // An unbound session of another provider falls through to change, which takes an id at a
  // witnessed clear or compact and refuses the rest.
  if (stored.empty() && agent_submission::provider_of(row) == "codex") return bind_first(manager, row, event, now);
  return change(manager, row, event, now);
}

void tick(AgentSessions& manager, std::optional<double> now_given) {
  const double now = now_given.value_or(manager.wall());
  auto rules = manager.db([&](sqlite::Connection& c) {
    // An operation of a closed or interrupted session expires at once, whatever its age; the
    // others wait for the age limit. Expired ones become `uncertain` and are not typed again here.
    c.run("UPDATE context_operations SET status='uncertain',detail=? WHERE status IN ('preparing','submitted') "
          "AND EXISTS(SELECT 1 FROM sessions s WHERE s.id=context_operations.session_id AND "
          "(context_operations.started<? OR s.status IN ('closed','interrupted')))",
          {EXPIRED, now - EXPIRY_AGE});
    return sqlite::rows_json(c.query("SELECT * FROM context_rules"));
  });
  for (const auto& rule : rules) run_rule(manager, rule, now);
}

}  // namespace quorvel::sessions::context_maintenance

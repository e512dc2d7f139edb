/*
 * Judges sessions for repeated calls, error storms, fast output and lack of progress, and moves
 * each one's level by at most one step per beat. Hook events reach `observe`, which only updates
 * counters and times; `tick` later weighs these with the token total and a digest of the working
 * copy, saves the outcome, announces a changed level and asks for the close of a session newly
 * stopped. `restriction` and `notice` read the saved level to limit tools or warn the agent. All
 * of them share two tables, policies by project and states by session, so `setup` must come first.
 */
#include "sessions/agent_guard.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "service/project_files.h"
#include "sessions/agent_road.h"
#include "vault/project_vault.h"

namespace quorvel::sessions::agent_guard {

namespace {

using platform::json_text;
using platform::Style;

constexpr const char* PREFIX = "mcp__quorvel__";
constexpr const char* REPEAT = "Repeated identical tool calls without a changed approach.";
constexpr const char* ERROR_STORM = "Repeated operation errors without progress.";
constexpr const char* VELOCITY = "Observed output-token velocity exceeded the configured rate.";
constexpr const char* NO_PROGRESS =
    "Tokens are being generated without recent tool, workspace, conversation or coordination progress.";
// Replaces the earlier reason when a level falls without any signal.
constexpr const char* RECOVERING = "Signals cleared; recovering.";
constexpr const char* STOPPED =
    "The loop guard stopped this session. Inspect its history and explicitly reset the guard before resuming.";
// Ends in a space because `restriction` appends the saved reason.
constexpr const char* CONSTRAINED =
    "The loop guard restricted this turn to inspection, saved reports and owner questions. ";
constexpr const char* DETAIL =
    "Every 15 seconds, observed loop/error/velocity or no-progress signals can escalate one level: warn, restrict "
    "to inspection/reporting, then close only if optional hard stop is enabled. Healthy signals recover one level "
    "at a time. Human tool blocks and holds remain independent. Existing three-identical-failure and per-turn "
    "limits still apply.";
// How many recent tool-use ids a session remembers; an id pushed out of this list would be counted
// again if it were delivered again.
constexpr std::size_t RECEIPTS = 64;
// Seconds from the start of a compaction during which output speed and progress are not judged;
// repeats and errors still are.
constexpr double COMPACT_GRACE = 300;
// The shorter pause, in seconds, that replaces the running one once the compaction is over.
constexpr double COMPACT_AFTER = 90;

// Success with one of these counts as progress even when the call repeats the previous one, which
// otherwise does not refresh any progress time.
const std::set<std::string> COORDINATION = {"mcp__quorvel__vault_write", "mcp__quorvel__report",
                                            "mcp__quorvel__workflow_result", "mcp__quorvel__structured_result"};

// A saved threshold's accepted range, inclusive.
struct Bounds {
  const char* key;
  long long low;
  long long high;
};
// Each policy key that is not a switch needs an entry here: `check_policy` uses the entry it finds
// without testing for a miss.
constexpr Bounds THRESHOLDS[] = {{"repeatedToolLimit", 3, 100},
                                 {"errorStormLimit", 3, 100},
                                 {"outputTokensPerMinute", 1000, 1000000},
                                 {"progressWindowSeconds", 60, 3600}};

int rank(const std::string& level) {
  // An unknown level name ranks as 0, so a state holding one starts again from the lowest level.
  auto found = std::find(LEVELS.begin(), LEVELS.end(), level);
  return found == LEVELS.end() ? 0 : static_cast<int>(found - LEVELS.begin());
}

double seconds(const Json& s, const char* key) { return hub::number(s, key, 0); }

bool enabled(const Json& cfg) { return platform::truthy(platform::member(cfg, "enabled")); }

// The working copy's fingerprint: the digest of its inventory's sorted JSON text; none
// when the inventory refuses the folder or cannot read it.
std::optional<std::string> fingerprint(const std::string& workspace) {
  try {
    auto files = service::inventory(workspace, true);
    return platform::crypto::sha256_hex(json_text(Json(files), Style::sorted_compact()));
  } catch (const UserError&) {
  } catch (const FolderUnavailable&) {
  } catch (const std::filesystem::filesystem_error&) {
  }
  // Without a digest `judge` leaves the saved one alone, so an unreadable folder counts neither as
  // work nor as a new baseline.
  return std::nullopt;
}

// One session's step of the beat; the announcement of a change follows its commit.
void judge(AgentRoad& road, const Json& row, double now) {
  auto& manager = road.manager;
  const auto sid = hub::field(row, "id");
  const auto project = hub::field(row, "project");
  // Taken outside the database call, so reading and hashing a whole folder does not prolong it.
  auto work = fingerprint(hub::field(row, "workspace"));
  // Reading, judging and writing share one database call, since `observe` updates the same row
  // from hook events and a separate write could undo its counts.
  auto [state, changed, escalated] = manager.db([&](sqlite::Connection& c) {
    auto s = read(c, sid);
    auto cfg = policy(c, project);
    if (work && s["workHash"] != *work) {
      // The first digest only sets the baseline. With null saved, `lastWork` stays as it was; a
      // later beat that finds another digest sets it to that beat's time.
      if (!s["workHash"].is_null()) s["lastWork"] = now;
      s["workHash"] = *work;
    }
    // The sum over no rows is null, which COALESCE turns into 0; an aggregate query returns one
    // row even then, so the result can be dereferenced.
    auto output = c.query_one("SELECT COALESCE(SUM(output_tokens),0) AS total FROM usage WHERE session_id=?", {sid})
                      ->integer("total");
    auto [changed, escalated] = evaluate(s, cfg, output, now, hub::field(row, "status") == "working");
    write(c, sid, s);
    return std::tuple(s, changed, escalated);
  });
  // The new sample and counters are already saved; only a changed level is announced.
  if (!changed) return;
  const std::string level = state["level"];
  Json announcement = {{"level", level}, {"reason", state["reason"]}, {"escalated", escalated}};
  manager.event(sid, "guard", announcement);
  vault::AppendOptions options;
  options.run_id = sid;
  vault::append(project, "control", "harness", "Loop guard " + level, announcement, options);
  // Reached once per stop, because a stopped level no longer changes until the guard is reset.
  if (escalated && level == "stopped") road.control(sid, "close");
}

// A JSON integer: a number written without fraction or exponent.
bool integer_in(const Json& value, long long low, long long high) {
  if (value.is_number_unsigned()) return value.get<unsigned long long>() <= static_cast<unsigned long long>(high);
  if (!value.is_number_integer()) return false;
  auto number = value.get<long long>();
  return number >= low && number <= high;
}

// The save's checks of the submitted policy, in the order of its keys.
void check_policy(const Json& body) {
  const Json& settings = platform::member(body, "policy");
  // The same number of keys together with the presence of every default key means exactly the
  // default set: nothing missing and nothing extra, so the loop below meets known keys only.
  bool complete = platform::text_member(body, "action") == "save" && settings.is_object() &&
                  settings.size() == default_policy().size();
  for (const auto& [key, value] : default_policy().items()) complete = complete && settings.contains(key);
  if (!complete) throw UserError("Save the complete loop-guard settings.");
  for (const auto& [key, value] : settings.items()) {
    if (key == "enabled" || key == "hardStop") {
      if (!value.is_boolean()) throw UserError("Choose an enabled/disabled setting.");
      continue;
    }
    auto bounds = std::find_if(std::begin(THRESHOLDS), std::end(THRESHOLDS),
                               [&](const Bounds& entry) { return key == entry.key; });
    if (!integer_in(value, bounds->low, bounds->high)) throw UserError("Choose a valid loop-guard threshold.");
  }
}

Json reset(hub::AgentSessions& manager, const std::string& project, const Json& body) {
  if (!body.contains("sessionId")) throw NotFound("'sessionId'");
  const Json& given = body["sessionId"];
  // No session has the empty id: a `sessionId` that is no text is refused as unavailable.
  auto sid = given.is_string() ? given.get<std::string>() : std::string();
  // Called for its refusal of an unknown session; the result is not needed.
  manager.session(sid, project);
  vault::before(project, "user", sid, "reset-loop-guard");
  // The whole state is replaced, including receipts and the working-copy digest, so the next beat
  // takes a new baseline and sample before it compares anything.
  manager.db([&](sqlite::Connection& c) { write(c, sid, blank()); });
  vault::AppendOptions options;
  options.run_id = sid;
  vault::append(project, "control", "user", "Reset loop guard after inspection",
                Json{{"sessionId", sid}, {"manualControlsUnchanged", true}}, options);
  return {{"reset", true}};
}

void save(hub::AgentSessions& manager, const std::string& project, const Json& body) {
  check_policy(body);
  auto version = manager.db([&](sqlite::Connection& c) { return policy(c, project)["version"]; });
  // A project that never saved a policy has version 0, so its first save must send 0 and stores 1.
  // A second save that still sends 0 is refused instead of overwriting the first.
  if (platform::differ(version, platform::member(body, "version")))
    throw UserError("Loop-guard settings changed. Refresh before saving.");
  auto next = version.get<long long>() + 1;
  vault::before(project, "user", std::nullopt, "save-loop-guard");
  vault::append(project, "control", "user", "Saved loop guard", Json{{"policy", body["policy"]}, {"version", next}});
  manager.db([&](sqlite::Connection& c) {
    c.run("INSERT OR REPLACE INTO guard_policies VALUES(?,?,?)",
          {project, next, json_text(body["policy"], Style::compact())});
  });
}

}  // namespace

const Json& default_policy() {
  // A saved policy is not merged with these values. For a threshold missing there, `evaluate`
  // falls back to its own copies of the same numbers, so change both together.
  static const Json DEFAULT = {{"enabled", true},          {"hardStop", false},
                               {"repeatedToolLimit", 8},   {"errorStormLimit", 5},
                               {"outputTokensPerMinute", 60000}, {"progressWindowSeconds", 300}};
  return DEFAULT;
}

const std::set<std::string>& read_only_tools() {
  static const std::set<std::string> READ_ONLY = [] {
    // The tools left to a constrained session. Some of them write, such as `vault_write` and
    // `report`, so it can still save its findings and ask the owner.
    std::set<std::string> tools = {"Read", "Glob", "Grep"};
    for (const char* name : {"vault_read", "vault_write", "artifact_read", "skills", "recall", "team", "knowledge",
                             "documents", "ask_owner", "report", "workflow_result", "task_context",
                             "structured_result", "goal_context", "goal_report", "operation_context"})
      tools.insert(PREFIX + std::string(name));
    return tools;
  }();
  return READ_ONLY;
}

void setup(sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS guard_policies(project TEXT PRIMARY KEY,version INTEGER,definition TEXT);"
      "CREATE TABLE IF NOT EXISTS guard_states(session_id TEXT PRIMARY KEY,body TEXT)");
}

Json policy(sqlite::Connection& db, const std::string& project) {
  auto row = db.query_one("SELECT * FROM guard_policies WHERE project=?", {project});
  Json result = {{"version", row ? row->integer("version") : 0}};
  if (!row) {
    result.update(default_policy());
    return result;
  }
  auto definition = platform::parse_json(row->text("definition"));
  // Damaged settings raise an error rather than falling back to the defaults, which could quietly
  // replace the owner's choice.
  if (!definition.is_object()) throw UserError("The saved loop-guard policy is damaged.");
  for (auto& [key, value] : definition.items()) result[key] = value;
  return result;
}

Json blank() {
  // A time of 0 means that it has not happened yet, and a null `sample` or `workHash` means that
  // there is nothing to compare with.
  return {{"level", "healthy"}, {"reason", ""},      {"repeatKey", nullptr}, {"repeatCount", 0},
          {"errors", 0},        {"lastTool", 0},     {"lastWork", 0},        {"lastCoordination", 0},
          {"lastPrompt", 0},    {"compactUntil", 0}, {"sample", nullptr},    {"noProgress", 0},
          {"workHash", nullptr}, {"receipts", Json::array()}};
}

Json read(sqlite::Connection& db, const std::string& sid) {
  // Stored keys are laid over a blank state, so a row saved without some field still reads with
  // that field's starting value.
  auto s = blank();
  auto row = db.query_one("SELECT body FROM guard_states WHERE session_id=?", {sid});
  if (!row) return s;
  auto stored = platform::parse_json(row->text("body"));
  if (!stored.is_object()) throw UserError("The saved loop-guard state of this session is damaged.");
  for (auto& [key, value] : stored.items()) s[key] = value;
  return s;
}

void write(sqlite::Connection& db, const std::string& sid, const Json& state) {
  db.run("INSERT OR REPLACE INTO guard_states VALUES(?,?)", {sid, json_text(state, Style::compact())});
}

// Changes `s` in place and returns whether the level changed and whether it rose; saving is left
// to the caller. The first matching signal gives the reason, in the order repeats, errors, speed,
// progress.
std::pair<bool, bool> evaluate(Json& s, const Json& cfg, long long output, double now, bool working) {
  // A reference into `s`, so the differences must be worked out before the new sample overwrites
  // it at the end. Without an earlier sample both are 0, and speed and progress are not judged on
  // that beat.
  const Json& last = s["sample"];
  double delta = last.is_object() ? static_cast<double>(output) - hub::number(last, "output", 0) : 0;
  double elapsed = last.is_object() ? now - hub::number(last, "time", 0) : 0;
  std::string reason;
  // A session that is not working gives no signal, so its level falls step by step while it waits.
  if (enabled(cfg) && working) {
    if (hub::number(s, "repeatCount", 0) >= hub::number(cfg, "repeatedToolLimit", 8)) {
      reason = REPEAT;
    } else if (hub::number(s, "errors", 0) >= hub::number(cfg, "errorStormLimit", 5)) {
      reason = ERROR_STORM;
    } else if (now >= seconds(s, "compactUntil") && delta > 0 && elapsed > 0) {
      // Scaled to a minute: 20,000 tokens in 15 seconds make 80,000 per minute, above the default
      // 60,000.
      if (delta * 60 / elapsed > hub::number(cfg, "outputTokensPerMinute", 60000)) reason = VELOCITY;
      double latest = std::max({seconds(s, "lastTool"), seconds(s, "lastWork"), seconds(s, "lastPrompt"),
                                seconds(s, "lastCoordination")});
      bool recent = now - latest < hub::number(cfg, "progressWindowSeconds", 300);
      // Counts beats in a row without recent progress. With a 300-second window and the latest
      // progress 310 seconds ago, the first such beat gives 1 and no reason; the second gives 2
      // and the signal.
      s["noProgress"] = recent ? 0 : static_cast<long long>(hub::number(s, "noProgress", 0)) + 1;
      if (reason.empty() && hub::number(s, "noProgress", 0) >= 2) reason = NO_PROGRESS;
    } else {
      // No new tokens, or a pause for compaction, breaks the row of beats.
      s["noProgress"] = 0;
    }
  }
  const std::string old = s.value("level", "healthy");
  int from = rank(old);
  int to = from;
  // Tested first, so neither cleared signals nor a disabled guard lifts a stop; that takes a
  // reset, which writes a blank state.
  if (old == "stopped") {
    to = from;
  } else if (!enabled(cfg)) {
    to = 0;
  } else if (!reason.empty()) {
    // One step up, capped at 2 unless `hardStop` is on. A constrained session whose signals
    // persist then stays at 2, which is no change and is not announced again.
    to = std::min(from + 1, platform::truthy(platform::member(cfg, "hardStop")) ? 3 : 2);
  } else {
    to = std::max(0, from - 1);
  }
  s["level"] = LEVELS[to];
  if (!reason.empty()) {
    // Updated even when the level stays, so the saved reason follows the latest signal.
    s["reason"] = reason;
  } else if (LEVELS[to] != old) {
    s["reason"] = RECOVERING;
  }
  // Taken on every evaluation, also while disabled or idle, so the next difference covers one
  // interval and not the whole pause.
  s["sample"] = {{"time", now}, {"output", output}};
  return {LEVELS[to] != old, to > from};
}

void tick(AgentRoad& road, std::optional<double> now) {
  auto& manager = road.manager;
  // One time serves all sessions of the beat.
  double at = now.value_or(manager.wall());
  // The rows are copied out first, because `judge` opens its own database call for each session.
  auto sessions = manager.db([](sqlite::Connection& c) {
    std::vector<Json> rows;
    for (const auto& row :
         c.query("SELECT * FROM sessions WHERE status NOT IN ('closed','interrupted','closing','maintenance')"))
      rows.push_back(row.json());
    return rows;
  });
  // One session that cannot be judged must not keep the guard from the others: its
  // failure goes to standard error and the beat goes on.
  for (const auto& row : sessions)
    manager.guarded("loop guard of " + hub::field(row, "id"), [&] { judge(road, row, at); });
}

std::optional<std::string> restriction(sqlite::Connection& db, const Json& row, const std::optional<std::string>& tool) {
  if (!enabled(policy(db, hub::field(row, "project")))) return std::nullopt;
  auto s = read(db, hub::field(row, "id"));
  const std::string level = s.value("level", "healthy");
  if (level == "stopped") return STOPPED;
  // A request without a tool name is restricted too. When constrained, `Read` passes and `Edit` is
  // refused; the level below refuses nothing here and is left to `notice`.
  if (level == "constrained" && (!tool || !read_only_tools().contains(*tool)))
    return CONSTRAINED + s.value("reason", std::string());
  return std::nullopt;
}

void observe(sqlite::Connection& db, const Json& row, const Json& event, std::optional<double> now) {
  double at = now.value_or(platform::clock::wall_seconds());
  const auto sid = hub::field(row, "id");
  auto s = read(db, sid);
  const auto kind = platform::text_member(event, "hook_event_name");
  const auto tool = platform::text_member(event, "tool_name");
  if (kind == "UserPromptSubmit") s["lastPrompt"] = at;
  if (kind == "PreCompact") s["compactUntil"] = at + COMPACT_GRACE;
  // Acts only while a pause is running, so an ordinary session start opens none. A compaction
  // begun at 1000 pauses until 1300; ending at 1040, it pauses until 1130.
  if ((kind == "PostCompact" || kind == "SessionStart") && seconds(s, "compactUntil") > at)
    s["compactUntil"] = at + COMPACT_AFTER;
  if (kind == "PostToolUse" || kind == "PostToolUseFailure") {
    auto id = platform::text_member(event, "tool_use_id");
    auto& receipts = s["receipts"];
    if (!receipts.is_array()) receipts = Json::array();
    if (!id.empty()) {
      // A call delivered twice is counted once. Returning without a write loses nothing, since a
      // tool event has changed no counter by this point.
      if (std::find(receipts.begin(), receipts.end(), Json(id)) != receipts.end()) return;
      receipts.push_back(id);
      // Drops from the front, where the oldest ids are: the 65th id pushes out the first.
      if (receipts.size() > RECEIPTS) receipts.erase(receipts.begin(), receipts.end() - RECEIPTS);
    }
    Json input = event.contains("tool_input") ? event["tool_input"] : Json::object();
    // The tool name is hashed with its input, so equal input to two tools gives two keys; sorting
    // makes the order of the input's members irrelevant.
    auto key = platform::crypto::sha256_hex(json_text(Json::array({tool, input}), Style::sorted_tight()));
    if (s["repeatKey"] == key) {
      // An identical call leaves `lastTool` and `errors` alone, so repeating it does not pass for
      // progress and its failures add up.
      s["repeatCount"] = static_cast<long long>(hub::number(s, "repeatCount", 0)) + 1;
    } else {
      s["repeatKey"] = key;
      s["repeatCount"] = 1;
      s["lastTool"] = at;
      // A different call clears the error count before its own failure is added. Five failures of
      // one call give 5, the default limit, while failures of two alternating calls stay at 1.
      s["errors"] = 0;
    }
    if (kind == "PostToolUseFailure") {
      s["errors"] = static_cast<long long>(hub::number(s, "errors", 0)) + 1;
    } else if (COORDINATION.contains(tool)) {
      s["lastCoordination"] = at;
    }
  }
  // This event names no tool call, so it adds to the errors without touching the repeat count.
  if (kind == "StopFailure") s["errors"] = static_cast<long long>(hub::number(s, "errors", 0)) + 1;
  write(db, sid, s);
}

std::string notice(sqlite::Connection& db, const Json& row) {
  if (!enabled(policy(db, hub::field(row, "project")))) return "";
  auto s = read(db, hub::field(row, "id"));
  const std::string level = s.value("level", "healthy");
  // An empty text lets the caller append the notice whatever the level is.
  if (level == "healthy") return "";
  return "\nQUORVEL LOOP GUARD \u2014 " + level + ": " + s.value("reason", std::string()) +
         " Stop repeating the same approach. Inspect the current evidence, save a short plan and ask the owner for "
         "direction. This does not authorize new work.\n";
}

Json state(hub::AgentSessions& manager, const std::string& project) {
  // Sessions and policy are read in one database call, so the view does not mix two moments.
  return manager.db([&](sqlite::Connection& c) {
    Json sessions = Json::array();
    for (const auto& row : c.query("SELECT id,agent,status FROM sessions WHERE project=? ORDER BY created DESC",
                                   {project})) {
      Json entry = {{"sessionId", row.text("id")}, {"agentId", row.text("agent")}, {"status", row.text("status")}};
      const auto guard_state = read(c, row.text("id"));
      // The two digests and the receipts are bookkeeping and stay out of the view; the other
      // fields are shown under their stored names.
      for (const auto& [key, value] : guard_state.items())
        if (key != "repeatKey" && key != "workHash" && key != "receipts") entry[key] = value;
      sessions.push_back(std::move(entry));
    }
    auto view = policy(c, project);
    view["sessions"] = std::move(sessions);
    view["detail"] = DETAIL;
    return view;
  });
}

Json action(hub::AgentSessions& manager, const std::string& project, const Json& body) {
  {
    // `save` compares the version and stores the new one in separate database calls; the lock
    // keeps two saves from both passing with the same version. It is released before the view is
    // built.
    std::lock_guard guard(manager.creation_lock);
    // A reset returns its own short answer, not the full view that follows a save.
    if (platform::text_member(body, "action") == "reset") return reset(manager, project, body);
    save(manager, project, body);
  }
  return state(manager, project);
}

}  // namespace quorvel::sessions::agent_guard

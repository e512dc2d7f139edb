// The mission store, its shared lookups, the workflow checkpoints and the tick.
#include "work/mission_engine.h"

#include <cstdio>
#include <filesystem>

#include "entry/runtime_paths.h"
#include "hub/agent_sessions.h"
#include "hub/agent_traces.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "service/runner.h"
#include "work/mission_artifacts.h"
#include "work/mission_contract.h"
#include "work/mission_reconciliation.h"
#include "work/mission_revisions.h"
#include "work/mission_time_travel.h"

namespace quorvel::work {

namespace {

namespace sqlite = platform::sqlite;

// `message_id` as primary key allows one command row per step message, and the unique `child_id`
// gives a revision one parent. The growing `seq` keeps the order of events even when two share a
// time.
constexpr const char* MISSION_TABLES =
    "CREATE TABLE IF NOT EXISTS durable_missions(id TEXT PRIMARY KEY, project TEXT, definition TEXT, status TEXT, "
    "checkpoint TEXT, detail TEXT, created TEXT, updated TEXT);"
    "CREATE TABLE IF NOT EXISTS mission_commands(message_id TEXT PRIMARY KEY, mission_id TEXT, step_id TEXT, "
    "session_id TEXT, status TEXT, result TEXT, created TEXT, updated TEXT);"
    "CREATE TABLE IF NOT EXISTS mission_revisions(parent_id TEXT, child_id TEXT UNIQUE, revision INTEGER, "
    "status TEXT, PRIMARY KEY(parent_id, revision));"
    "CREATE TABLE IF NOT EXISTS mission_events(seq INTEGER PRIMARY KEY AUTOINCREMENT, mission_id TEXT, kind TEXT, "
    "body TEXT, created TEXT);"
    "CREATE INDEX IF NOT EXISTS mission_commands_mission ON mission_commands(mission_id);"
    "CREATE INDEX IF NOT EXISTS mission_events_mission ON mission_events(mission_id, seq)";

constexpr std::string_view RESULT_PREFIX = "QUORVEL_RESULT:";
constexpr std::size_t DETAIL_LIMIT = 2000;

// The last `count` characters of `text`, after any bytes that are not UTF-8 were replaced.
std::string tail(std::string_view text, std::size_t count) {
  // Invalid bytes are replaced before counting, because the cut is made in characters and must not
  // split one.
  auto clean = platform::files::utf8_replace_invalid(text);
  auto length = platform::text::code_points(clean);
  // The `min` keeps the unsigned subtraction from wrapping: 300 characters with a count of 1000
  // start at 0, and 1500 start at 500.
  return std::string(platform::text::code_point_slice(clean, length - std::min(length, count), count));
}

// The text after the prefix of the last line of `out` that begins with the prefix.
std::optional<std::string> last_result_line(const std::string& out) {
  // Each later match overwrites the earlier one, so other output may come before the result line
  // without harm.
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    auto line = std::string_view(out).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Drops the carriage return of a CRLF line end, which would otherwise stay in the result text.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(RESULT_PREFIX)) found = std::string(line.substr(RESULT_PREFIX.size()));
    // A last line without a line feed has been looked at by now, so the scan can end.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return found;
}

}  // namespace

// Runs its steps in one database use, tables first, since the updates need them. No mission is
// left `running`, so `tick` finds nothing to advance until an owner resumes one.
MissionEngine::MissionEngine(hub::AgentSessions& sessions, ClosingCheck closing)
    : sessions(sessions), closing(std::move(closing)) {
  sessions.db([](sqlite::Connection& c) {
    c.script(MISSION_TABLES);
    c.run("UPDATE durable_missions SET status='paused',detail=? WHERE status='running'",
          {"Service restarted. Inspect saved deliveries and resume deliberately."});
    c.run("UPDATE durable_missions SET status='paused',detail=? WHERE status='revising'",
          {"Revision supervision paused after service restart."});
    mission_artifacts::setup(c);
    mission_reconciliation::setup(c);
    mission_time_travel::setup(c);
    c.run("UPDATE mission_alternatives SET status='interrupted' WHERE status='running'");
    c.script(
        "CREATE TABLE IF NOT EXISTS mission_forks(parent_id TEXT, child_id TEXT PRIMARY KEY, selection TEXT, "
        "created TEXT)");
  });
}

// The journal row and the trace share one database use, so neither is stored without the other.
void MissionEngine::event(const std::string& mid, const std::string& kind, const Json& body) {
  sessions.db([&](sqlite::Connection& c) {
    c.run("INSERT INTO mission_events(mission_id,kind,body,created) VALUES(?,?,?,?)",
          {mid, kind, mission_contract::encode(body), sessions.now()});
    hub::agent_traces::mission(c, mid, kind, body);
  });
}

Json MissionEngine::get(const std::string& project, const std::string& mid) {
  auto row = sessions.db([&](sqlite::Connection& c) {
    // Matching the project in the query makes a mission of another project look the same as one
    // that does not exist.
    auto found = c.query_one("SELECT * FROM durable_missions WHERE id=? AND project=?", {mid, project});
    return found ? found->json() : Json();
  });
  if (row.is_null()) throw UserError("This mission belongs to a different project or is unavailable.");
  return row;
}

Json MissionEngine::get_result(const std::string& mid, const std::string& step) {
  auto row = sessions.db([&](sqlite::Connection& c) {
    // The left join keeps a command that has no artifact receipt; the CASE then yields NULL unless
    // the receipt is confirmed, and the answer omits the receipt id.
    auto found = c.query_one(
        "SELECT c.session_id,c.result,CASE WHEN r.confirmed=1 THEN c.message_id END AS receipt FROM mission_commands c "
        "LEFT JOIN mission_artifact_receipts r ON r.message_id=c.message_id WHERE c.mission_id=? AND c.step_id=?",
        {mid, step});
    return found ? found->json() : Json();
  });
  // A command row without a saved result counts as no report yet.
  if (row.is_null() || hub::field(row, "result").empty()) return nullptr;
  Json answer = {{"result", platform::parse_json(hub::field(row, "result"))},
                 {"sessionId", row["session_id"]}};
  if (!hub::field(row, "receipt").empty()) answer["artifactReceiptMessageId"] = row["receipt"];
  return answer;
}

// A configured `workflow_command` takes the place of the installed helper. Each failure leaves as
// an exception, so callers such as `checkpoint` store nothing from a bad run.
Json MissionEngine::workflow(const Json& request, const std::string& unavailable) {
  auto command = workflow_command ? *workflow_command : entry::node_helper(sessions.runner.node, "mission-workflow.mjs");
  platform::process::Result run;
  try {
    run = platform::process::run(command, mission_contract::encode(request), workflow_limit);
  } catch (const platform::process::Timeout&) {
    char seconds[32];
    // `%g` drops needless zeros: 45000 ms reads as 45 and 500 ms as 0.5.
    std::snprintf(seconds, sizeof seconds, "%g", workflow_limit.count() / 1000.0);
    throw Unavailable(std::string("The mission workflow helper did not finish within ") + seconds +
                      " seconds and was stopped; nothing was stored.");
  }
  if (!platform::files::valid_utf8(run.out)) throw Unavailable("The mission workflow helper's output is not UTF-8 text.");
  // A non-zero exit discards the output even if it holds a result line, so a half-finished run is
  // not taken for an answer.
  auto line = run.status == 0 ? last_result_line(run.out) : std::nullopt;
  if (!line) throw Unavailable(unavailable + tail(run.err, 1000));
  return platform::parse_json(*line);
}

Json MissionEngine::checkpoint(const Json& row, const std::string& action, const Json& extra) {
  // The path is made absolute so that it does not depend on the helper's working directory; the
  // weak form also accepts a path whose last parts do not exist yet.
  auto data = std::filesystem::weakly_canonical(std::filesystem::absolute(sessions.runner.data));
  Json request = {{"database", (data / "mission-checkpoints.db").string()},
                  {"definition", platform::parse_json(hub::field(row, "definition"))},
                  {"action", action}};
  // Extra values are copied last, so one named like a member set above would replace it.
  for (auto it = extra.begin(); it != extra.end(); ++it) request[it.key()] = it.value();
  auto snapshot = workflow(request, "Workflow checkpoint unavailable: ");
  // Reached only once the helper has answered; a throw above leaves the row's earlier checkpoint
  // in place.
  sessions.db([&](sqlite::Connection& c) {
    c.run("UPDATE durable_missions SET checkpoint=?,updated=? WHERE id=?",
          {mission_contract::encode(snapshot), sessions.now(), hub::field(row, "id")});
  });
  return snapshot;
}

void MissionEngine::tick() {
  std::lock_guard guard(lock);
  // The rows are read once at the start, so a mission set running during the pass waits for the
  // next tick.
  auto running = sessions.db([](sqlite::Connection& c) {
    return sqlite::rows_json(c.query("SELECT * FROM durable_missions WHERE status='running' ORDER BY created"));
  });
  for (const auto& row : running) {
    // Checked between missions, so a shutdown lets the mission in hand finish its pass and starts
    // no other.
    if (sessions.stop.is_set()) return;
    auto project = hub::field(row, "project");
    // A mission of a closing project keeps its `running` status and is simply looked at again next
    // tick.
    if (sessions.db([&](sqlite::Connection& c) { return closing(c, project); })) continue;
    std::string failure;
    try {
      advance(row);
      continue;
    } catch (const std::exception& error) {
      // Error text may hold bytes from outside; they are made valid UTF-8 before the text is cut
      // by characters and stored.
      failure = platform::files::utf8_replace_invalid(error.what());
    }
    auto detail = std::string(platform::text::code_point_prefix(failure, DETAIL_LIMIT));
    auto mid = hub::field(row, "id");
    // Leaving `running` takes the mission out of the next tick's query, so a failing mission is
    // not tried again on every pass.
    sessions.db([&](sqlite::Connection& c) {
      c.run("UPDATE durable_missions SET status='needs_attention',detail=?,updated=? WHERE id=?",
            {detail, sessions.now(), mid});
    });
    event(mid, "needs-attention", {{"detail", detail}});
  }
  if (!sessions.stop.is_set()) mission_revisions::advance_families(*this);
}

}  // namespace quorvel::work

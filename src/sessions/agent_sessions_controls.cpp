// Session controls, budget trips and watch, and the reopening of failed endpoint sessions.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/errors.h"
#include "project/project_goals.h"
#include "sessions/agent_road.h"
#include "sessions/agent_sandbox.h"
#include "sessions/agent_submission.h"
#include "vault/project_vault.h"
#include "work/autonomy_policy.h"
#include "work/mission_engine.h"
#include "work/structured_requests.h"
#include "workers/remote_operations.h"

namespace quorvel::sessions {

namespace {

// The loop guard's beat: every 15 s. QUORVEL_LOOP_GUARD_SECONDS, a whole number from 1
// to 15, shortens it (the end-to-end tests do); any other value leaves 15.
double guard_interval() {
  // The environment is read once, at the first call; a later change to the variable has no effect
  // until the process restarts.
  static const double interval = [] {
    const char* given = std::getenv("QUORVEL_LOOP_GUARD_SECONDS");
    if (!given) return 15.0;
    try {
      std::size_t used = 0;
      auto value = std::stoi(given, &used);
      // The whole text must be the number: "5" gives 5, while "5s", "0" and "16" fall back to 15.
      return used == std::strlen(given) && value >= 1 && value <= 15 ? value : 15.0;
    } catch (const std::exception&) {
      // stoi throws when the text does not start with a number or the number overflows an int;
      // both count as no setting.
      return 15.0;
    }
  }();
  return interval;
}
constexpr const char* WALL_CLOCK_REASON = "The wall-clock turn limit was reached. Review the history before resuming.";
const std::string CTRL_C(1, '\x03');
// Claude Code puts an interrupted prompt back into its input line: each Ctrl-U and
// Backspace pair empties one of its lines; on an empty input both do nothing.
const std::string CLEAR_LINE = "\x15\x7f";
// How long Claude Code takes at most to put the interrupted prompt back.
constexpr auto RESTORE_WAIT = std::chrono::milliseconds(1200);
// How long an agent may take from its launch to its first report of being ready.
constexpr double STARTUP_DEADLINE = 180;
constexpr std::size_t STARTUP_LINES = 6;
constexpr const char* STARTUP_LATE =
    "The agent did not become ready within 3 minutes of its start, so the session was closed. Check its sign-in "
    "and start-up messages, then start it again.";
constexpr const char* TURN_INTERRUPTED = "The turn was interrupted before it reported a result.";

std::string controls_text(const Json& answer) { return platform::json_text(answer, platform::Style::compact()); }

// The controls the terminal bridge knows, and the two the manager carries out itself. Any
// other name is the caller's mistake, refused before the bridge is asked.
bool known_control(const std::string& control) {
  static const std::set<std::string> known = {"halt",       "pause",     "pause-auto-delivery", "resume", "steer",
                                              "deny-tools", "gate-tool", "cancel",              "close"};
  return known.contains(control);
}

}  // namespace

// Cancel and close have their own paths; every other known control is forwarded to the bridge and
// its answer stored in the session's row. An exception on the way leaves no vault entry for the
// control, because that is appended at the end.
Json AgentRoad::control(const std::string& sid, const std::string& control, const Json& value,
                            const std::string& text) {
  // This row is a snapshot taken before anything changes. The cancel and close paths depend on it
  // for the status and active message the session had when the control arrived.
  auto row = manager.session(sid);
  if (!known_control(control)) throw UserError("Unknown agent control.");
  // The result is ignored on purpose of flow: a session that was not reopened here, and one that
  // was, both go on to the bridge's resume below.
  if (control == "resume") recover_failed_api(sid);
  // A repeated close is answered at once, without a second kill, event or vault entry.
  if (control == "close" && field(row, "status") == "closed") return {{"accepted", true}, {"duplicate", true}};
  if (control == "cancel" || control == "close") {
    agent_sandbox::cancel(manager, sid);
    workers::remote_operations::cancel_session(manager, sid);
    // Cancel leaves the protected worker in place here, because cancel_session takes it itself and
    // chooses its next step by whether there was one.
    if (control == "close")
      if (auto worker = manager.take_protected(sid)) worker->stop();
  }
  if (control == "cancel") {
    cancel_session(row);
  } else if (control == "close") {
    close_session(row);
  } else {
    auto answer = manager.call("control", {{"sessionId", sid}, {"control", control}, {"value", value}, {"text", text}});
    manager.db([&](sqlite::Connection& c) {
      c.run("UPDATE sessions SET controls=?,updated=? WHERE id=?", {controls_text(answer), manager.now(), sid});
      // Resuming starts the failure tally again, so failures from before the resume do not count
      // towards it.
      if (control == "resume") c.run("UPDATE sessions SET failure_key='',failure_count=0 WHERE id=?", {sid});
    });
  }
  vault::AppendOptions options;
  options.run_id = sid;
  options.scope = "agent";
  options.scope_key = field(row, "agent");
  vault::append(field(row, "project"), "control", "user", "Agent control: " + control,
                Json{{"sessionId", sid}, {"value", value}, {"text", text}}, options);
  return {{"accepted", true}};
}

// Ctrl-C goes out whatever the provider or status. The rest is for a working Claude session: wait
// for the prompt to reappear, clear it, then end the turn in the database.
void AgentRoad::interrupt_turn(const Json& row) {
  auto sid = field(row, "id");
  manager.call("write", {{"sessionId", sid}, {"data", CTRL_C}});
  // Claude Code ends an interrupted turn without its Stop hook: the turn ends here, and
  // the prompt it put back is cleared before the next paste can follow it.
  if (agent_submission::provider_of(row) != "claude" || field(row, "status") != "working") return;
  auto message = field(row, "active_message");
  auto body = manager.db([&](sqlite::Connection& c) {
    auto found = c.query_one("SELECT body FROM messages WHERE id=?", {message});
    return found ? found->text("body") : std::string();
  });
  // The wait doubles as a stop check: at shutdown it returns early and the turn's row is left as
  // it is.
  if (manager.stop.wait(RESTORE_WAIT)) return;
  std::string clear;
  // One pair more than the body has lines: a three-line prompt has two newlines and gets four
  // pairs. A message that was not found counts as empty and gets two.
  for (auto lines = std::count(body.begin(), body.end(), '\n') + 2; lines > 0; --lines) clear += CLEAR_LINE;
  manager.call("write", {{"sessionId", sid}, {"data", clear}});
  end_failed_turn(row, message, TURN_INTERRUPTED, "turn-interrupted");
}

// Returns true if this call ended the turn. The bridge reader and interrupt_turn both come here,
// possibly for the same turn, so the check and the update share one transaction.
bool AgentRoad::end_failed_turn(const Json& row, const std::string& message, const std::string& error,
                                const std::string& kind) {
  auto sid = field(row, "id");
  // The turn ends as a failed one would, unless its own end came meanwhile.
  bool ended = manager.db([&](sqlite::Connection& c) {
    // The caller's row may be stale, for instance after the restore wait. Reading it again and
    // comparing the message id keeps a newer turn from being ended in place of the old one.
    auto now = AgentSessions::session(c, sid);
    if (field(now, "status") != "working" || field(now, "active_message") != message) return false;
    missions.stopped(row, true);
    structured.stopped(row, true, error);
    c.run("UPDATE sessions SET status='idle',updated=?,turn_started=NULL,active_message=NULL WHERE id=?",
          {manager.now(), sid});
    return true;
  });
  if (!ended) return false;
  // These follow the commit and run for the call that cleared active_message; a second call for
  // the same message has already returned false.
  goals.stopped(row, true);
  manager.event(sid, kind, Json{{"messageId", message}});
  manager.city_event(row, "agent.session_failed");
  return true;
}

void AgentRoad::cancel_session(const Json& row) {
  auto sid = field(row, "id");
  interrupt_turn(row);
  manager.event(sid, "control", Json{{"action", "cancel"}});
  auto answer = manager.call("control", {{"sessionId", sid}, {"control", "halt"}, {"value", true}});
  manager.db([&](sqlite::Connection& c) { c.run("UPDATE sessions SET controls=? WHERE id=?", {controls_text(answer), sid}); });
  if (auto worker = manager.take_protected(sid)) {
    worker->stop();
    manager.db([&](sqlite::Connection& c) {
      c.run("UPDATE sessions SET status='interrupted',turn_started=NULL WHERE id=?", {sid});
      c.run("UPDATE protected_sessions SET status='interrupted' WHERE session_id=?", {sid});
    });
  } else if (structured.active(row)) {
    // With no protected worker, active structured work closes the whole session. This goes back
    // through control, so the close gets its own vault entry before that of the cancel.
    control(sid, "close");
  }
}

void AgentRoad::close_session(const Json& row) {
  auto sid = field(row, "id");
  {
    // Held for the whole close; recover_failed_api takes the same lock, so a session cannot be
    // reopened halfway through.
    std::lock_guard guard(manager.creation_lock);
    // Leaving 'starting' and 'working' before the kill matters to the bridge reader: output that
    // still arrives then neither answers a trust prompt nor ends a failed turn.
    manager.db([&](sqlite::Connection& c) { c.run("UPDATE sessions SET status='closing',updated=? WHERE id=?", {manager.now(), sid}); });
    try {
      manager.call("kill", {{"sessionId", sid}});
    } catch (const std::exception& failure) {
      // A session whose terminal is already gone closes all the same.
      if (std::string(failure.what()).find("no pty: " + sid) == std::string::npos) throw;
    }
    missions.stopped(row, true);
    structured.stopped(row, true);
    manager.db([&](sqlite::Connection& c) {
      c.run("UPDATE sessions SET status='closed',turn_started=NULL,updated=? WHERE id=?", {manager.now(), sid});
      c.run("UPDATE protected_sessions SET status='closed' WHERE session_id=?", {sid});
      c.run("UPDATE approvals SET status='expired' WHERE session_id=? AND status IN ('pending','approved')", {sid});
    });
    remove_credentials(sid);
    manager.event(sid, "closed", Json{{"detail", "The process owner acknowledged closing this session."}});
    manager.city_event(row, "agent.session_closed");
  }
  // The snapshot still names the turn that was running before the close, and the goals are told of
  // a stop if there was one.
  if (!field(row, "active_message").empty()) goals.stopped(row, true);
}

void AgentRoad::trip_budget(const Json& row, const std::string& reason) {
  auto sid = field(row, "id");
  // The halt goes first: if it throws, turn_started is still set and the next budget check tries
  // this session again.
  auto answer = manager.call("control", {{"sessionId", sid}, {"control", "halt"}, {"value", true}});
  manager.db([&](sqlite::Connection& c) {
    // Clearing turn_started takes the session out of the query in check_budgets, so one overrun is
    // not tripped again on every check.
    c.run("UPDATE sessions SET controls=?,turn_started=NULL WHERE id=?", {controls_text(answer), sid});
  });
  manager.event(sid, "budget", Json{{"reason", reason}});
  vault::AppendOptions options;
  options.run_id = sid;
  vault::append(field(row, "project"), "control", "harness", "Agent budget stopped work", reason, options);
  if (auto worker = manager.take_protected(sid)) {
    worker->stop();
    manager.db([&](sqlite::Connection& c) {
      c.run("UPDATE sessions SET status='interrupted',turn_started=NULL WHERE id=?", {sid});
    });
  }
}

// Each job runs on its own, so a failing loop guard cannot switch off the
// submission check or the turn limits; one session's failed trip does not spare the others.
void AgentRoad::check_budgets() {
  if (manager.wall() - last_guard_tick >= guard_interval())
    manager.guarded("loop guard", [this] {
      guard_beat_(*this);
      // The tick moves after the beat has returned, so a beat that throws is tried again at the
      // next check instead of a full interval later.
      last_guard_tick = manager.wall();
    });
  manager.guarded("submission receipts", [this] { submission_check_(*this); });
  manager.guarded("start-up deadlines", [this] { end_stalled_starts(); });
  std::vector<Json> working;
  manager.guarded("turn limits", [&] {
    // The rows are collected first and handled after the transaction ends, so the database lock is
    // not held across the bridge calls and the restore wait.
    manager.db([&](sqlite::Connection& c) {
      for (const auto& row : c.query("SELECT * FROM sessions WHERE status='working' AND turn_started IS NOT NULL"))
        working.push_back(row.json());
    });
  });
  for (const auto& row : working)
    manager.guarded("turn limit of " + field(row, "id"), [&] {
      // The stricter limit wins: 3600 in the row and 900 in the policy give 900. A turn started at
      // 1000 is then stopped from 1900 on.
      double limit = manager.db([&](sqlite::Connection& c) {
        auto policy = work::autonomy_policy::effective(c, row);
        return std::min(number(row, "max_seconds", 1800), number(policy, "maxSeconds", 7200));
      });
      if (number(row, "turn_started", 0) + limit >= manager.wall()) return;
      // The trip comes before the interrupt because it leaves an ordinary session 'working', which
      // end_failed_turn needs to end the turn. A protected session is already 'interrupted' by
      // then, so that step changes nothing.
      trip_budget(row, WALL_CLOCK_REASON);
      interrupt_turn(row);
    });
}

// The clock runs from the first check that saw the session starting and is kept in memory, not in
// the database. First seen at 100, a session is left alone at 279 and closed at 280.
void AgentRoad::end_stalled_starts() {
  auto starting = manager.db([](sqlite::Connection& c) {
    std::vector<Json> rows;
    for (const auto& row : c.query("SELECT * FROM sessions WHERE status='starting'")) rows.push_back(row.json());
    return rows;
  });
  std::map<std::string, double> since;
  for (const auto& row : starting) {
    auto sid = field(row, "id");
    auto seen = starting_since_.find(sid);
    since[sid] = seen == starting_since_.end() ? manager.wall() : seen->second;
  }
  // The new map holds just the sessions starting now. One that became ready is dropped, so a later
  // start of the same session gets a fresh clock.
  starting_since_ = std::move(since);
  for (const auto& row : starting) {
    auto sid = field(row, "id");
    if (manager.wall() - starting_since_[sid] < STARTUP_DEADLINE) continue;
    manager.guarded("start-up deadline of " + sid, [&] {
      // The list may be out of date by now, since closing an earlier session takes time; one that
      // became ready meanwhile must not be closed.
      if (field(manager.session(sid), "status") != "starting") return;
      auto shown = agent_submission::last_lines(manager.startup_text(sid), STARTUP_LINES);
      // Recorded before the close, so the reason stands ahead of the closing event in the
      // session's history.
      manager.event(sid, "startup-timeout",
                    Json{{"reason", std::string(STARTUP_LATE) + (shown.empty() ? "" : " Its terminal last showed:\n" + shown)}});
      close_session(row);
    });
    starting_since_.erase(sid);
  }
}

// Returns false, with nothing changed, unless the session is 'failed' and its saved profile uses
// the "api" transport. An empty profile counts as an empty object and so is not reopened.
bool AgentRoad::recover_failed_api(const std::string& sid) {
  std::lock_guard guard(manager.creation_lock);
  auto row = manager.session(sid);
  if (field(row, "status") != "failed") return false;
  auto saved = field(row, "provider_profile");
  auto profile = saved.empty() ? Json::object() : platform::parse_json(saved);
  if (!profile.is_object() || !profile.contains("transport") || profile["transport"] != "api") return false;
  std::shared_ptr<ApiWorker> worker;
  {
    // The shared pointer is copied under the lock and used after its release, so the wait of up to
    // two seconds does not hold up other users of the worker map.
    std::lock_guard workers(manager.workers_lock);
    if (auto found = manager.api_workers.find(sid); found != manager.api_workers.end()) worker = found->second;
  }
  // This refusal comes before any change to the row: the session stays 'failed', and the same
  // resume can be tried again.
  if (worker && !worker->join_turn(std::chrono::seconds(2)))
    throw UserError("The previous turn is still stopping. Wait a moment before retrying.");
  if (worker) worker->close();
  manager.db([&](sqlite::Connection& c) {
    // The status is tested again in the update, so a row that changed since it was read keeps its
    // newer status.
    c.run("UPDATE sessions SET status='interrupted' WHERE id=? AND status='failed'", {sid});
  });
  _create(field(row, "project"), field(row, "agent"), sid);
  return true;
}

}  // namespace quorvel::sessions

// The service's side of every hook event an agent tool reports: the caller's
// identity, late hooks, the boundary journal and its observers, the gathered context,
// turn start and end, prompt admission, the repeated-failure guard and the halt at
// the next boundary. Tool requests go on to their decision (agent_sessions_hook_tools.cpp).
//
// No lock is held across a call: each step that uses the session database is one
// transaction of its own, and a failing step leaves the earlier ones committed.
#include "sessions/agent_sessions_hook.h"

#include <set>

#include "hub/agent_observability.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "project/project_closing.h"
#include "project/project_goals.h"
#include "providers/codex_provider.h"
#include "providers/endpoint_provider.h"
#include "providers/tamsoric_native_images.h"
#include "service/runner.h"
#include "sessions/agent_guard.h"
#include "sessions/agent_road.h"
#include "sessions/agent_submission.h"
#include "sessions/context_maintenance.h"
#include "sessions/tamsoric_efficiency.h"
#include "vault/project_vault.h"
#include "work/autonomy_policy.h"
#include "work/mission_engine.h"
#include "work/structured_requests.h"
#include "work/usage_budgets.h"
#include "workers/founder_delivery.h"

namespace quorvel::sessions {

namespace hook_replies {

Json stop(const std::string& reason) { return {{"continue", false}, {"stopReason", reason}}; }

}  // namespace hook_replies

bool closed(const std::string& status) { return status == "closed" || status == "interrupted" || status == "closing"; }

namespace {

using hook_replies::SESSION_CLOSED;
using hook_replies::stop;
using platform::text_member;

constexpr const char* REPEATED_FAILURE = "The same operation failed three times. Inspect the failure and revise the plan before resuming.";

bool turn_end(const std::string& name) { return name == "Stop" || name == "StopFailure"; }

// The events that agent tools report; an event without a name is a provider event.
bool known_event(const Json& name) {
  static const std::set<std::string> names = {"SessionStart", "UserPromptSubmit", "PreToolUse",
                                              "PostToolUse",  "PostToolUseFailure", "Stop",
                                              "StopFailure",  "PreCompact",        "PostCompact"};
  return name.is_null() || (name.is_string() && names.contains(name.get<std::string>()));
}

Json context_reply(const Json& name, const std::string& context) {
  return {{"hookSpecificOutput", {{"hookEventName", name}, {"additionalContext", context}}}};
}

// The digest that tells two failures of one operation: the event name, the tool and
// its input, written with sorted keys so that the input's member order does not count.
std::string failure_key(const HookCall& call) {
  auto input = call.event.find("tool_input");
  Json key = {{"event", call.received_name},
              {"tool", call.tool},
              {"input", input == call.event.end() || input->is_null() ? Json::object() : *input}};
  return platform::crypto::sha256_hex(platform::json_text(key, platform::Style::sorted_compact()));
}

// The observers of the boundary, and the context that the reply carries.
void observe(AgentRoad& road, HookCall& call) {
  auto& manager = road.manager;
  const auto& sid = call.sid;
  const auto& name = call.name;
  auto& row = call.row;
  if (name == "PostToolUse" && providers::tamsoric_native_images::native(row, call.tool))
    call.event = providers::tamsoric_native_images::completed(manager, row, call.event);
  if (turn_end(name)) providers::tamsoric_native_images::ended(manager, row);
  auto project = field(row, "project");
  auto agent = field(row, "agent");
  // The read receipt and the journal records commit together.
  Json snapshot;
  vault::together(project, [&] {
    snapshot = vault::before(project, agent, sid, name.empty() ? "provider-boundary" : name);
    vault::AppendOptions record;
    record.run_id = sid;
    record.scope = "agent";
    record.scope_key = agent;
    vault::append(project, turn_end(name) ? "result" : "operation", agent, name.empty() ? "Provider event" : name,
                  call.event, record);
    auto answer = text_member(call.event, "last_assistant_message");
    if (name == "Stop" && !answer.empty()) {
      record.status = "proposed";
      vault::append(project, "plan", agent, "Agent report and proposed decisions", answer, record);
    }
  });
  context_maintenance::observe(manager, row, call.event);
  if (!text_member(call.event, "transcript_path").empty() && call.provider == "claude")
    road.observability.capture(row, call.event, turn_end(name));

  // Owner steering is taken only at a prompt or around a tool call.
  bool consume = name == "UserPromptSubmit" || name == "PreToolUse" || name == "PostToolUse" ||
                 name == "PostToolUseFailure";
  auto controls = manager.call("boundary", {{"sessionId", sid}, {"tool", call.tool}, {"consumeSteer", consume}});
  call.controls = controls.is_object() ? controls : Json::object();
  auto steer = text_member(call.controls, "steer");
  // The session database's writes of the event commit together: the guard's
  // observation, the event row, the steering handed over and, for a tool request that
  // goes on to its decision, its count (every such request counts, refused or not; a
  // halted session stops before it).
  manager.db([&](sqlite::Connection& c) {
    agent_guard::observe(c, row, call.event);
    manager.record_event(c, sid, "hook", call.event);
    if (name == "PreToolUse" && !platform::truthy(call.controls.value("halted", Json(false))))
      c.run("UPDATE sessions SET tool_count=COALESCE(tool_count,0)+1 WHERE id=?", {sid});
    if (!steer.empty())
      manager.record_event(c, sid, "steer-delivered",
                           Json{{"boundary", call.received_name},
                                {"tool", call.tool},
                                {"text", steer},
                                {"messageId", row.value("active_message", Json())}});
  });
  if (turn_end(name)) road.goals.stopped(row, name == "StopFailure");
  call.context = tamsoric_efficiency::context(manager, row, snapshot, call.event,
                                                         steer.empty() ? std::nullopt : std::optional(steer));
  if (name == "UserPromptSubmit" || name == "SessionStart")
    call.context += workers::live_project_context(manager.runner, project);
  call.context = manager.db([&](sqlite::Connection& c) { return project::project_closing::notice(c, row); }) +
                 call.context;
  call.context = manager.db([&](sqlite::Connection& c) { return tamsoric_efficiency::guard_notice(c, row); }) +
                 call.context;
}

// The Codex start-up handshake: only its own first prompt makes a starting session idle.
Json handshake(AgentSessions& manager, const HookCall& call) {
  if (platform::text::trim(text_member(call.event, "prompt")) != providers::codex_provider::STARTUP_PROMPT)
    return stop("The agent has not completed its startup handshake.");
  manager.db([&](sqlite::Connection& c) {
    c.run("UPDATE sessions SET status='idle',updated=?,turn_started=NULL,active_message=NULL "
          "WHERE id=? AND status='starting'",
          {vault::now(), call.sid});
  });
  manager.city_event(call.row, "agent.session_ready");
  return stop("Quorvel connected. Waiting for queued project work.");
}

// Session start and turn end move the status; context maintenance holds prompts.
// Returns the reply when this stretch ends the call.
std::optional<Json> turn_state(AgentRoad& road, const HookCall& call) {
  auto& manager = road.manager;
  const auto& name = call.name;
  const auto status = field(call.row, "status");
  bool codex_starting = call.provider == "codex" && status == "starting";
  if (name == "UserPromptSubmit" && codex_starting) return handshake(manager, call);

  auto source = text_member(call.event, "source");
  bool session_start = name == "SessionStart" && source != "compact" && source != "clear" && !codex_starting;
  if (turn_end(name) || session_start) {
    bool failed = name == "StopFailure";
    // The files that the turn's mission step reported are read again before the
    // manager's lock is taken; inside, they are only compared and the result stored.
    auto evidence = name == "Stop" ? road.missions.evidence(call.row) : std::nullopt;
    // The status is read again under the manager's lock so that no close lands between
    // the read and the update. The mission engine and structured requests write through
    // the manager's `db`, which joins this use on its connection, so they never wait
    // on this transaction's lock.
    bool open = manager.db([&](sqlite::Connection& c) {
      if (closed(field(AgentSessions::session(c, call.sid), "status"))) return false;
      if (turn_end(name)) {
        road.missions.stopped(call.row, failed, evidence);
        auto error = call.event.find("error");
        road.structured.stopped(call.row, failed,
                                    failed && error != call.event.end() && error->is_string()
                                        ? std::optional<std::string>(error->get<std::string>())
                                        : std::nullopt);
      }
      // A terminal agent is back at its prompt after a failed turn and takes the next
      // message; an endpoint worker's failed turn waits for the owner's resume.
      bool held = failed && providers::endpoint_provider::endpoint(call.provider);
      c.run("UPDATE sessions SET status=?,updated=?,turn_started=NULL,active_message=NULL WHERE id=?",
            {held ? "failed" : "idle", vault::now(), call.sid});
      return true;
    });
    if (!open) return stop(SESSION_CLOSED);
    manager.city_event(call.row, std::string("agent.session_") +
                                     (failed ? "failed" : session_start ? "ready" : "completed"));
    return std::nullopt;
  }

  if (name == "UserPromptSubmit" && status == "maintenance") {
    // Only the command that maintenance typed goes through, uncounted and unheld.
    auto expected = manager.db([&](sqlite::Connection& c) { return context_maintenance::pending_command(c, call.sid); });
    if (expected && platform::text::trim(text_member(call.event, "prompt")) == *expected)
      return context_reply(call.received_name, call.context);
    return stop("Wait for context maintenance to finish before starting work.");
  }
  return std::nullopt;
}

// The holds, the turn limit and the start of a turn for a new prompt; the reply
// when the prompt is not admitted.
std::optional<Json> admit_prompt(AgentSessions& manager, const HookCall& call) {
  const auto& row = call.row;
  auto held = manager.db([&](sqlite::Connection& c) { return work::usage_budgets::reason(c, row, manager.wall()); });
  if (!held || held->empty())
    held = manager.db([&](sqlite::Connection& c) { return agent_guard::restriction(c, row, std::nullopt); });
  if (held && !held->empty()) return stop(*held);
  auto policy = manager.db([&](sqlite::Connection& c) { return work::autonomy_policy::effective(c, row); });
  if (number(row, "turns", 0) >= number(policy, "maxTurns", 50))
    return stop("This session reached its saved turn budget. Review its history and limits before further work.");
  bool started = manager.db([&](sqlite::Connection& c) {
    agent_submission::observed(c, field(row, "active_message"), manager.wall());
    return c.run("UPDATE sessions SET status='working',turns=COALESCE(turns,0)+1,tool_count=0,updated=?,"
                 "turn_started=? WHERE id=? AND status NOT IN ('closed','interrupted','closing')",
                 {vault::now(), manager.wall(), call.sid}) > 0;
  });
  if (!started) return stop(SESSION_CLOSED);
  manager.city_event(row, "agent.session_working");
  return std::nullopt;
}

// Failures of one operation count across turns until a tool use succeeds or a turn
// ends normally; the third in a row halts the session.
std::optional<Json> failure_guard(AgentRoad& road, const HookCall& call) {
  auto& manager = road.manager;
  const auto& name = call.name;
  if (name == "PostToolUse" || name == "Stop") {
    manager.db([&](sqlite::Connection& c) {
      c.run("UPDATE sessions SET failure_key='',failure_count=0 WHERE id=?", {call.sid});
    });
    return std::nullopt;
  }
  if (name != "PostToolUseFailure" && name != "StopFailure") return std::nullopt;
  auto key = failure_key(call);
  auto count = manager.db([&](sqlite::Connection& c) {
    auto stored = c.query_one("SELECT failure_key,failure_count FROM sessions WHERE id=?", {call.sid});
    std::int64_t count = stored && stored->text("failure_key") == key ? stored->integer("failure_count") + 1 : 1;
    c.run("UPDATE sessions SET failure_key=?,failure_count=? WHERE id=?", {key, count, call.sid});
    return count;
  });
  if (count < 3) return std::nullopt;
  road.trip_budget(call.row, REPEATED_FAILURE);
  return stop("Repeated-failure limit reached. The owner can revise the plan and resume.");
}

}  // namespace

Json AgentRoad::hook(const std::string& sid, const Json& posted, const std::string& token) {
  HookCall call;
  call.sid = sid;
  call.row = manager.session(sid);
  // A row without a stored token matches no token at all, an absent one included.
  auto stored = field(call.row, "token");
  if (stored.empty() || token.empty() || !platform::crypto::constant_time_equal(stored, token))
    throw UserError("Invalid agent hook identity.");
  if (!posted.is_object()) throw UserError("A hook event must be an object.");
  call.provider = agent_submission::provider_of(call.row);
  call.event = call.provider == "codex" ? providers::codex_provider::normalize(posted) : posted;
  {
    std::lock_guard guard(manager.workers_lock);
    // A protected worker's agent tool keeps its transcripts under the worker's own profile.
    if (manager.protected_workers.count(sid))
      call.row["protectedProfile"] = (manager.runner.data / "protected-workers" / sid / "profile").string();
  }
  call.received_name = call.event.value("hook_event_name", Json());
  if (!known_event(call.received_name)) throw UserError("Unknown agent hook event.");
  call.name = call.received_name.is_string() ? call.received_name.get<std::string>() : "";
  call.tool = text_member(call.event, "tool_name");
  call.tool_id = text_member(call.event, "tool_use_id");
  call.row = context_maintenance::identity(manager, call.row, call.event);
  if (closed(field(call.row, "status"))) {
    manager.event(sid, "late-hook",
          Json{{"hook_event_name", call.received_name},
               {"detail", "Ignored lifecycle update after the session was closed or interrupted."}});
    return hook_replies::stop("This saved session is closed or interrupted.");
  }

  observe(*this, call);
  if (auto reply = turn_state(*this, call)) return *reply;
  if (call.name == "UserPromptSubmit")
    if (auto reply = admit_prompt(manager, call)) return *reply;
  if (auto reply = failure_guard(*this, call)) return *reply;
  bool lifecycle = call.name == "SessionStart" || turn_end(call.name);
  if (!lifecycle && platform::truthy(call.controls.value("halted", Json(false)))) {
    // A session closed since the call began stays closed.
    manager.db([&](sqlite::Connection& c) {
      c.run("UPDATE sessions SET status='idle' WHERE id=? AND status NOT IN ('closed','interrupted','closing')", {sid});
    });
    return hook_replies::stop("Stopped at the next operation boundary as requested.");
  }
  if (turn_end(call.name)) return Json::object();
  if (call.name == "PreToolUse") return decide_tool(*this, call);
  return context_reply(call.received_name, call.context);
}

}  // namespace quorvel::sessions

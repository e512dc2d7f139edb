// The service's side of the agent tools' hook events, as far as sessions open and
// run on it: the caller's identity, late hooks, the boundary journal and event row,
// the bridge's boundary controls, readiness and turn ends, and prompt admission with
// the submission receipt. The boundary context text, context maintenance and the
// decision chain of tool requests are not part of it yet: tool requests are denied.
#include "platform/crypto.h"
#include "platform/errors.h"
#include "sessions/agent_guard.h"
#include "sessions/agent_sessions.h"
#include "sessions/agent_submission.h"
#include "vault/project_vault.h"
#include "work/autonomy_policy.h"
#include "work/mission_engine.h"
#include "work/structured_requests.h"
#include "work/usage_budgets.h"

namespace quorvel::sessions {

namespace {

constexpr const char* TOOL_DECISIONS_MISSING = "Tool decisions are not available in this version of Quorvel.";

Json stop_reply(const std::string& reason) { return {{"continue", false}, {"stopReason", reason}}; }

Json context_reply(const std::string& name, const std::string& context) {
  return {{"hookSpecificOutput", {{"hookEventName", name}, {"additionalContext", context}}}};
}

bool closed(const std::string& status) { return status == "closed" || status == "interrupted" || status == "closing"; }

}  // namespace

Json AgentSessions::hook(const std::string& sid, const Json& event, const std::string& token) {
  auto row = session(sid);
  if (token.empty() || !platform::crypto::constant_time_equal(field(row, "token"), token))
    throw UserError("Invalid agent hook identity.");
  if (!event.is_object()) throw UserError("A hook event must be an object.");
  auto name = field(event, "hook_event_name");
  auto tool = field(event, "tool_name");
  if (closed(field(row, "status"))) {
    this->event(sid, "late-hook",
                Json{{"hook_event_name", event.value("hook_event_name", Json())},
                     {"detail", "Ignored lifecycle update after the session was closed or interrupted."}});
    return stop_reply("This saved session is closed or interrupted.");
  }

  auto project = field(row, "project");
  auto agent = field(row, "agent");
  vault::before(project, agent, sid, name.empty() ? "provider-boundary" : name);
  vault::AppendOptions record;
  record.run_id = sid;
  record.scope = "agent";
  record.scope_key = agent;
  bool turn_end = name == "Stop" || name == "StopFailure";
  vault::append(project, turn_end ? "result" : "operation", agent, name.empty() ? "Provider event" : name, event,
                record);
  auto answer = field(event, "last_assistant_message");
  if (name == "Stop" && !answer.empty()) {
    record.status = "proposed";
    vault::append(project, "plan", agent, "Agent report and proposed decisions", answer, record);
    record.status = "recorded";
  }
  this->event(sid, "hook", event);
  bool consume = name == "UserPromptSubmit" || name == "PreToolUse" || name == "PostToolUse" ||
                 name == "PostToolUseFailure";
  auto controls = call("boundary", {{"sessionId", sid}, {"tool", tool}, {"consumeSteer", consume}});
  auto steer = controls.is_object() ? field(controls, "steer") : "";
  if (!steer.empty())
    this->event(sid, "steer-delivered",
                Json{{"boundary", name}, {"tool", tool}, {"text", steer}, {"messageId", row.value("active_message", Json())}});
  std::string context = steer.empty() ? "" : "OWNER STEERING FOR THIS TURN: " + steer + "\n";

  auto source = field(event, "source");
  if (turn_end || (name == "SessionStart" && source != "compact" && source != "clear")) {
    std::string kind;
    bool ended = db([&](sqlite::Connection& c) {
      if (closed(field(AgentSessions::session(c, sid), "status"))) return false;
      if (turn_end) {
        missions->stopped(row, name == "StopFailure");
        structured->stopped(row, name == "StopFailure",
                            name == "StopFailure" ? std::optional<std::string>(field(event, "error")) : std::nullopt);
      }
      c.run("UPDATE sessions SET status=?,updated=?,turn_started=NULL,active_message=NULL WHERE id=?",
            {name == "StopFailure" ? "failed" : "idle", vault::now(), sid});
      return true;
    });
    if (!ended) return stop_reply("This session has been closed.");
    city_event(row, std::string("agent.session_") +
                        (name == "StopFailure" ? "failed" : name == "SessionStart" ? "ready" : "completed"));
    return turn_end ? Json::object() : context_reply(name, context);
  }

  if (name == "UserPromptSubmit") {
    auto held = db([&](sqlite::Connection& c) { return work::usage_budgets::reason(c, row, wall()); });
    if (!held || held->empty()) held = db([&](sqlite::Connection& c) { return agent_guard::restriction(c, row, std::nullopt); });
    if (held && !held->empty()) return stop_reply(*held);
    auto turns = row.value("turns", Json(0));
    auto limit = db([&](sqlite::Connection& c) { return work::autonomy_policy::effective(c, row)["maxTurns"]; });
    if (turns.is_number() && turns.get<std::int64_t>() >= limit.get<std::int64_t>())
      return stop_reply("This session reached its saved turn budget. Review its history and limits before further work.");
    bool started = db([&](sqlite::Connection& c) {
      agent_submission::observed(c, field(row, "active_message"), wall());
      return c.run("UPDATE sessions SET status='working',turns=turns+1,tool_count=0,updated=?,turn_started=? "
                   "WHERE id=? AND status NOT IN ('closed','interrupted','closing')",
                   {vault::now(), wall(), sid}) > 0;
    });
    if (!started) return stop_reply("This session has been closed.");
    city_event(row, "agent.session_working");
    return context_reply(name, context);
  }
  if (name == "PreToolUse")
    return {{"hookSpecificOutput",
             {{"hookEventName", name},
              {"permissionDecision", "deny"},
              {"permissionDecisionReason", TOOL_DECISIONS_MISSING},
              {"additionalContext", context}}}};
  return context_reply(name, context);
}

}  // namespace quorvel::sessions

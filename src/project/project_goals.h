#pragma once
// Project goals: bounded owner objectives run through the chief's persistent session.
// A goal moves draft -> planning (a plan turn of the chief, which saves one durable
// mission with `plan_mission`) -> running or awaiting_plan_review (by mode) -> reviewing
// (a review turn, which reports readiness with `goal_report`) -> awaiting_final_review
// -> complete (the owner's acceptance). The owner pauses, resumes and cancels; the
// tick follows each goal's latest mission; the end of a turn confirms what it saved.
//
// Everything lives in five tables of agent-sessions.sqlite3 (project_goals,
// goal_missions, goal_messages, goal_events, goal_reports) and in
// goal_paused_drafts, which remembers the draft missions an owner pause stopped, so
// that a resume gives them back as drafts for the owner's start.
//
// Locks: `lock` (re-entrant) is held for every owner action, tick pass, plan, report
// and turn stop; then the mission engine's lock, then the manager's `creation_lock`,
// then its `lock` (one per database use). `get`, `event`, `update`, `linked`, `state`,
// `context`, `for_session` and `tool_guard` take no goal lock.
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
}
namespace quorvel::work {
class MissionEngine;
}

namespace quorvel::project {

// The statuses of a goal under way; only these can be paused.
inline constexpr std::array<std::string_view, 5> ACTIVE = {"planning", "reviewing", "running", "awaiting_plan_review",
                                                           "awaiting_owner"};

// The service tools of the chief's plan and review turns.
inline constexpr std::array<std::string_view, 13> GOAL_TURN_TOOLS = {
    "team",         "vault_read", "vault_write", "artifact_read", "skills",      "recall",           "ask_owner",
    "plan_mission", "knowledge",  "documents",   "goal_context",  "goal_report", "operation_context"};

// The service tools that no goal work may use: workers report through workflow_result.
inline constexpr std::array<std::string_view, 2> DELEGATION_TOOLS = {"delegate", "report"};

class Goals {
 public:
  // Creates the goal tables (adding `version` to an older goal_messages), pauses the
  // goals that were planning, reviewing or running ("Service restarted. Inspect saved
  // work and resume deliberately.") and records the acceptances of complete goals.
  // A database failure propagates. Goals run as missions of `missions`.
  Goals(hub::AgentSessions& manager, work::MissionEngine& missions);

  // The goal record (all fifteen columns by name) of `project`. UserError "This goal is
  // unavailable in the selected project." for an unknown id or another project's goal.
  Json get(const std::string& project, const std::string& gid);

  // Appends the journal event `kind` with `body` (stored as canonical JSON).
  void event(const std::string& gid, const std::string& kind, const Json& body);

  // Sets the goal's status and detail, raises its version by one and stamps `updated`.
  // An unknown id changes nothing.
  void update(const std::string& gid, const std::string& status, const std::string& detail = "");

  // The goal's plans in ordinal order: `ordinal` followed by the durable mission's
  // columns. Links whose mission row is missing are left out.
  std::vector<Json> linked(const std::string& gid);

  // The owner's view of the goals of `project`, newest first, each with its plans and
  // its latest 40 events; with `followUpRecovery` and `policy`. Writes nothing.
  Json state(const std::string& project);

  // The `goal_context` tool: the goal `goal_id` of the session's project with its plans
  // and the final evidence of each plan awaiting review. Served to the goal's chief
  // session and the sessions working on its missions; UserError "This goal is
  // unavailable in the selected project." or "Only this goal's Tolvane session and the
  // sessions working on its missions can read its context." otherwise.
  Json context(const Json& row, const Json& goal_id);

  // The goal whose plan or review turn, or whose mission step (also a revision's, or a
  // continuation of either), the session `row`'s active message belongs to, whatever
  // its status; none when the message belongs to no goal.
  std::optional<Json> for_session(const Json& row);

  // Before every agent tool call: returns when the session `row` may call the bare
  // tool `name`, else UserError "Goal work must remain within its bounded saved plan
  // and workflow result channel." (delegate, report) or "Tolvane goal turns only plan
  // and inspect evidence." (outside GOAL_TURN_TOOLS in the goal's chief session).
  void tool_guard(const Json& row, const std::string& name);

  // Queues the goal's turn of `phase` ("plan" or "review") about plan `ordinal` on the
  // chief's session, once per goal version: a repeat checks the queued turn's delivery
  // and writes nothing. Opens or finds the chief's session on first use. UserError
  // "Tolvane delivery needs attention. Inspect its saved conversation before further
  // work." or "Resume the saved Tolvane session before continuing this goal."; the
  // session manager's refusals pass on. Callers hold `lock`.
  void queue(const Json& goal, const std::string& phase, long long ordinal);

  // The owner's goal action `body` in `project`: create, start, pause, cancel, resume,
  // complete or adopt-follow-up. Answers `id` with `duplicate` (create) or `status`.
  // Refusals are UserErrors with the owner's sentences; a missing key is NotFound.
  Json action(const std::string& project, const Json& body);

  // The `plan_mission` tool inside a goal: `args` carry the goal's `goalId`. Creates the
  // durable mission, links it as the goal's next plan and starts it in bounded mode.
  // Refusals are the goal store's, the plan rules' and the mission engine's sentences.
  Json plan(const Json& row, const Json& args);

  // The `goal_report` tool of the goal's review turn: saves the readiness report as
  // "reporting"; the turn's Stop confirms it.
  Json report(const Json& row, const Json& args);

  // The goal turn that the session `row` was running ended (`failed` for a failure or
  // a close): confirms its report or stops the goal for the owner.
  void stopped(const Json& row, bool failed);

  // Moves every started goal on: turns are requested, the latest mission moves the goal,
  // bounded plans start, and a failure puts the goal in needs_attention.
  void tick();

  hub::AgentSessions& manager;
  work::MissionEngine& missions;
  std::recursive_mutex lock;

 private:
  static std::vector<Json> linked(platform::sqlite::Connection& c, const std::string& gid);
  Json create(const std::string& project, const Json& body);
  Json pause_or_cancel(const std::string& project, const Json& goal, const std::string& name);
  Json resume(const std::string& project, const Json& goal);
  Json adopt(const std::string& project, const Json& body, const Json& goal);
  std::optional<std::string> stop_chief(const Json& goal);
  void confirm(const Json& row, const Json& goal, const Json& report);
};

}  // namespace quorvel::project

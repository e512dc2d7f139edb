#pragma once
// Bounded owner objectives run through the chief's persistent session.
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::sessions {
class AgentSessions;
}

namespace quorvel::project {

class Goals {
 public:
  // Creates the goal tables; active goals pause.
  explicit Goals(sessions::AgentSessions& manager);

  // Moves every active goal on.
  void tick();

  // The goal turn that the session `row` was running ended.
  void stopped(const Json& row, bool failed);

  // The goal whose plan or review turn, or whose mission step, the session `row`'s
  // active message belongs to; none when it has no active message or none of these.
  std::optional<Json> for_session(const Json& row);

  // Before every agent tool call: returns when the session `row` may call the bare
  // tool `name`, else UserError "Goal work must remain within its bounded saved plan
  // and workflow result channel." (delegate, report) or "Tolvane goal turns only plan
  // and inspect evidence." (outside the goal-turn tools of the goal's chief session).
  void tool_guard(const Json& row, const std::string& name);

  // The `plan_mission` tool inside a goal: `args` carry the goal's `goalId`.
  // Refusals are the goal store's and the plan rules' sentences.
  Json plan(const Json& row, const Json& args);

  // The `goal_context` tool: the goal `goal_id` of the session's project with its
  // plans and evidence. UserError "This goal is unavailable in the selected project."
  Json context(const Json& row, const Json& goal_id);

  // The `goal_report` tool of the goal's review turn.
  Json report(const Json& row, const Json& args);

  sessions::AgentSessions& manager;
};

}  // namespace quorvel::project

#include "platform/errors.h"
#include "project/project_goals.h"
#include "sessions/agent_sessions.h"
#include "work/work_lifecycle.h"

namespace quorvel::project {

namespace {

// Without the goal store no goal exists in any project, which is what the goal
// lookup of every goal tool answers.
[[noreturn]] void no_goal() { throw UserError("This goal is unavailable in the selected project."); }

}  // namespace

// Goals come with the project goals component; until then none is active. The goal
// acceptances are set up here, as the goal store's construction does.
Goals::Goals(sessions::AgentSessions& manager) : manager(manager) { manager.db(work::setup_acceptances); }

void Goals::tick() {}

void Goals::stopped(const Json&, bool) {}

std::optional<Json> Goals::for_session(const Json&) { return std::nullopt; }

void Goals::tool_guard(const Json&, const std::string&) {}

Json Goals::plan(const Json&, const Json&) { no_goal(); }

Json Goals::context(const Json&, const Json&) { no_goal(); }

Json Goals::report(const Json&, const Json& args) {
  platform::required(args, "goalId");
  no_goal();
}

}  // namespace quorvel::project

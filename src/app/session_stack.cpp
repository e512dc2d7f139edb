/*
 * Builds the session side of the service in one constructor: the hub first, then the tables that
 * several subsystems need, then each subsystem with the siblings it calls. Two callbacks are
 * filled in last, so that the mission engine and the hub can reach question handling they do not
 * own.
 */
#include "app/session_stack.h"

#include "automation/github_intake.h"
#include "project/project_isolation.h"
#include "sessions/agent_questions.h"
#include "work/autonomy_policy.h"
#include "work/operation_decisions.h"
#include "work/usage_budgets.h"
#include "work/work_questions.h"
#include "workers/remote_operations.h"
#include "workers/shared_hires.h"

namespace quorvel::app {

namespace {

// Handed to the mission engine as a callback, because `closing` is built after `missions` and
// cannot be passed to it.
bool closing_active(platform::sqlite::Connection& db, const std::string& project) {
  return project::project_closing::active(db, project).has_value();
}

}  // namespace

SubsystemTables::SubsystemTables(hub::AgentSessions& manager) {
  manager.db(work::usage_budgets::setup);
  manager.db(work::work_questions::setup);
  manager.db(work::autonomy_policy::setup);
  manager.db(work::operation_decisions::setup);
  manager.db(workers::remote_operations::setup);
  project::project_isolation::setup(manager);
  manager.db(workers::shared_hires::setup);
  manager.db(automation::github_intake::setup);
}

SessionStack::SessionStack(service::Runner& runner, int port) : SessionStack(runner, port, Options{}) {}

// Members initialise in their declaration order, so a subsystem may take only siblings declared
// above it.
SessionStack::SessionStack(service::Runner& runner, int port, Options options)
    : hub(runner, port, std::move(options.hub)),
      tables(hub),
      observability(hub),
      structured(hub, observability),
      missions(hub, closing_active),
      context(hub),
      automation(hub, context),
      goals(hub, missions),
      closing(hub, structured),
      road(hub, observability, structured, missions, automation, goals, closing, std::move(options.road)) {
  missions.ask_owner = [this](const Json& session, const Json& args) {
    return sessions::agent_questions::ask(hub, session, args);
  };
  hub.original = work::work_questions::original;
}

}  // namespace quorvel::app

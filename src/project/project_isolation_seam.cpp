#include "project/project_isolation.h"

#include "sessions/agent_sessions.h"

namespace quorvel::project::project_isolation {

// The protected session table and its restart rule; the policy tables, browser
// operations and container clean-up come with the project protection component.
void setup(sessions::AgentSessions& manager) {
  manager.db([](sessions::sqlite::Connection& c) {
    c.script(
        "CREATE TABLE IF NOT EXISTS protected_sessions(session_id TEXT PRIMARY KEY, project TEXT, image TEXT, "
        "policy_version INTEGER, container_name TEXT, status TEXT)");
    c.run("UPDATE protected_sessions SET status='interrupted' WHERE status NOT IN ('closed','interrupted')");
  });
}

}  // namespace quorvel::project::project_isolation

/*
 * Creates the sandbox tables in the hub's database while the hub is being constructed, and settles
 * the runs that an earlier process left open.
 */
#include "sessions/agent_sandbox.h"

#include "sessions/agent_road.h"

namespace quorvel::sessions::agent_sandbox {

void setup(AgentSessions& manager) {
  manager.db([](sqlite::Connection& c) {
    c.script(
        "CREATE TABLE IF NOT EXISTS sandbox_policies(project TEXT PRIMARY KEY, enabled INTEGER, version INTEGER);"
        "CREATE TABLE IF NOT EXISTS sandbox_runs(id TEXT PRIMARY KEY, project TEXT, session_id TEXT, request TEXT, "
        "status TEXT, result TEXT, created TEXT, updated TEXT)");
    // At start-up no live process owns a `running` row, so none would ever write its result; rows
    // with another status keep theirs.
    c.run("UPDATE sandbox_runs SET status='needs_attention',result=? WHERE status='running'",
          {platform::json_text(Json{{"detail",
                                 "Service restarted during a command. No automatic replay. The container has its "
                                 "own 120-second maximum timer."}})});
  });
}

// No sandbox command can run before the sandbox component lands.
void cancel(AgentSessions&, const std::string&) {}

}  // namespace quorvel::sessions::agent_sandbox

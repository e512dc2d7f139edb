#include "workers/worker_browser.h"

#include "hub/agent_sessions.h"

namespace quorvel::workers::worker_browser {

// The browser actions themselves come with the browser worker; its table and receipts
// stand here already, since the worker policy's recovery evidence and views read them.
void setup(hub::AgentSessions& manager) {
  manager.db([](hub::sqlite::Connection& c) {
    c.script(
        "CREATE TABLE IF NOT EXISTS browser_operations(session_id TEXT, command_id TEXT, body TEXT, status TEXT, "
        "result TEXT, created TEXT, PRIMARY KEY(session_id, command_id))");
    c.run("UPDATE browser_operations SET status='uncertain' WHERE status='running'");
  });
}

Json receipt(const Json& row) {
  auto result = hub::field(row, "result");
  return {{"commandId", hub::field(row, "command_id")},
          {"status", hub::field(row, "status")},
          {"result", result.empty() ? Json() : platform::parse_json(result)}};
}

}  // namespace quorvel::workers::worker_browser

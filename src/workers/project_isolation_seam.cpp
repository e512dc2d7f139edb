#include "workers/project_isolation.h"

#include "hub/agent_sessions.h"
#include "platform/errors.h"

namespace quorvel::workers::project_isolation {

// The protected session table and its restart rule; the policy tables, browser
// operations and container clean-up come with the project protection component.
void setup(hub::AgentSessions& manager) {
  manager.db([](hub::sqlite::Connection& c) {
    c.script(
        "CREATE TABLE IF NOT EXISTS protected_sessions(session_id TEXT PRIMARY KEY, project TEXT, image TEXT, "
        "policy_version INTEGER, container_name TEXT, status TEXT)");
    c.run("UPDATE protected_sessions SET status='interrupted' WHERE status NOT IN ('closed','interrupted')");
  });
}

// No worker policy can be saved before the protection component lands: every project runs on the host.
Json policy(hub::AgentSessions&, const std::string&) {
  return {{"version", 0}, {"mode", "host"}, {"browserOrigins", Json::array()}};
}

std::optional<Json> protected_session(hub::AgentSessions& manager, const std::string& sid) {
  return manager.db([&](hub::sqlite::Connection& c) -> std::optional<Json> {
    auto row = c.query_one("SELECT * FROM protected_sessions WHERE session_id=?", {sid});
    if (!row) return std::nullopt;
    return row->json();
  });
}

// The recovery review of protected work comes with the protection component; until
// then a session that ran in a container is never reopened.
void resume_guard(hub::AgentSessions& manager, const Json& row) {
  if (!protected_session(manager, row.value("id", ""))) return;
  throw UserError(
      "Review interrupted delivery and remote receipts in Project protection before reopening. Nothing will be "
      "replayed automatically.");
}

Json prepare(hub::AgentSessions&, const std::string&, const std::string&, const std::string&,
             const std::vector<std::string>&) {
  throw UserError("Protected worker image unavailable. No host fallback.");
}

}  // namespace quorvel::workers::project_isolation

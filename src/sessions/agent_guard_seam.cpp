#include "sessions/agent_guard.h"

namespace quorvel::sessions::agent_guard {

void setup(platform::sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS guard_policies(project TEXT PRIMARY KEY, version INTEGER, definition TEXT);"
      "CREATE TABLE IF NOT EXISTS guard_states(session_id TEXT PRIMARY KEY, body TEXT)");
}

// No guard policy can be enabled before the loop guard component lands, so nothing
// escalates and nothing is restricted.
void tick(AgentRoad&) {}

std::optional<std::string> restriction(platform::sqlite::Connection&, const Json&, const std::optional<std::string>&) {
  return std::nullopt;
}

void observe(platform::sqlite::Connection&, const Json&, const Json&) {}

std::string notice(platform::sqlite::Connection&, const Json&) { return ""; }

}  // namespace quorvel::sessions::agent_guard

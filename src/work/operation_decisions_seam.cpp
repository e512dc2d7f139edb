#include "work/operation_decisions.h"

namespace quorvel::work::operation_decisions {

void setup(platform::sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS operation_decisions(id TEXT PRIMARY KEY, project TEXT, session_id TEXT, "
      "context TEXT, status TEXT, decision TEXT)");
}

// Decisions are delivered once the owner decisions component lands.
void deliver_pending(sessions::AgentSessions&) {}

}  // namespace quorvel::work::operation_decisions

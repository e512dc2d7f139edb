#include "platform/errors.h"
#include "work/operation_decisions.h"

namespace quorvel::work::operation_decisions {

void setup(platform::sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS operation_decisions(id TEXT PRIMARY KEY, project TEXT, session_id TEXT, "
      "context TEXT, status TEXT, decision TEXT)");
}

// Decisions are delivered once the owner decisions component lands.
void deliver_pending(sessions::AgentSessions&) {}

// No tool request waits for the owner before the tool decisions land, so no approval exists to answer.
Json answer(sessions::AgentSessions&, const Json&, const Json&) { throw UserError("This approval is unavailable."); }

}  // namespace quorvel::work::operation_decisions

// Until owner decisions and work continuations are built there are no goal phases or
// mission steps to link, so an approval is left unlinked: the owner still decides it
// in Ask me, and the agent's identical retry carries the work on.
namespace quorvel::work {

void record(platform::sqlite::Connection& db, const Json& row, const std::string& aid) {}

}  // namespace quorvel::work

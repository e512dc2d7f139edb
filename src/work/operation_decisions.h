#pragma once
// Owner decisions and tool decisions that resume the work that asked for them.
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::sessions {
class AgentSessions;
}

namespace quorvel::work::operation_decisions {

// Creates `operation_decisions` when absent.
void setup(platform::sqlite::Connection& db);

// Queues the saved decisions whose work may continue as continuation messages.
void deliver_pending(sessions::AgentSessions& manager);

// The owner's decision (`approvalId`, `decision`) on a pending approval of the session `row`.
Json answer(sessions::AgentSessions& manager, const Json& row, const Json& body);

}  // namespace quorvel::work::operation_decisions

namespace quorvel::work {

// Links approval `aid` of session `row` to the goal phase or mission step of the
// session's active message, inside the caller's transaction on
// agent-sessions.sqlite3, so that the owner's answer resumes that work. Does nothing
// when the row has no `active_message`. Refuses with UserError "This operation
// already has an unanswered question. Finish this turn and wait for its answer."
// when that work already waits for the owner.
void record(platform::sqlite::Connection& db, const Json& row, const std::string& aid);

}  // namespace quorvel::work

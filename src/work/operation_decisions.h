#pragma once
// Owner tool decisions that resume the work that asked for them.
#include "platform/sqlite.h"

namespace quorvel::sessions {
class AgentSessions;
}

namespace quorvel::work::operation_decisions {

// Creates `operation_decisions` when absent.
void setup(platform::sqlite::Connection& db);

// Queues the saved decisions whose work may continue as continuation messages.
void deliver_pending(sessions::AgentSessions& manager);

}  // namespace quorvel::work::operation_decisions

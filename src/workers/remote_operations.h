#pragma once
// Owner-approved operations on remote MCP connections.
#include <string>

#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::workers::remote_operations {

// Inside one database use at start-up: creates `remote_operations` when
// absent and marks operations left starting, running or cancel_requested uncertain.
void setup(platform::sqlite::Connection& db);

// Cancels every pending or running remote operation of the session.
void cancel_session(hub::AgentSessions& manager, const std::string& sid);

}  // namespace quorvel::workers::remote_operations

#pragma once
// Owner-approved operations on remote MCP connections.
#include <string>

#include "platform/json.h"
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

// The owner's "operations" (the project's operation receipts, newest first, at most
// 100) and "cancel" (of the operation named by `sessionId` and `commandId`; UserError
// "This operation is unavailable in the selected project." when there is none).
Json owner_action(hub::AgentSessions& manager, const std::string& project, const Json& body);

// Cancels the waiting operations of connection `cid` in `project` and asks its
// starting and running ones to stop.
void invalidate(hub::AgentSessions& manager, const std::string& project, const std::string& cid);

}  // namespace quorvel::workers::remote_operations

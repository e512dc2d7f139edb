#pragma once
// Owner-approved operations on remote MCP connections: an agent asks for one tool call,
// resource read or prompt fetch; the owner approves its exact parameters; the identical
// repeat runs it once on a thread of its own, and both read its scrubbed receipt.
//
// The table `remote_operations` of the session database keeps one row per (session,
// command id). The live clients and runner threads of a manager are kept beside it
// (`clients`) until shutdown, which asks them to stop and waits for them within its
// bound; what stays open then is marked "uncertain" at the next start.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::workers::remote_transport {
class Client;
}

namespace quorvel::workers::remote_operations {

// An operation's key: (session id, canonical command id).
using Key = std::pair<std::string, std::string>;

// The live remote clients and runner threads of one session manager.
class Live;

// Inside one database use at start-up: creates `remote_operations` when
// absent and marks operations left starting, running or cancel_requested uncertain.
void setup(platform::sqlite::Connection& db);

// The manager's live clients and runner threads, made on first use.
Live& clients(hub::AgentSessions& manager);

// The receipt of one stored row: commandId, sessionId, connectionId, status, result,
// progress and created; never its project or body.
Json receipt(const Json& row);

// Runs one approved operation from "starting" to its final status on the calling
// thread: re-checks its authority, opens the MCP session, sends the one request,
// stores the scrubbed outcome, journals a "Remote tool receipt" and releases its
// client. Every outcome is recorded, never thrown.
void execute(hub::AgentSessions& manager, const Json& row, const Json& args);

// Cancels one operation (`row` names it by session_id and command_id): "pending"
// becomes "cancelled", "starting" and "running" "cancel_requested", and a live client
// is asked to send its cancel notice. Returns the receipt as read afterwards.
Json cancel(hub::AgentSessions& manager, const Json& row);

// Cancels every pending or running remote operation of the session.
void cancel_session(hub::AgentSessions& manager, const std::string& sid);

// The owner's "operations" (the project's operation receipts, newest first, at most
// 100) and "cancel" (of the operation named by `sessionId` and `commandId`; UserError
// "This operation is unavailable in the selected project." when there is none).
Json owner_action(hub::AgentSessions& manager, const std::string& project, const Json& body);

// Cancels the waiting operations of connection `cid` in `project` and asks its
// starting and running ones to stop.
void invalidate(hub::AgentSessions& manager, const std::string& project, const std::string& cid);

// The canonical command id and canonical body of `remote_request` arguments, or the
// UserError of the first refused field. Nothing is read or written.
std::pair<std::string, std::string> validate(const Json& args);

// The agent tools "remote_connections", "remote_operation" and (any other name)
// "remote_request" for the session `row`.
Json tool(hub::AgentSessions& manager, const Json& row, const std::string& name, const Json& args);

}  // namespace quorvel::workers::remote_operations

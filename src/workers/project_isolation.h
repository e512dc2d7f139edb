#pragma once
// The per-project worker policy (host or protected) and stale container clean-up.
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::workers::project_isolation {

// Creates the protection tables and interrupts protected sessions left open.
void setup(hub::AgentSessions& manager);

// The project's worker policy: `version`, `mode` ("host" or "protected"), `browserOrigins`.
Json policy(hub::AgentSessions& manager, const std::string& project);

// The session's protected-session record, or none for a session that never ran in a container.
std::optional<Json> protected_session(hub::AgentSessions& manager, const std::string& sid);

// Refuses to reopen a protected session whose interrupted work the owner has not reviewed.
void resume_guard(hub::AgentSessions& manager, const Json& row);

// Prepares and starts the session's network-free container; returns its spawn options.
Json prepare(hub::AgentSessions& manager, const std::string& sid, const std::string& project,
             const std::string& workspace, const std::vector<std::string>& args);

}  // namespace quorvel::workers::project_isolation

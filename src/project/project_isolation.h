#pragma once
// The per-project worker policy (host or protected) and stale container clean-up.
namespace quorvel::sessions {
class AgentSessions;
}

namespace quorvel::project::project_isolation {

// Creates the protection tables and interrupts protected sessions left open.
void setup(sessions::AgentSessions& manager);

}  // namespace quorvel::project::project_isolation

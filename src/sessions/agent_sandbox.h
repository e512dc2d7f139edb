#pragma once
// The locked-down container sandbox for agent commands.
#include <string>

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::sessions::agent_sandbox {

// Creates `sandbox_policies` and `sandbox_runs` when absent; runs left `running`
// need attention.
void setup(hub::AgentSessions& manager);

// Signals the cancellation of every running sandbox command of the session.
void cancel(hub::AgentSessions& manager, const std::string& sid);

}  // namespace quorvel::sessions::agent_sandbox

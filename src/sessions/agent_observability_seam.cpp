#include "sessions/agent_observability.h"

namespace quorvel::sessions {

// The usage tables come with the observability component.
Observability::Observability(AgentSessions& sessions) : sessions(sessions) {}

}  // namespace quorvel::sessions

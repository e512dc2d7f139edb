#include "platform/errors.h"
#include "sessions/agent_sessions.h"

namespace quorvel::sessions {

// The owner's session view comes with the owner session views.
Json AgentSessions::state(const std::string&) {
  throw Unavailable("Agent sessions are not available in this version.");
}

}  // namespace quorvel::sessions

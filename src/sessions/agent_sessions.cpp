#include "sessions/agent_sessions.h"

namespace quorvel::sessions {

// The session database, its loops and controls come with the session hub.
AgentSessions::AgentSessions(service::Runner& runner, int port) : runner(runner), port(port) {}

void AgentSessions::close() {}

bool AgentSessions::busy() { return false; }

}  // namespace quorvel::sessions

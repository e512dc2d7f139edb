#pragma once
// Prompt delivery and submission receipts of agent sessions.
#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::sessions {
class AgentSessions;
}

namespace quorvel::sessions::agent_submission {

// Inside the session manager's first database use: creates `message_submissions`.
void setup(platform::sqlite::Connection& db);

// Delivers one claimed message to its session and returns once it is submitted;
// throws when the delivery is not confirmed. Never resends.
void send(AgentSessions& manager, const Json& message, double timeout = 5, double settle = 0.3);

// Closes sessions whose delivery, prepared more than `seconds` ago, never got the
// provider's start receipt, and marks their messages uncertain.
void check(AgentSessions& manager, double seconds = 60);

}  // namespace quorvel::sessions::agent_submission

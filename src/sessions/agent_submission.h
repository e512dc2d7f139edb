#pragma once
// Prompt delivery and submission receipts of agent sessions.
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::sessions {
class AgentSessions;
}

namespace quorvel::sessions::agent_submission {

// Inside the session manager's first database use: creates `message_submissions`.
void setup(platform::sqlite::Connection& db);

// The text that the delivery of the claimed `message` (`id`, `session_id`, `body`,
// `source`) hands to the agent: for an owner message (source "user") the project's
// saved delivery status block, "\nUSER MESSAGE:\n" and the body, once the block is
// recorded as the session's `delivery-context` event; the body alone otherwise.
std::string payload(AgentSessions& manager, const Json& message);

// Delivers one claimed message to its session and returns once it is submitted;
// throws when the delivery is not confirmed. Never resends.
void send(AgentSessions& manager, const Json& message, double timeout = 5, double settle = 0.3);

// Closes sessions whose delivery, prepared more than `seconds` ago, never got the
// provider's start receipt, and marks their messages uncertain.
void check(AgentSessions& manager, double seconds = 60);

}  // namespace quorvel::sessions::agent_submission

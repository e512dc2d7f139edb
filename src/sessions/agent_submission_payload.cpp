/*
 * Builds the text to deliver for a message: a body whose source is not "user" goes out unchanged,
 * while a user's message follows the live project context, which is first logged as an event under
 * the message's id.
 */
#include "sessions/agent_sessions.h"
#include "sessions/agent_submission.h"
#include "workers/founder_delivery.h"

namespace quorvel::sessions::agent_submission {

std::string payload(AgentSessions& manager, const Json& message) {
  const std::string body = field(message, "body");
  const Json row = manager.session(field(message, "session_id"));
  if (field(message, "source") != "user") return body;
  const std::string context = workers::live_project_context(manager.runner, field(row, "project"));
  manager.event(field(row, "id"), "delivery-context", Json{{"messageId", field(message, "id")}, {"context", context}});
  return context + "\nUSER MESSAGE:\n" + body;
}

}  // namespace quorvel::sessions::agent_submission

#include "sessions/agent_submission.h"

#include "platform/errors.h"

namespace quorvel::sessions::agent_submission {

void setup(platform::sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS message_submissions(id TEXT PRIMARY KEY, stage TEXT, prepared_at REAL, "
      "submitted_at REAL, observed_at REAL)");
}

// Prompt delivery comes with the session launch and terminal bridge.
void send(AgentSessions&, const Json&, double, double) {
  throw Unavailable("Agent processes are not available in this service yet. Delivery did not happen.");
}

// Nothing is ever prepared for submission before delivery exists.
void check(AgentSessions&, double) {}

}  // namespace quorvel::sessions::agent_submission

#pragma once
// Durable multi-step missions dispatched to persistent sessions.
#include "platform/json.h"

namespace quorvel::sessions {
class AgentSessions;
}

namespace quorvel::work {

class MissionEngine {
 public:
  // Creates the mission tables; running missions pause.
  explicit MissionEngine(sessions::AgentSessions& sessions);

  // Advances every running mission by one step.
  void tick();

  // The session's turn ended; a mission step it was working on settles.
  void stopped(const Json& row, bool failed);

  sessions::AgentSessions& sessions;
};

}  // namespace quorvel::work

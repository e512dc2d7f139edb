#pragma once
// Durable multi-step missions dispatched to persistent sessions.
#include <string>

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

  // An action on the missions of `project`; with `action` "create" a new draft
  // mission from the definition in `body` (its identity from `commandId`, its author
  // `authorAgentId`). Refusals are the mission contract's sentences.
  Json action(const std::string& project, const Json& body);

  // The session's turn ended; a mission step it was working on settles. Writes only
  // through `sessions.db`, so that inside an open use of the session database (the
  // hook's turn-end transaction) it joins that use instead of waiting on its lock.
  void stopped(const Json& row, bool failed);

  sessions::AgentSessions& sessions;
};

}  // namespace quorvel::work

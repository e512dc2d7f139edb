#pragma once
// Bounded owner objectives run through the chief's persistent session.
#include "platform/json.h"

namespace quorvel::sessions {
class AgentSessions;
}

namespace quorvel::project {

class Goals {
 public:
  // Creates the goal tables; active goals pause.
  explicit Goals(sessions::AgentSessions& manager);

  // Moves every active goal on.
  void tick();

  // The goal turn that the session `row` was running ended.
  void stopped(const Json& row, bool failed);

  sessions::AgentSessions& manager;
};

}  // namespace quorvel::project

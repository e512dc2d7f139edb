#pragma once
// Typed proposal turns on an agent's queue with JSON-schema results.
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::sessions {
class AgentSessions;
}

namespace quorvel::work {

class StructuredRequests {
 public:
  // Creates the structured request tables; unfinished requests need attention.
  explicit StructuredRequests(sessions::AgentSessions& sessions);

  // The structured request that the session `row`'s running turn serves, or none.
  std::optional<Json> active(const Json& row);

  // The session's turn ended; with `failed` its unfinished request fails.
  void stopped(const Json& row, bool failed, const std::optional<std::string>& detail = std::nullopt);

  sessions::AgentSessions& sessions;
};

}  // namespace quorvel::work

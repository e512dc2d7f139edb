#pragma once
// Token use and output evaluations of agent sessions.
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::sessions {

class AgentSessions;

class Observability {
 public:
  // Creates the usage, evaluation and provider cost tables.
  explicit Observability(AgentSessions& sessions);

  // The observability view of `project` (of session `sid` only when given); its `usage`
  // member holds `metrics`, the per-session metric views.
  Json state(const std::string& project, const std::optional<std::string>& sid = std::nullopt);

  AgentSessions& sessions;
};

}  // namespace quorvel::sessions

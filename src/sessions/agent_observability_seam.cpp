#include "sessions/agent_observability.h"

namespace quorvel::sessions {

// The usage tables come with the observability component.
Observability::Observability(AgentSessions& sessions) : sessions(sessions) {}

// Nothing records token use before the observability component, so there is no metric
// to show yet.
Json Observability::state(const std::string&, const std::optional<std::string>&) {
  return {{"usage", {{"metrics", Json::array()}}}};
}

}  // namespace quorvel::sessions

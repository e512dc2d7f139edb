#pragma once
// The service's own agent loop for the endpoint providers (gemini, api, local).
#include <memory>
#include <string>

#include "platform/json.h"

namespace quorvel::sessions {
class AgentSessions;
class ApiWorker;
}  // namespace quorvel::sessions

namespace quorvel::providers {

// Builds the endpoint agent of session `sid` over `connection` with the identity
// prompt `system`, and starts it (it reports SessionStart itself).
std::shared_ptr<sessions::ApiWorker> start_endpoint_agent(sessions::AgentSessions& manager, const std::string& sid,
                                                          const Json& connection, const std::string& system);

}  // namespace quorvel::providers

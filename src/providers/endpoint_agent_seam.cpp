#include "platform/errors.h"
#include "providers/endpoint_agent.h"

namespace quorvel::providers {

// The endpoint agent is not built yet: no endpoint session can start.
std::shared_ptr<sessions::ApiWorker> start_endpoint_agent(sessions::AgentSessions&, const std::string&, const Json&,
                                                          const std::string&) {
  throw UserError("This provider has no verified agent connector.");
}

}  // namespace quorvel::providers

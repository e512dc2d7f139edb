#pragma once
// Agent runtime extensions: per-project, per-agent provider overrides.
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::providers::tamsoric_agent_settings {

// The provider settings record for the next session of `agent_id` in `project`:
// the installation's settings, or the agent's override for the project.
Json selection(service::Runner& runner, const std::string& project, const std::string& agent_id);

}  // namespace quorvel::providers::tamsoric_agent_settings

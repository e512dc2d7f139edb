#include "providers/provider_settings.h"
#include "providers/tamsoric_agent_settings.h"

namespace quorvel::providers::tamsoric_agent_settings {

// No override can be saved before the runtime extensions land: every agent gets the
// installation's settings.
Json selection(service::Runner& runner, const std::string&, const std::string&) { return read(runner); }

}  // namespace quorvel::providers::tamsoric_agent_settings

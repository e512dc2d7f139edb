// The Codex connector fills this. Until then a machine without the codex program
// is told so, and every other launch is refused.
#include "platform/errors.h"
#include "providers/codex_provider.h"
#include "providers/provider_catalog.h"

namespace quorvel::providers::codex_provider {

Json launch(service::Runner&, const Json&) {
  if (!executable("codex")) throw UserError("Install Codex on this computer and connect ChatGPT in Settings first.");
  throw Unavailable("The Codex connector is not available in this service yet.");
}

std::vector<std::string> arguments(service::Runner&, const std::string&, const std::string&, const std::string&,
                                   const std::string&, const Json&, const std::optional<std::string>&,
                                   const std::vector<std::string>&) {
  throw Unavailable("The Codex connector is not available in this service yet.");
}

}  // namespace quorvel::providers::codex_provider

// The Codex connector fills this. Until then a machine without the codex program
// is told so, every other launch is refused, and so no Codex session exists: its
// tool uses and hook replies are refused rather than guessed.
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

Json normalize(const Json& event) {
  if (!event.is_object() || event.value("hook_event_name", Json()) != "Interrupt") return event;
  auto copy = event;
  copy["hook_event_name"] = "StopFailure";
  copy["error"] = "The user interrupted the Codex turn.";
  copy["provider_event"] = "Interrupt";
  return copy;
}

std::optional<std::string> tool_reason(const Json&, const Json&) {
  return "The Codex connector is not available in this service yet.";
}

Json response(const Json&, const Json&) { throw Unavailable("The Codex connector is not available in this service yet."); }

}  // namespace quorvel::providers::codex_provider

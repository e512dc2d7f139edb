// The translation of Codex hook events and answers comes next. Until then no Codex
// tool use and no Codex hook reply passes unguessed.
#include "platform/errors.h"
#include "providers/codex_provider.h"

namespace quorvel::providers::codex_provider {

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

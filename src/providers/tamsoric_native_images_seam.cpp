#include "providers/tamsoric_native_images.h"

namespace quorvel::providers::tamsoric_native_images {

// Native images come with the media component. No Codex session can start before the
// Codex connector, so no tool is the native image tool yet and the others never run.
bool native(const Json&, const std::string&) { return false; }

std::optional<std::string> reason(hub::AgentSessions&, const Json&, const Json&) { return std::nullopt; }

void started(hub::AgentSessions&, const Json&, const Json&) {}

Json completed(hub::AgentSessions&, const Json&, const Json& event) { return event; }

}  // namespace quorvel::providers::tamsoric_native_images

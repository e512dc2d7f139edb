#pragma once
// Codex's own image generation tool: its requests are checked, its calls recorded
// and its images kept as documents of the project library.
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::providers::tamsoric_native_images {

// True when `tool` is Codex's native image tool and the session `row` runs Codex.
bool native(const Json& row, const std::string& tool);

// The media command id of one native image call: the name-based UUID of its tool use in
// the provider's session. UserError "The provider image call has no valid identity."
std::string command(const Json& event);

// The refusal of the native image request `event` of session `row`, or none.
std::optional<std::string> reason(hub::AgentSessions& manager, const Json& row, const Json& event);

// Records that the allowed request `event` began generating an image.
void started(hub::AgentSessions& manager, const Json& row, const Json& event);

// Keeps the images of the PostToolUse `event` as library documents; returns a copy of
// the event whose `tool_response` names them instead of carrying their pixels.
Json completed(hub::AgentSessions& manager, const Json& row, const Json& event);

// At the end of a turn of session `row`: Codex reports nothing after a native image call
// that failed, so a call of the turn still generating produced no image.
void ended(hub::AgentSessions& manager, const Json& row);

}  // namespace quorvel::providers::tamsoric_native_images

#pragma once
// The read-only MCP resources of an agent session. Every resource read becomes an
// ordinary call of one of the read tools (`vault_read`, `team`, `skills`,
// `knowledge`) and takes the tool road with its gate; resources add no data of
// their own.
#include <string>
#include <utility>

#include "platform/json.h"

namespace quorvel::sessions::agent_resources {

// The three fixed resources ({uri, name, mimeType}), in listing order.
const Json& RESOURCES();

// The two resource templates ({uriTemplate, name, mimeType}), in listing order.
const Json& TEMPLATES();

// The tool call that reads resource `uri`: the tool name and its arguments object.
// UserError "Invalid resource URI." (not text, over 1000 characters), "Unknown
// resource URI.", "Invalid resource parameters." or "Invalid resource range.", or a
// sentence of its own for a malformed query or a parameter that is not a whole
// number. Reads nothing.
std::pair<std::string, Json> target(const Json& uri);

}  // namespace quorvel::sessions::agent_resources

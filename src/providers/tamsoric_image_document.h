#pragma once
// Image documents as agent tool results: the service's answer to a tool call
// becomes the result that the MCP component hands to the agent tool.
#include "platform/json.h"

namespace quorvel::providers::tamsoric_image_document {

// The MCP tool result {content} of the service's `answer`: for an object with a
// non-empty `tamsoricImage`, a text item with its `detail` followed by that image
// item as given; otherwise one text item with the answer's JSON text (UTF-8 kept).
// NotFound "detail" for an image answer without one.
Json content(const Json& answer);

}  // namespace quorvel::providers::tamsoric_image_document

#pragma once
// Image documents as agent tool results: a picture of the project library, checked
// against its stored digest, becomes MCP image content; and the service's answer to a
// tool call becomes the result that the MCP component hands to the agent tool.
#include <filesystem>

#include "platform/json.h"
#include "vault/library_search.h"

namespace quorvel::providers::tamsoric_image_document {

// The picture of library document `identifier` that `scope` may see, as
// {tamsoricImage: {type "image", mimeType, data}, id, detail}. Refuses with the library's
// sentence for a document out of scope, "The image failed its integrity check." for
// stored bytes that no longer match their digest, and "Visual reading supports PNG,
// JPEG and WebP images." for any other type.
Json read(const std::filesystem::path& project, const Json& identifier, const vault::library_search::Scope& scope);

// The extension (".png", ".jpg" or ".webp") of picture bytes by their first bytes; "" for
// any other type.
std::string picture_type(const std::string& bytes);

// The MCP tool result {content} of the service's `answer`: for an object with a
// non-empty `tamsoricImage`, a text item with its `detail` followed by that image
// item as given; otherwise one text item with the answer's JSON text (UTF-8 kept).
// NotFound "detail" for an image answer without one.
Json content(const Json& answer);

}  // namespace quorvel::providers::tamsoric_image_document

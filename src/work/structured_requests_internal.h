#pragma once
// Helpers that the structured request files share; not part of the component's interface.
#include "platform/json.h"

namespace quorvel::work::structured_internal {

// Whether a result schema's top-level `properties` name `files`: such requests take
// staged proposal files.
inline bool asks_for_files(const Json& schema) {
  return schema.is_object() && schema.contains("properties") && schema["properties"].is_object() &&
         schema["properties"].contains("files");
}

}  // namespace quorvel::work::structured_internal

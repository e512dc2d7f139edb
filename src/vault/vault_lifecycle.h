#pragma once
// Owner-reviewed amend, share, compact and forget of vault records.
#include <filesystem>

#include "platform/json.h"

namespace quorvel::vault::lifecycle {

// "share-adopt", "compact", "forget", "amend" or "resolve-decisions" on the project's
// vault, once per `commandId`; returns the command's result.
Json action(const std::filesystem::path& project, const Json& request);

}  // namespace quorvel::vault::lifecycle

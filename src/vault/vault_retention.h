#pragma once
// The vault's retention rule and its reviewed cleanups.
#include <filesystem>

#include "platform/json.h"

namespace quorvel::vault::retention {

// "save-retention", "preview-retention" or "apply-retention" on the project's vault;
// returns the command's result and rewrites CURRENT.md. UserError "Unknown retention
// action." for any other action word.
Json action(const std::filesystem::path& project, const Json& request);

}  // namespace quorvel::vault::retention

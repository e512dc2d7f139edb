#pragma once
// The refusal of tool uses that provably change nothing.
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::providers::tamsoric_noop {

// The refusal of an `Edit` or `apply_patch` whose input `data` provably changes
// nothing, or none. Pure.
std::optional<std::string> reason(const std::string& tool, const Json& data);

}  // namespace quorvel::providers::tamsoric_noop

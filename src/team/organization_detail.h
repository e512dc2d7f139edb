#pragma once
// Helpers shared by the team registry's source files; not for other components.
#include <string>

#include "platform/json.h"

namespace quorvel::team {

// False for a missing value: null, false, 0, and empty text, lists and objects.
bool present(const Json& value);

}  // namespace quorvel::team

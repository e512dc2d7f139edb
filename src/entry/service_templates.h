#pragma once
// The built-in starting points the owner can pick when adding an outside REST
// service. The service never applies one itself: a save goes through the usual checks.
#include "platform/json.h"

namespace quorvel::entry {

// The nine templates, in their fixed order, parsed once and never changed.
const Json& TEMPLATES();

}  // namespace quorvel::entry

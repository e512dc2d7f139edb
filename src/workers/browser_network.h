#pragma once
// The relay of a protected worker's browser to the owner-approved HTTPS origins.
#include <vector>
#include <string>

#include "platform/json.h"

namespace quorvel::workers::browser_network {

// Performs one page request of the worker's browser (the whole mailbox request:
// `method`, `path` the absolute HTTPS URL, `headers`, `body` in base64) when its origin
// is among `origins`; the answer's `status`, `headers` and `body` (base64). Refuses
// (UserError) every destination it may not reach.
Json fetch(const Json& request, const std::vector<std::string>& origins);

}  // namespace quorvel::workers::browser_network

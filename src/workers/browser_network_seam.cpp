#include "workers/browser_network.h"

#include "platform/errors.h"

namespace quorvel::workers::browser_network {

// The relay comes with the browser worker; until then no page request leaves the host.
Json fetch(const Json&, const std::vector<std::string>&) {
  throw UserError("Browser destination is not approved.");
}

}  // namespace quorvel::workers::browser_network

#include "project/framework_checks.h"
#include "platform/errors.h"

namespace quorvel::project {

// The bounded dependency walk comes with the package script checks; until then an apply
// whose review recorded installed dependencies cannot be verified and is refused.
std::pair<std::map<std::string, std::string>, std::uint64_t> dependency_inventory(const fs::path&) {
  throw Unavailable("Installed dependencies cannot be verified yet. Run a new check before applying.");
}

}  // namespace quorvel::project

#include "platform/errors.h"
#include "vault/project_learning.h"

namespace quorvel::vault::learning {

// Until project learning is built no vault has its tables: nothing to reconcile and
// the policy is off.
void reconcile(platform::sqlite::Connection&) {}

std::optional<Json> guidance(platform::sqlite::Connection&) { return std::nullopt; }

Json submit(const std::filesystem::path&, const Json&, const std::string&, const Json&, const Json&) {
  throw UserError("Project learning suggestions are disabled.");
}

}  // namespace quorvel::vault::learning

#include "vault/project_learning.h"

namespace quorvel::vault::learning {

// Until project learning is built no vault has its tables: nothing to reconcile and
// the policy is off.
void reconcile(platform::sqlite::Connection&) {}

std::optional<Json> guidance(platform::sqlite::Connection&) { return std::nullopt; }

}  // namespace quorvel::vault::learning

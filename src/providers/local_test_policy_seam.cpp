#include "providers/local_test_policy.h"

namespace quorvel::providers::local_test_policy {

// The local test rule comes with the runtime extensions; until then every command
// keeps its need for an owner decision.
bool matches(const std::string&, const std::filesystem::path&) { return false; }

}  // namespace quorvel::providers::local_test_policy

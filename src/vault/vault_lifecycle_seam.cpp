/*
 * Answers every memory command with Unavailable, without looking at the project or request.
 */
#include "vault/vault_lifecycle.h"

#include "platform/errors.h"

namespace quorvel::vault::lifecycle {

Json action(const std::filesystem::path&, const Json&) {
  throw Unavailable("Vault memory changes are not available in this version.");
}

}  // namespace quorvel::vault::lifecycle

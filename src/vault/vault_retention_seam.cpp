/*
 * Refuses a retention action by throwing Unavailable, without reading the project or the request.
 */
#include "vault/vault_retention.h"

#include "platform/errors.h"

namespace quorvel::vault::retention {

Json action(const std::filesystem::path&, const Json&) {
  throw Unavailable("Vault retention is not available in this version.");
}

}  // namespace quorvel::vault::retention

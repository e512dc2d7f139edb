#include "vault/project_vault.h"

namespace quorvel::vault {

// Filled by the project vault component.
void initialize_connected(service::Runner&) {}

void mirror_artifact(const std::filesystem::path&) {}

}  // namespace quorvel::vault

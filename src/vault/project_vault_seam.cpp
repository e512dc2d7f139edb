// The state archive comes with the project vault component; until then nothing is journalled.
#include "vault/project_vault.h"

namespace quorvel::vault {

void archive_state(const fs::path&, const std::string&, const std::string&, const Json&) {}

}  // namespace quorvel::vault

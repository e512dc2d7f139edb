#include "vault/project_vault.h"

namespace quorvel::vault {

// Until the project vault lands nothing is journaled and no run names a project.
void archive_state(const fs::path&, const std::string&, const std::string&, const Json&) {}

std::pair<std::optional<fs::path>, Json> for_operation(service::Runner&, const std::string&, const std::string&,
                                                       const std::string&) {
  return {std::nullopt, nullptr};
}

Json append(const fs::path&, const std::string&, const std::string&, const std::string&, const Json&,
            const AppendOptions&) {
  return nullptr;
}

}  // namespace quorvel::vault

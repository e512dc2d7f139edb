#pragma once
// The per-project vault: journal database, read-before block and readable export.
#include <filesystem>

namespace quorvel::service {
class Runner;
}

namespace quorvel::vault {

// At start-up: writes the vault policy note of the connected project and carries its
// saved run files, chats, queue and conversations into the vault.
void initialize_connected(service::Runner& runner);

// Records one file of a project run's folder in that project's vault as an artifact.
void mirror_artifact(const std::filesystem::path& path);

}  // namespace quorvel::vault

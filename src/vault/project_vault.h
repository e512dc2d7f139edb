#pragma once
// The per-project vault: journal database, read-before block and readable export.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::vault {

namespace fs = std::filesystem;

// The vault's clock: UTC ISO-8601 text with microseconds and "+00:00".
std::string now();

// The `vault` folder inside the project's hidden `.quorvel` folder; refuses links.
fs::path location(const fs::path& project, bool create = false);

struct AppendOptions {
  std::optional<std::string> run_id;
  std::string status = "recorded";
  std::optional<std::string> source;
  std::optional<std::string> entry_id;
  std::optional<std::int64_t> expected_revision;
  std::string scope = "project";
  std::string scope_key;
};

// Stores one journal record (idempotent by entry id) and rewrites CURRENT.md; returns
// the stored record. A text body is stored unchanged, any other as indented JSON.
Json append(const fs::path& project, const std::string& kind, const std::string& agent, const std::string& title,
            const Json& body, const AppendOptions& options = {});

// Builds the governing context for `agent`, stores a read receipt and returns the
// context with `readId` and `prompt`.
Json before(const fs::path& project, const std::string& agent, const std::optional<std::string>& run_id,
            const std::string& operation);

// Journals a saved state (kind, title, value) once per distinct content in the vault of
// `project`; does nothing when `project` is empty or not an existing folder.
void archive_state(const fs::path& project, const std::string& kind, const std::string& title, const Json& value);

// At start-up: writes the vault policy note of the connected project and carries its
// saved run files, chats, queue and conversations into the vault.
void initialize_connected(service::Runner& runner);

// Records one file of a project run's folder in that project's vault as an artifact.
void mirror_artifact(const fs::path& path);

}  // namespace quorvel::vault

#pragma once
// The connected project folder: its configuration, the bounded source inventory,
// safe paths into it, and the start-up recovery of interrupted writes.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::project {

namespace fs = std::filesystem;

// The connected project's configuration read afresh from project.json in the data
// folder (with `workflow` and `workflowHash`), or none when no project is connected.
std::optional<Json> configuration(service::Runner& runner);

// At start-up: finishes or undoes writes of the connected folder cut short by a crash.
void recover(service::Runner& runner);

// The bounded source inventory of a folder: relative path (forward slashes) to SHA-256 hex.
// At most 150 UTF-8 files of at most 150,000 bytes each and 700,000 bytes in all, none of
// them a link; refuses with UserError instead of returning part of the folder. Never
// reads anything but regular files. Hands the call over to the repository-source
// inventory while TAMSORIC_REPOSITORY_SOURCE is exactly "1".
std::map<std::string, std::string> inventory(const fs::path& root, bool allow_empty = false, bool exclude_svg = false);

// The folder names that no walk enters and the supported file suffixes (lower case),
// fixed at first use: the repository-source sets when TAMSORIC_REPOSITORY_SOURCE is "1" then.
const std::set<std::string>& SKIP();
const std::set<std::string>& SUFFIXES();

// The path of `name` inside `root`: the resolved root joined with `name`, whose ".."
// components and links stay as written. Refused with UserError when it resolves
// outside the folder, is itself a link, or passes through a linked folder below the root.
fs::path safe_target(const fs::path& root, const fs::path& name);

}  // namespace quorvel::project

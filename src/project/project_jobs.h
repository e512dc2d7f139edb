#pragma once
// The connected project folder: its configuration, the bounded source inventory,
// safe paths into it, and the start-up recovery of interrupted writes.
#include <filesystem>
#include <map>
#include <optional>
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

// The run folder of run `rid`: `runs/<rid>` in the data folder. Creates and reads nothing.
fs::path folder_for(service::Runner& runner, const std::string& rid);

// At start-up: finishes or undoes writes of the connected folder cut short by a crash.
void recover(service::Runner& runner);

// The bounded source inventory of a folder: relative path (forward slashes) to SHA-256 hex.
std::map<std::string, std::string> inventory(const fs::path& root, bool allow_empty = false, bool exclude_svg = false);

// The path of `name` inside `root`, refused with UserError when it leaves the folder or
// passes through a link.
fs::path safe_target(const fs::path& root, const fs::path& name);

}  // namespace quorvel::project

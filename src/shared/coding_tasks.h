#pragma once
// Shared file records: atomic JSON state files, file replacement, run lookup, and
// the start-up recovery of interrupted applies of reviewed pilot runs.
#include <filesystem>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::shared {

namespace fs = std::filesystem;

// Writes `value` as JSON indented by two with \u escapes by one atomic replace,
// forced to disk, then mirrors files of a project run's folder into its vault.
void write_json(const fs::path& path, const Json& value);

// Copies `source` (content, permission bits, times) over `target` by one atomic replace.
void replace_file(const fs::path& target, const fs::path& source);

// The run's row of the run store as a JSON object; NotFound "Task not found.".
Json record(service::Runner& runner, const std::string& rid);

// At start-up: finishes or rolls back applies of reviewed pilot runs cut short by a restart.
void recover_applies(service::Runner& runner);

}  // namespace quorvel::shared

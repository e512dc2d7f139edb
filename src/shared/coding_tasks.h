#pragma once
// Shared file records: atomic JSON state files, file replacement, run lookup and the
// task text check, plus the apply of reviewed runs of the retired world-edit pilot
// and the start-up recovery of applies that a restart cut short.
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::shared {

namespace fs = std::filesystem;

// Writes `value` as JSON indented by two with \u escapes by one atomic replace,
// forced to disk, then mirrors files of a project run's folder into its vault.
// On failure the target is untouched and no temporary file is left; a mirror failure
// reaches the caller after the target was replaced.
void write_json(const fs::path& path, const Json& value);

// Copies `source` (content, permission bits, times) over `target` by one atomic replace.
void replace_file(const fs::path& target, const fs::path& source);

// Removes the temporary files that replace_file of `target` leaves beside it when the
// process is killed in the middle of a copy; nothing else is touched.
void remove_interrupted_copies(const fs::path& target);

// The run's row of the run store as a JSON object; NotFound "Task not found.".
Json record(service::Runner& runner, const std::string& rid);

// The task's title and description, trimmed. UserError "Enter a task title, up to 100
// characters." unless the title is text of 1 to 100 characters after trimming, then
// "Describe the change in 20 to 6,000 characters." unless the description is text of
// 20 to 6,000. Lengths count code points; white space is Unicode white space.
std::pair<std::string, std::string> validate_task(const Json& body);

// The only world files that a pilot run may change.
extern const std::set<std::string> EDITABLE;

// The owner's approval of a reviewed pilot run: after every digest is checked again and
// the review checkpoint resumed, copies the changed files into the world folder under a
// journal (apply-result.json), restoring them from the snapshot when copying fails.
// Returns {"id", "applied": true} ({..., "duplicate": true} for an applied run).
Json apply_task(service::Runner& runner, const std::string& rid);

// At start-up: finishes or rolls back applies of reviewed pilot runs cut short by a restart.
void recover_applies(service::Runner& runner);

}  // namespace quorvel::shared

#pragma once
// The connected project folder: its configuration and folder profiles, the bounded source
// inventory, safe paths into it, the journaled apply and rollback of reviewed tasks, the
// start-up recovery of interrupted writes and the owner's workspace view.
#include <filesystem>
#include <functional>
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

// The connected project's path after the project check of owner requests: refuses with
// "The selected project changed." when no project is connected or `projectPath` differs.
std::string connected_project(service::Runner& runner, const Json& body);

// The run folder of run `rid`: `runs/<rid>` in the data folder. Creates and reads nothing.
fs::path folder_for(service::Runner& runner, const std::string& rid);

// The folder profile file of `root` in project-profiles (named by its library key); it need not exist.
fs::path profile_path(service::Runner& runner, const fs::path& root);

// The JSON value of the file `name` in the run folder of `rid`; none when it does not
// exist, and none (with one line on standard error when `report`) when it cannot be
// read or is no JSON, so that one damaged run folder never stops a reader of every run.
std::optional<Json> run_json(service::Runner& runner, const std::string& rid, const std::string& name,
                             bool report = true);

// Makes `path` the connected project under mutation_lock and returns the configuration
// written to project.json. UserError for an active run, a non-folder or inventory
// refusals; FolderUnavailable for a missing path.
Json connect(service::Runner& runner, const std::string& path);

// Saves the body's workflow (normalized and sealed) for the connected folder, guarded by
// `projectPath`, `workflowHash` and, when present, `packageHash`; returns the saved configuration.
Json configure(service::Runner& runner, const Json& body);

// Writes file `name` of the folder `root` from `source` (deletes it when `source` does not
// exist and it is a regular file; a folder or anything else stays), re-checking the path
// with safe_target right before the write.
void put(const fs::path& source, const fs::path& root, const std::string& name);

// How change and recover write one file; tests substitute one that stops at a chosen file.
using Writer = std::function<void(const fs::path& source, const fs::path& root, const std::string& name)>;

// Applies (rollback false) or rolls back a reviewed project task after re-checking every
// piece of its review evidence; holds mutation_lock throughout. Returns `status` and `duplicate`.
Json change(service::Runner& runner, const std::string& rid, bool rollback = false, const Writer& writer = put);

// At start-up: confirms committed writes and undoes unfinished ones file by file, also
// removing the temporary copies a killed write left. A run with a file that cannot be put
// back safely (or whose journal or manifest cannot be read) keeps its writing status and
// journal for the next start, after everything else was put back; the owner is told on
// standard error and in the run's events. Never stops the start for one run.
void recover(service::Runner& runner, const Writer& writer = put);

// The owner's task action route for "/api/project/tasks/<id>/<action>": apply or rollback.
// NotFound "Unknown project action." for another shape or action; UserError for a bad id.
Json task_action(service::Runner& runner, const std::string& path);

// The owner's view of the connected project, its tasks, the library and the queue.
Json state(service::Runner& runner, bool summary_only = false);

// The bounded source inventory of a folder: relative path (forward slashes) to SHA-256 hex.
// At most 150 UTF-8 files of at most 150,000 bytes each and 700,000 bytes in all, none of
// them a link; refuses with UserError instead of returning part of the folder. Never
// reads anything but regular files. Hands the call over to the repository-source
// inventory while TAMSORIC_REPOSITORY_SOURCE is exactly "1".
std::map<std::string, std::string> inventory(const fs::path& root, bool allow_empty = false, bool exclude_svg = false);

// Checks one proposed file path by itself (no file is read): a non-empty relative POSIX
// path of a supported suffix (exact case), without backslash, colon, NUL, hidden, parent,
// skipped or blank- or dot-ending parts, naming no secret, credential, private or lock
// file, and no test file of `baseline` (its keys are the paths that exist; every
// spelling of such a path counts). Returns the path with empty and "." parts dropped.
// UserError "Choose a supported file path." for a `name` that is no text or empty, else
// "Unsupported file path: <name>. Existing test files are immutable: ...".
std::string validate_file_path(const Json& name, const std::map<std::string, std::string>& baseline);

// True while the environment variable TAMSORIC_REPOSITORY_SOURCE is exactly "1": the
// opt-in runtime extensions and their larger source limits are on.
bool repository_source();

// The folder names that no walk enters and the supported file suffixes (lower case),
// fixed at first use: the repository-source sets when TAMSORIC_REPOSITORY_SOURCE is "1" then.
const std::set<std::string>& SKIP();
const std::set<std::string>& SUFFIXES();

// The path of `name` inside `root`: the resolved root joined with `name`, whose ".."
// components and links stay as written. Refused with UserError when it resolves
// outside the folder, is itself a link, or passes through a linked folder below the root.
fs::path safe_target(const fs::path& root, const fs::path& name);

}  // namespace quorvel::project

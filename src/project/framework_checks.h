#pragma once
// The package script contract (the scripts of a folder's package.json with the file's
// digest, and the sealing of selected scripts into a workflow profile), and the package
// script checks that run those scripts offline in a separate, bounded check copy.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::project {

namespace fs = std::filesystem;

// `scripts` (name, command), `packageHash` and `issue` of root/package.json. A missing,
// refused or unreadable file is reported as `issue`, never thrown; only a failed
// existence test throws FolderUnavailable.
Json package_info(const fs::path& root);

// Pins the selected package scripts of a normalized profile to root/package.json: each
// entry's `command` and the checks' `npmPackageHash`. Changes and returns `workflow`;
// without selected scripts it is returned untouched. Throws UserError; the caller
// discards the profile then.
Json& seal(const fs::path& root, Json& workflow);

// SHA-256 hex of a whole file; FolderUnavailable when it cannot be read.
std::string digest(const fs::path& path);

// The largest dependency walk: bytes in all, and entries.
constexpr std::uint64_t MAX_DEP_BYTES = 268435456;
constexpr std::size_t MAX_DEP_FILES = 20000;

// The files below `root` (relative path to SHA-256 hex) and their total size; nothing
// when `root` does not exist. `cancel`, when given, is called before each folder and each
// file and may throw to end the walk. UserError when `root` is a link, when any entry
// below it is a link or neither a folder nor a regular file, and when the files pass
// MAX_DEP_BYTES or MAX_DEP_FILES (before the rest is read). Folders that cannot be
// listed are passed over.
std::pair<std::map<std::string, std::string>, std::uint64_t> dependency_inventory(
    const fs::path& root, const std::function<void()>& cancel = {});

// npm's npm-cli.js beside the Node.js runtime `node` (links resolved): in its folder's
// node_modules or in ../lib/node_modules. UserError "npm is not installed alongside the
// configured Node runtime." when neither holds it.
fs::path npm_cli(const std::string& node);

// The service's environment without provider secrets, provider sign-in variables and the
// credential key file variable: the environment of the helpers around agent-written code
// that run outside the check sandbox (the browser helper, a protected project's container
// client). The sandbox builds its own environment from an allow-list.
std::map<std::string, std::string> check_environment();

// What one check command gave: its exit status and its standard output and error as text.
struct CommandResult {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// The task pipeline's check command runner: runs `args` (no shell) for run `rid` in the
// check sandbox with `cwd` as its check copy, ending everything it started at the end of
// `timeout` seconds. Throws Unavailable for a time-out ("The office operation timed
// out."), the output limit, a program that cannot start or a sandbox that cannot be made,
// FolderUnavailable for a file-system failure, UserError for a command it refuses to
// start, and the pipeline's cancellation (none of these types) once the task is cancelled.
using CheckRunner = std::function<CommandResult(service::Runner& runner, const std::string& rid,
                                                const std::vector<std::string>& args, const fs::path& cwd,
                                                int timeout)>;

// The task pipeline's cancellation test: returns while the task goes on, throws the
// pipeline's cancellation once the owner cancelled it.
using CancelCheck = std::function<void(service::Runner& runner, const std::string& rid)>;

// Check entries and their log lines, kept in step.
struct CheckList {
  Json entries = Json::array();
  std::vector<std::string> logs;

  // Appends the entry `name`, `passed`, `detail` followed by the members of `extra`, and
  // its log line: the name, ": ", "PASS" or "FAIL", a line feed and the detail.
  void add(const std::string& name, bool passed, const std::string& detail, const Json& extra = Json::object());
};

// Runs the package scripts that the normalized `workflow` selects (`checks.npmScripts`,
// sealed to `checks.npmPackageHash`) against the candidate copy `candidate`, whose source
// inventory is `files`. Builds the check copy framework-workspace and
// dependency-manifest.json in the run folder (the candidate's parent; what an earlier
// validation of the run left there, the frozen static-preview included, is removed
// first), runs the scripts with npm offline in it, one after another until one fails,
// then proves that the sources, assets and dependencies stayed as they were. Returns
// the check entries and their log lines. A setup failure ends the checks with the entry
// "Package check setup"; a runner failure fails only its script. Throws when the run
// folder's project.json cannot be read or `npmScripts` is absent, and lets the pipeline's
// cancellation pass.
std::pair<Json, std::vector<std::string>> run_scripts(service::Runner& runner, const std::string& rid,
                                                      const fs::path& candidate,
                                                      const std::map<std::string, std::string>& files,
                                                      const Json& workflow, const CheckRunner& process,
                                                      const CancelCheck& cancelled);

}  // namespace quorvel::project

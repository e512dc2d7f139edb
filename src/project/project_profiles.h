#pragma once
// The workflow profile: the author and reviewer office roles and the deterministic
// checks of reviewed tasks. Every profile that enters the service passes normalize.
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "project/framework_checks.h"

namespace quorvel::project {

// The profile of a project that saved none. Callers get copies only.
extern const Json DEFAULT;

// The canonical form of a profile value (null or absent: a copy of DEFAULT), always a
// new object. Throws UserError with the first broken rule's sentence.
Json normalize(const Json& value = nullptr);

// SHA-256 hex of the normalized profile as sorted, tight, ASCII-only JSON text.
// Refuses like normalize.
std::string fingerprint(const Json& value = nullptr);

// The normalized `workflow` of a task's saved configuration. Refuses like normalize.
Json roles(const Json& meta);

// The deterministic checks of `workflow` (normalized here first) on the candidate copy
// `candidate` of run `rid`, whose source inventory is `files`: a syntax check of every
// JavaScript, JSON and Python file, the Node tests, the Python unit tests, the document
// rules and the selected package scripts (run_scripts), each command through `process`
// with 90 s. Returns the validation result (`workflowHash`, `passed`, `checks`,
// `coverage`) and the log lines. Writes no file itself. A failing check is no error; a
// file's own syntax or encoding fault fails its "Syntax " check. Every failure of
// `process` (time-out, output limit, start), a file that cannot be read, a document that
// is not UTF-8, a missing Python for the Python tests and the pipeline's cancellation
// end the validation without a result.
std::pair<Json, std::vector<std::string>> validate_candidate(service::Runner& runner, const std::string& rid,
                                                             const std::filesystem::path& candidate,
                                                             const std::map<std::string, std::string>& files,
                                                             const Json& workflow, const CheckRunner& process,
                                                             const CancelCheck& cancelled);

// What the configured project folder (`config`'s `path`) supports before work is
// assigned: `ready`, `errors`, `suggestedPreset`, `sourceFiles`, `readOnlyAssets`, the
// first 100 `ignored` inputs and `limits`. Refusals and file-system failures of its
// scans are reported in `errors`, never thrown; NotFound without `path`.
Json capabilities(const Json& config);
// The same with the folder's source inventory as a walk allowing none just read it,
// so that the folder is not walked for it again.
Json capabilities(const Json& config, const std::map<std::string, std::string>& sources);

// Refuses a task submission while the folder's setup needs attention: UserError
// "Project setup needs attention: " followed by the report's errors joined with "; ".
void preflight(const Json& config);

}  // namespace quorvel::project

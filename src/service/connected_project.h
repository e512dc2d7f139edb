#pragma once
// The connected project as every floor above the service context reads it: its
// project key and the configuration saved in project.json, and the run folders of
// the run store.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::service {

namespace fs = std::filesystem;

class Runner;

// The project key of a folder (the local library's key): SHA-256 hex of its resolved
// absolute path.
std::string key(const fs::path& folder);

// The connected project's configuration as saved in project.json in the data folder
// (`path`, `name`, `sourceFiles`, ...), or none when no project is connected. The
// project folder side adds the provider label and the normalized workflow to it.
std::optional<Json> saved_configuration(Runner& runner);

// The connected project's path after the project check of owner requests: refuses with
// "The selected project changed." when no project is connected or `projectPath` differs.
std::string connected_project(Runner& runner, const Json& body);

// The run folder of run `rid`: `runs/<rid>` in the data folder. Creates and reads nothing.
// UserError "This run id is not a canonical UUID." for any other text than the canonical
// lower-case hyphenated form, so that no id can lead outside the runs folder.
fs::path folder_for(Runner& runner, const std::string& rid);

// The JSON value of the file `name` in the run folder of `rid`; none when it does not
// exist, and none (with one line on standard error when `report`) when it cannot be
// read or is no JSON, so that one damaged run folder never stops a reader of every run.
std::optional<Json> run_json(Runner& runner, const std::string& rid, const std::string& name, bool report = true);

}  // namespace quorvel::service

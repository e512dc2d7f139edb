#pragma once
// Read-only project resources, frozen build previews and the capability report.
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::project {

// The folder's read-only resources: relative path to SHA-256 hex. Refuses linked inputs
// and listings beyond the resource limits (UserError).
std::map<std::string, std::string> resources(const std::filesystem::path& root, bool editable_svg = false);

// The bytes and content type of a frozen preview file "/built/<run id>/<name>", re-checked
// against the run's saved preview evidence; UserError when it changed or is unknown.
std::pair<std::string, std::string> preview_file(service::Runner& runner, const std::string& path);

// The capability report of the configured project folder (`ready`, `errors`, ...). Failures
// of its own scans are reported in `errors`, never thrown.
Json capabilities(const Json& config);

}  // namespace quorvel::project

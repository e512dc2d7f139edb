#pragma once
// The package script contract: the scripts of a folder's package.json with the file's
// digest, and the sealing of selected scripts into a workflow profile.
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "platform/json.h"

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

// The installed files below `node_modules` (relative path to SHA-256 hex) and their
// total size. Follows no link.
std::pair<std::map<std::string, std::string>, std::uint64_t> dependency_inventory(const fs::path& node_modules);

}  // namespace quorvel::project

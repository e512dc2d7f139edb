#pragma once
// Read-only project assets (images, icons, web fonts) and the frozen static build
// preview of a reviewed task, as the preview listener serves them.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::project {

namespace fs = std::filesystem;

// Asset suffixes, lower case with the dot.
extern const std::set<std::string> ASSETS;
// Suffixes that a preview may serve: ASSETS and .html .css .js .mjs .json .txt.
extern const std::set<std::string> OUTPUT;

// The lower-cased suffix of a file name: from its last dot when that dot is neither
// the first nor the last character, else "". Of a relative path: of its last part.
std::string suffix(std::string_view name);

// Whether `name` is a relative path of plain parts: a non-empty text without a backslash
// or colon, and no part that is empty, ".", "..", hidden, or ends with a blank or dot.
bool plain_relative(std::string_view name);

// Returns `name` when plain_relative holds. UserError "Use a relative folder or file
// path without hidden or parent paths." otherwise.
const std::string& relative(const std::string& name);

// The read-only assets under `root`: relative path (forward slashes) to SHA-256 hex, in
// the order of the walk. SVG files count as assets only when `editable_svg` is false.
// Hidden folders and SKIP folders are not entered; a missing root gives {}. UserError for
// a linked entry, a path `relative` refuses, or more than 16 MiB in one file, 64 MiB in all
// or 500 files (checked before any file is read).
Json resources(const fs::path& root, bool editable_svg = true);

struct PreviewFile {
  std::string bytes;
  std::string type;  // the extension table's type, "application/octet-stream" when unknown
};

// One file of a run's frozen static build preview, for the decoded request path
// "/built/<run id>/<relative path>". Serves only a file listed in static-preview.json,
// whose own digest matches the manifest's previewSHA256, that stays inside the
// run's static-preview folder, is no link and still has its listed digest. UserError
// for every refusal, FolderUnavailable for a missing folder or file, NotFound for a
// missing key.
PreviewFile preview_file(service::Runner& runner, std::string_view path);

}  // namespace quorvel::project

#pragma once
// Read-only project assets (images, icons, web fonts), the frozen static build preview
// of a reviewed task as the preview listener serves it, and the owner's review view.
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// One folder met by `walk`: its path, its path relative to the walk's root with a
// trailing "/" ("" for the root), and the names of its subfolders (links to folders
// included) and of its other entries, each in the order the folder listing gave them.
struct Folder {
  fs::path path;
  std::string prefix;
  std::vector<std::string> folders;
  std::vector<std::string> files;
};

// Walks `root` top-down: `visit` sees each folder before any of its subfolders and may
// remove names from `folders` to keep them from being entered; returning false ends the
// walk. Linked subfolders are never entered; a folder that cannot be listed, and a root
// that is no folder, are passed over.
void walk(const fs::path& root, const std::function<bool(Folder&)>& visit);

// The read-only assets under `root`: relative path (forward slashes) to SHA-256 hex, in
// the order of the walk. SVG files count as assets only when `editable_svg` is false.
// Hidden folders and SKIP folders are not entered, and only regular files are assets;
// a missing root gives {}. UserError for a linked entry, a path `relative` refuses, or
// more than 16 MiB in one file, 64 MiB in all or 500 files (checked before any file is read).
Json resources(const fs::path& root, bool editable_svg = true);

// Copies every file of the asset map `expected` from `source` to the same path below
// `target` (folders made, mode and times kept, an existing file replaced), then proves
// each copy against its digest: UserError "A read-only project resource changed while
// copying." at the first that differs, leaving what was copied so far.
void copy_resources(const fs::path& source, const fs::path& target, const Json& expected);

// Freezes the static build output that the task's saved request `meta` names as
// `previewOutput` (relative to the run folder's framework-workspace) into the run
// folder's static-preview, writes static-preview.json (`files`: path to digest, `bytes`)
// and sets `previewPath` of proposal.json. Does nothing without a `previewOutput`.
// UserError for an output outside the check copy, linked, without index.html, with a
// file of another suffix or not a regular file, or over 64 MiB or 1,000 files;
// FolderUnavailable when static-preview already exists.
void freeze_preview(const fs::path& folder, const Json& meta);

struct PreviewFile {
  std::string bytes;
  std::string type;  // the extension table's type, "application/octet-stream" when unknown
};

// One file of a run's frozen static build preview, for the decoded request path
// "/built/<run id>/<relative path>". Serves only a file listed in static-preview.json,
// whose own digest matches the manifest's previewSHA256, that stays inside the
// run's static-preview folder, is a regular file and no link, and still has its listed
// digest. UserError for every refusal, FolderUnavailable for a missing folder or file,
// NotFound for a missing key.
PreviewFile preview_file(service::Runner& runner, std::string_view path);

// The owner's read-only view of run `rid` (canonical text): `files` (each changed file's
// `path`, `before` text from the snapshot, `after` text from the candidate), `validation`,
// `reviewer`, `events`, `command` and `result`. NotFound "Task not found." for a run the
// store does not hold; UserError for a refused name, a path leading out of its copy
// ("Review path unavailable."), a changed file over the project's per-file limit or not
// UTF-8, and run-folder JSON that does not parse; FolderUnavailable for unreadable files.
Json review(service::Runner& runner, const std::string& rid);

}  // namespace quorvel::project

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

// The owner's read-only view of run `rid` (canonical text): `files` (each changed file's
// `path`, `before` text from the snapshot, `after` text from the candidate), `validation`,
// `reviewer`, `events`, `command` and `result`. NotFound "Task not found." for a run the
// store does not hold; UserError for a refused name, a path leading out of its copy
// ("Review path unavailable."), a changed file over the project's per-file limit or not
// UTF-8, and run-folder JSON that does not parse; FolderUnavailable for unreadable files.
Json review(service::Runner& runner, const std::string& rid);

}  // namespace quorvel::project

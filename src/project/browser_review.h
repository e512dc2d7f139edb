#pragma once
// Browser evidence of a candidate copy's pages, gathered by the packaged helper
// browser-review.mjs, which runs outside this program.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::project {

namespace fs = std::filesystem;

// How the helper is started: its command line, asked for only once there are pages to
// review, and how long it may run.
struct BrowserHelper {
  std::function<std::vector<std::string>()> command;
  std::chrono::milliseconds bound{115000};
};

// Picks at most four HTML pages of `candidate` (regular files named "*.html" outside
// hidden folders, never through a link) and hands them, with `candidate` and the evidence
// folder browser-evidence of the run folder `folder`, to the helper on its standard
// input. Returns the helper's JSON answer, also written to browser-review.json in
// `folder`; when the helper cannot start, fails, runs too long or answers anything but
// JSON, the fallback record {`available` false, `detail`} takes its place. None, and
// nothing written, when the candidate has no page. Throws what `helper.command` throws
// (the folder made already) and FolderUnavailable when the folder or file cannot be written.
std::optional<Json> inspect(const fs::path& candidate, const fs::path& folder, const BrowserHelper& helper);

// As above, with the installation's helper (node_helper for "browser-review.mjs" and the
// service's Node.js runtime) and its 115 s bound.
std::optional<Json> inspect(service::Runner& runner, const fs::path& candidate, const fs::path& folder);

}  // namespace quorvel::project

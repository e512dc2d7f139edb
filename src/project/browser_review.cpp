/*
 * Picks up to four HTML pages from a candidate's folder and has an external helper check them,
 * exchanging a JSON request for a JSON answer. A run that fails, times out or gives unreadable
 * output becomes a record with "available" false, not an exception. Either kind of record is saved
 * as browser-review.json and returned. Without pages the result is empty, and no folder or record
 * is written.
 */
#include "project/browser_review.h"

#include <system_error>

#include "entry/runtime_paths.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "project/framework_checks.h"
#include "project/project_resources.h"
#include "service/project_files.h"
#include "service/runner.h"

namespace quorvel::project {

namespace files = platform::files;

namespace {

constexpr std::size_t PAGES = 4;

Json fallback(const char* detail) { return {{"available", false}, {"detail", detail}}; }

const char* UNAVAILABLE = "Browser checks unavailable or timed out. Browser behavior remains unverified.";

// The first pages the walk meets: regular files named "*.html" outside hidden folders;
// hidden names and links are passed over, and so are names that are not UTF-8 text,
// which the request could not carry.
std::vector<std::string> find_pages(const fs::path& candidate) {
  std::vector<std::string> pages;
  service::walk(candidate, [&](service::Folder& folder) {
    std::erase_if(folder.folders, [](const std::string& name) { return name.starts_with(".") || !files::valid_utf8(name); });
    for (const auto& name : folder.files) {
      // Needs no check of its own: on failure the type is not `regular`, so the file is passed
      // over. symlink_status does not follow links, which keeps a link to a page out. The size
      // test is repeated for each file because one folder may hold more than four pages.
      std::error_code error;
      if (name.ends_with(".html") && !name.starts_with(".") && files::valid_utf8(name) &&
          fs::symlink_status(folder.path / name, error).type() == fs::file_type::regular && pages.size() < PAGES)
        pages.push_back(folder.prefix + name);
    }
    return pages.size() < PAGES;
  });
  return pages;
}

Json answer(const std::vector<std::string>& command, const std::string& request, std::chrono::milliseconds bound) {
  platform::process::Options options;
  options.env = check_environment();
  platform::process::Result result;
  try {
    result = platform::process::run(command, request, bound, options);
  } catch (const Unavailable&) {  // not started, or stopped at the bound
    return fallback(UNAVAILABLE);
  }
  // The exit status is judged before the output, so whatever a failed helper printed is not
  // parsed.
  if (result.status != 0) return fallback("Browser checker could not run on this installation.");
  if (!files::valid_utf8(result.out) || !files::valid_utf8(result.err)) return fallback(UNAVAILABLE);
  try {
    return platform::parse_json_text(result.out);
  } catch (const UserError&) {
    return fallback(UNAVAILABLE);
  }
}

}  // namespace

std::optional<Json> inspect(const fs::path& candidate, const fs::path& folder, const BrowserHelper& helper) {
  const auto pages = find_pages(candidate);
  if (pages.empty()) return std::nullopt;
  const fs::path evidence = folder / "browser-evidence";
  std::error_code error;
  // A folder left from an earlier run is no error, but parents are not created: `folder` must
  // already exist.
  fs::create_directory(evidence, error);
  if (error) throw FolderUnavailable(error.message() + ": " + evidence.string());
  const auto command = helper.command();
  const Json request = {{"root", candidate.string()}, {"entries", pages}, {"evidence", evidence.string()}};
  Json record = answer(command, platform::json_text(request), helper.bound);
  files::atomic_write(folder / "browser-review.json", platform::json_text(record, platform::Style::indented()));
  return record;
}

std::optional<Json> inspect(service::Runner& runner, const fs::path& candidate, const fs::path& folder) {
  // The command is wrapped in a lambda so that node_helper runs only after pages were found.
  // Capturing `runner` by reference is enough, since the lambda is called before this call
  // returns.
  return inspect(candidate, folder, {[&] { return entry::node_helper(runner.node, "browser-review.mjs"); }});
}

}  // namespace quorvel::project

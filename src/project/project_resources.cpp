/*
 * Proves copied files against a map of path to digest, freezes a static build output inside a run
 * folder, and assembles the view of a run's changes. Freezing first vets the output path, then
 * walks it to build such a map, and hands that map to the copy step, so the frozen files must
 * match what the walk accepted. The JSON records are written only after the copy succeeded. The
 * review view changes nothing: it pairs the snapshot and candidate text of each changed file and
 * adds the run's stored results and events.
 */
#include "project/project_resources.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "entry/preview_origins.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/uuid.h"
#include "project/project_jobs.h"
#include "service/connected_project.h"
#include "service/project_files.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"

namespace quorvel::project {

namespace files = platform::files;

namespace {

constexpr std::uintmax_t PREVIEW_BYTES = 64u * 1024 * 1024;
constexpr std::size_t PREVIEW_FILES = 1000;

}  // namespace

void copy_resources(const fs::path& source, const fs::path& target, const Json& expected) {
  for (const auto& [name, hash] : expected.items()) {
    const fs::path destination = target / name;
    fs::create_directories(destination.parent_path());
    // A derived copy: the digest test below proves it, so it is not forced to disk.
    files::atomic_copy(destination, source / name, ".", false);
    // Hashing the destination rather than the source catches both a source that changed after the
    // map was made and a faulty copy.
    if (platform::crypto::file_sha256_hex(destination) != hash)
      throw UserError("A read-only project resource changed while copying.");
  }
}

void freeze_preview(const fs::path& folder, const Json& meta) {
  const Json output = meta.is_object() ? meta.value("previewOutput", Json()) : Json();
  // Absent, null and "" mean that no preview was chosen. Any other value that is not a string goes
  // on as an empty name.
  if (output.is_null() || output == "") return;
  const std::string rel = service::relative(output.is_string() ? output.get<std::string>() : std::string());
  const fs::path work = folder / "framework-workspace";
  const fs::path source = work / rel;
  if (!files::within(source, work) || files::is_link(source))
    throw UserError("Static build output is outside the check workspace.");
  // Checks the folders between the output and the workspace, since the test above covers only the
  // last component. For "app/dist" it tests "app", then stops at the workspace. The loop ends only
  // on reaching `work`, so `source` must lie below it.
  for (fs::path parent = source.parent_path(); parent != work; parent = parent.parent_path())
    if (files::is_link(parent)) throw UserError("Linked build output is unsupported.");
  if (!fs::is_regular_file(source / "index.html"))
    throw UserError("Selected static build output has no index.html. Persistent server previews are unsupported.");

  Json listed = Json::object();
  std::uintmax_t size = 0;
  service::walk(source, [&](service::Folder& found) {
    service::refuse_links(found, "Linked build output is unsupported.", false);
    for (const auto& name : found.files) {
      const std::string path = found.prefix + name;
      // The result is dropped; the call is made for its refusal.
      service::relative(path);
      const auto bytes = service::regular_size(found.path / name);
      if (!service::OUTPUT.contains(service::suffix(name)) || !bytes) throw UserError("Unsupported static output: " + path);
      size += *bytes;
      // The size already includes this file, but the count does not: exactly 64 MiB and a 1,000th
      // file pass, a 1,001st is refused. Testing before hashing avoids reading a file that breaks
      // the limit.
      if (size > PREVIEW_BYTES || listed.size() >= PREVIEW_FILES)
        throw UserError("Static preview exceeds 64 MiB or 1,000 files.");
      listed[path] = platform::crypto::file_sha256_hex(found.path / name);
    }
    return true;
  });

  const fs::path frozen = folder / "static-preview";
  std::error_code error;
  // An existing folder makes this return false without an error code, hence the substitute message
  // below. Creating it after the walk means a refused output leaves no folder behind.
  if (!fs::create_directory(frozen, error) || error)
    throw FolderUnavailable((error ? error.message() : std::string("File exists")) + ": " + frozen.string());
  copy_resources(source, frozen, listed);
  shared::write_json(folder / "static-preview.json", Json{{"files", listed}, {"bytes", size}});
  Json proposal = platform::read_json_file(folder / "proposal.json");
  // Set last, so the proposal names a preview only once its files are proved and listed. A run
  // folder "r7" gives "/built/r7/index.html".
  proposal["previewPath"] = "/built/" + folder.filename().string() + "/index.html";
  shared::write_json(folder / "proposal.json", proposal);
}

namespace {

// One side of a changed file: its whole text, or "" when no regular file stands there.
// The owner's view holds every side whole, so a file over the project's per-file source
// limit is refused rather than read.
std::string side_text(const fs::path& base, const std::string& name) {
  const fs::path path = base / name;
  if (!files::within(path, base)) throw UserError("Review path unavailable.");
  std::error_code error;
  // An added file thus has an empty `before`, and a deleted one an empty `after`.
  if (!fs::is_regular_file(path, error)) return "";
  const bool wide = service::repository_source();
  const std::uintmax_t limit = wide ? 2'000'000 : 150'000;
  const std::string too_large =
      std::string("A changed file exceeds the current ") + (wide ? "2 MB" : "150 KB") + " project limit: " + name;
  if (fs::file_size(path) > limit) throw UserError(too_large);
  const auto bytes = files::read_regular_file(fs::canonical(path));
  if (!bytes) return "";
  // Repeated on the bytes read, because the file can grow after its size was taken.
  if (bytes->size() > limit) throw UserError(too_large);
  if (!files::valid_utf8(*bytes)) throw UserError("The changed file " + name + " is not valid UTF-8 text.");
  return *bytes;
}

}  // namespace

Json review(service::Runner& runner, const std::string& rid) {
  // Called first for its refusal of an unknown run, before any folder is read.
  shared::record(runner, rid);
  const fs::path folder = service::folder_for(runner, rid);
  const Json manifest = platform::read_json_file(folder / "manifest.json", Json::object());
  const Json changed = manifest.is_object() ? manifest.value("changedFiles", Json::array()) : Json::array();
  if (!changed.is_array()) throw UserError("The task's list of changed files is damaged.");
  Json listed = Json::array();
  for (const auto& name : changed) {
    const std::string path = service::relative(name.is_string() ? name.get<std::string>() : std::string());
    listed.push_back({{"path", path},
                      {"before", side_text(folder / "snapshot", path)},
                      {"after", side_text(folder / "candidate", path)}});
  }
  // Ordered by sequence, not time, so events with equal times keep their order.
  Json events = runner.store.db([&](platform::sqlite::Connection& connection) {
    return platform::sqlite::rows_json(
        connection.query("SELECT time,type,office,summary FROM events WHERE run_id=? ORDER BY sequence", {rid}));
  });
  Json view = {{"files", listed}};
  view["validation"] = platform::read_json_file(folder / "validation-results.json", nullptr);
  view["reviewer"] = platform::read_json_file(folder / "testing-review.json", nullptr);
  view["events"] = events;
  view["command"] = platform::read_json_file(folder / "command-progress.json", nullptr);
  view["result"] = platform::read_json_file(folder / "result.json", nullptr);
  return view;
}

}  // namespace quorvel::project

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
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"

namespace quorvel::project {

namespace files = platform::files;

const std::set<std::string> ASSETS{".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg", ".ico", ".woff", ".woff2"};
const std::set<std::string> OUTPUT{".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg", ".ico", ".woff",
                                   ".woff2", ".html", ".css", ".js", ".mjs", ".json", ".txt"};

namespace {

constexpr std::uintmax_t FILE_LIMIT = 16u * 1024 * 1024;
constexpr std::uintmax_t TOTAL_LIMIT = 64u * 1024 * 1024;
constexpr std::size_t COUNT_LIMIT = 500;
constexpr std::uintmax_t PREVIEW_BYTES = 64u * 1024 * 1024;
constexpr std::size_t PREVIEW_FILES = 1000;

struct Scan {
  bool editable_svg;
  Json map = Json::object();
  std::uintmax_t total = 0;
};

bool is_asset(const std::string& name, bool editable_svg) {
  const std::string kind = suffix(name);
  if (!ASSETS.contains(kind) || name.front() == '.') return false;
  // A suffix that is also an editable source (SVG) is an asset only while SVG is read-only.
  return !(SUFFIXES().contains(kind) && (editable_svg || kind != ".svg"));
}

// The size of a regular file, none for anything else (a pipe, socket or device could
// block whoever opens it).
std::optional<std::uintmax_t> regular_size(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw FolderUnavailable(std::string(std::strerror(errno)) + ": " + path.string());
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uintmax_t>(info.st_size);
}

void add_asset(Scan& scan, const fs::path& path, const std::string& rel) {
  relative(rel);
  const auto size = regular_size(path);
  if (!size) return;
  scan.total += *size;
  if (*size > FILE_LIMIT || scan.total > TOTAL_LIMIT || scan.map.size() >= COUNT_LIMIT)
    throw UserError("Read-only assets exceed the 16 MiB/file, 64 MiB total or 500-file limit.");
  scan.map[rel] = platform::crypto::file_sha256_hex(path);
}

// Every entry of `folder` that is a link ends the walk with `sentence` and, when
// `with_path`, the entry's relative path.
void refuse_links(const Folder& folder, const std::string& sentence, bool with_path) {
  for (const auto* names : {&folder.folders, &folder.files})
    for (const auto& name : *names)
      if (files::is_link(folder.path / name)) throw UserError(sentence + (with_path ? folder.prefix + name : ""));
}

bool walk_from(const fs::path& path, const std::string& prefix, const std::function<bool(Folder&)>& visit) {
  Folder folder{path, prefix, {}, {}};
  std::error_code error;
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    if (files::beyond_path_limit(it->path())) continue;  // nothing can look it up
    std::error_code kind_error;
    (it->is_directory(kind_error) ? folder.folders : folder.files).push_back(it->path().filename().string());
  }
  if (error) return true;  // a folder that cannot be listed is passed over
  if (!visit(folder)) return false;
  for (const auto& name : folder.folders)
    if (!files::is_link(path / name) && !walk_from(path / name, prefix + name + "/", visit)) return false;
  return true;
}

}  // namespace

std::string suffix(std::string_view name) {
  name = name.substr(name.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  std::string text(name.substr(dot));
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool plain_relative(std::string_view name) {
  if (name.empty() || name.find_first_of("\\:") != std::string_view::npos || name.front() == '/' ||
      name.back() == '/')
    return false;
  for (const auto& part : entry::path_segments(name))
    if (part.empty() || part.front() == '.' || part.back() == ' ' || part.back() == '.') return false;
  return true;
}

const std::string& relative(const std::string& name) {
  if (!plain_relative(name)) throw UserError("Use a relative folder or file path without hidden or parent paths.");
  return name;
}

void walk(const fs::path& root, const std::function<bool(Folder&)>& visit) { walk_from(root, "", visit); }

Json resources(const fs::path& root, bool editable_svg) {
  Scan scan{editable_svg};
  walk(root, [&](Folder& folder) {
    std::erase_if(folder.folders, [](const std::string& name) { return SKIP().contains(name) || name.front() == '.'; });
    refuse_links(folder, "Linked project inputs are unsupported: ", true);
    for (const auto& name : folder.files)
      if (is_asset(name, scan.editable_svg)) add_asset(scan, folder.path / name, folder.prefix + name);
    return true;
  });
  return scan.map;
}

void copy_resources(const fs::path& source, const fs::path& target, const Json& expected) {
  for (const auto& [name, hash] : expected.items()) {
    const fs::path destination = target / name;
    fs::create_directories(destination.parent_path());
    // A derived copy: the digest test below proves it, so it is not forced to disk.
    files::atomic_copy(destination, source / name, ".", false);
    if (platform::crypto::file_sha256_hex(destination) != hash)
      throw UserError("A read-only project resource changed while copying.");
  }
}

PreviewFile preview_file(service::Runner& runner, std::string_view path) {
  const auto parts = entry::path_segments(path);
  if (parts.size() < 3 || parts[0] != "built") throw UserError("Unknown build preview.");
  const std::string rid = platform::uuid::canonical(parts[1]);
  std::string name = parts[2];
  for (std::size_t i = 3; i < parts.size(); ++i) name += "/" + parts[i];
  relative(name);

  const fs::path folder = folder_for(runner, rid);
  const Json manifest = platform::read_json_file(folder / "manifest.json");
  const Json expected = manifest.is_object() ? manifest.value("previewSHA256", Json()) : Json();
  if (!expected.is_string() || platform::crypto::file_sha256_hex(folder / "static-preview.json") != expected)
    throw UserError("Preview evidence changed.");
  const Json evidence = platform::read_json_file(folder / "static-preview.json");
  if (!evidence.is_object() || !evidence.contains("files")) throw NotFound("'files'");
  const Json& listed = evidence["files"];
  if (!listed.is_object() || !listed.contains(name) || !listed[name].is_string())
    throw UserError("Preview file unavailable.");

  const fs::path file = folder / "static-preview" / name;
  if (!files::within(file, folder / "static-preview") || files::is_link(file)) throw UserError("Preview file changed.");
  // Never opened when it is a pipe or device: such an entry cannot hold what was frozen.
  auto bytes = files::read_regular_file(file);
  if (!bytes || platform::crypto::sha256_hex(*bytes) != listed[name]) throw UserError("Preview file changed.");
  return {std::move(*bytes), platform::http::content_type(name)};
}

void freeze_preview(const fs::path& folder, const Json& meta) {
  const Json output = meta.is_object() ? meta.value("previewOutput", Json()) : Json();
  if (output.is_null() || output == "") return;
  const std::string rel = relative(output.is_string() ? output.get<std::string>() : std::string());
  const fs::path work = folder / "framework-workspace";
  const fs::path source = work / rel;
  if (!files::within(source, work) || files::is_link(source))
    throw UserError("Static build output is outside the check workspace.");
  for (fs::path parent = source.parent_path(); parent != work; parent = parent.parent_path())
    if (files::is_link(parent)) throw UserError("Linked build output is unsupported.");
  if (!fs::is_regular_file(source / "index.html"))
    throw UserError("Selected static build output has no index.html. Persistent server previews are unsupported.");

  Json listed = Json::object();
  std::uintmax_t size = 0;
  walk(source, [&](Folder& found) {
    refuse_links(found, "Linked build output is unsupported.", false);
    for (const auto& name : found.files) {
      const std::string path = found.prefix + name;
      relative(path);
      const auto bytes = regular_size(found.path / name);
      if (!OUTPUT.contains(suffix(name)) || !bytes) throw UserError("Unsupported static output: " + path);
      size += *bytes;
      if (size > PREVIEW_BYTES || listed.size() >= PREVIEW_FILES)
        throw UserError("Static preview exceeds 64 MiB or 1,000 files.");
      listed[path] = platform::crypto::file_sha256_hex(found.path / name);
    }
    return true;
  });

  const fs::path frozen = folder / "static-preview";
  std::error_code error;
  if (!fs::create_directory(frozen, error) || error)
    throw FolderUnavailable((error ? error.message() : std::string("File exists")) + ": " + frozen.string());
  copy_resources(source, frozen, listed);
  shared::write_json(folder / "static-preview.json", Json{{"files", listed}, {"bytes", size}});
  Json proposal = platform::read_json_file(folder / "proposal.json");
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
  if (!fs::is_regular_file(path, error)) return "";
  const bool wide = repository_source();
  const std::uintmax_t limit = wide ? 2'000'000 : 150'000;
  const std::string too_large =
      std::string("A changed file exceeds the current ") + (wide ? "2 MB" : "150 KB") + " project limit: " + name;
  if (fs::file_size(path) > limit) throw UserError(too_large);
  const auto bytes = files::read_regular_file(fs::canonical(path));
  if (!bytes) return "";
  if (bytes->size() > limit) throw UserError(too_large);
  if (!files::valid_utf8(*bytes)) throw UserError("The changed file " + name + " is not valid UTF-8 text.");
  return *bytes;
}

}  // namespace

Json review(service::Runner& runner, const std::string& rid) {
  shared::record(runner, rid);
  const fs::path folder = folder_for(runner, rid);
  const Json manifest = platform::read_json_file(folder / "manifest.json", Json::object());
  const Json changed = manifest.is_object() ? manifest.value("changedFiles", Json::array()) : Json::array();
  if (!changed.is_array()) throw UserError("The task's list of changed files is damaged.");
  Json listed = Json::array();
  for (const auto& name : changed) {
    const std::string path = relative(name.is_string() ? name.get<std::string>() : std::string());
    listed.push_back({{"path", path},
                      {"before", side_text(folder / "snapshot", path)},
                      {"after", side_text(folder / "candidate", path)}});
  }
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

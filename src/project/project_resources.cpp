#include "project/project_resources.h"

#include <cstdint>
#include <vector>

#include "entry/preview_origins.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/uuid.h"
#include "project/project_jobs.h"
#include "service/runner.h"

namespace quorvel::project {

namespace files = platform::files;

const std::set<std::string> ASSETS{".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg", ".ico", ".woff", ".woff2"};
const std::set<std::string> OUTPUT{".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg", ".ico", ".woff",
                                   ".woff2", ".html", ".css", ".js", ".mjs", ".json", ".txt"};

namespace {

constexpr std::uintmax_t FILE_LIMIT = 16u * 1024 * 1024;
constexpr std::uintmax_t TOTAL_LIMIT = 64u * 1024 * 1024;
constexpr std::size_t COUNT_LIMIT = 500;

struct Scan {
  bool editable_svg;
  Json map = Json::object();
  std::uintmax_t total = 0;
};

std::string joined(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

bool is_asset(const std::string& name, bool editable_svg) {
  const std::string kind = suffix(name);
  if (!ASSETS.contains(kind) || name.front() == '.') return false;
  // A suffix that is also an editable source (SVG) is an asset only while SVG is read-only.
  return !(SUFFIXES().contains(kind) && (editable_svg || kind != ".svg"));
}

std::uintmax_t size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) throw FolderUnavailable(error.message() + ": " + path.string());
  return size;
}

void add_asset(Scan& scan, const fs::path& path, const std::string& rel) {
  relative(rel);
  const auto size = size_of(path);
  scan.total += size;
  if (size > FILE_LIMIT || scan.total > TOTAL_LIMIT || scan.map.size() >= COUNT_LIMIT)
    throw UserError("Read-only assets exceed the 16 MiB/file, 64 MiB total or 500-file limit.");
  scan.map[rel] = platform::crypto::file_sha256_hex(path);
}

// Each folder is handled whole before its kept subfolders are entered, in listing order.
void walk(Scan& scan, const fs::path& folder, const std::string& prefix) {
  std::error_code error;
  std::vector<fs::directory_entry> folders, entries;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    (it->is_directory(kind_error) ? folders : entries).push_back(*it);
  }
  std::erase_if(folders, [](const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    return SKIP().contains(name) || name.front() == '.';
  });
  for (const auto* group : {&folders, &entries})
    for (const auto& entry : *group)
      if (files::is_link(entry.path()))
        throw UserError("Linked project inputs are unsupported: " + joined(prefix, entry.path().filename().string()));
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (is_asset(name, scan.editable_svg)) add_asset(scan, entry.path(), joined(prefix, name));
  }
  for (const auto& entry : folders) walk(scan, entry.path(), joined(prefix, entry.path().filename().string()));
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

Json resources(const fs::path& root, bool editable_svg) {
  Scan scan{editable_svg};
  walk(scan, root, "");
  return scan.map;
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
  PreviewFile answer{files::read_file(file), platform::http::content_type(name)};
  if (platform::crypto::sha256_hex(answer.bytes) != listed[name]) throw UserError("Preview file changed.");
  return answer;
}

}  // namespace quorvel::project

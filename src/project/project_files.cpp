// The connected folder's source inventory, the one gate from a name to a path inside a
// folder, and the rule every proposed file path passes.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "project/project_jobs.h"
#include "project/project_resources.h"
#include "providers/tamsoric_source.h"

namespace quorvel::project {
namespace {

constexpr std::uintmax_t max_file_bytes = 150'000;
constexpr std::uintmax_t max_total_bytes = 700'000;
constexpr std::size_t max_files = 150;
constexpr std::string_view refused_fragments[] = {"secret", "credential", "lock.json", "private"};

constexpr std::string_view too_large_file = "A source file exceeds the current 150 KB project limit: ";
constexpr std::string_view too_many = "Choose a smaller project subfolder (up to 150 source files / 700 KB).";
constexpr std::string_view linked_file = "Linked source files are not supported.";
constexpr std::string_view points_outside = "A project path now points outside the connected folder.";
constexpr std::string_view linked_folder = "A project directory was replaced by a link.";

[[noreturn]] void unavailable(const fs::filesystem_error& error) {
  throw FolderUnavailable(platform::files::describe(error));
}

// Absolute, every existing link followed, ".." collapsed; a missing tail stays as written.
fs::path resolve(const fs::path& path) {
  try {
    fs::path resolved = fs::weakly_canonical(fs::absolute(path));
    return resolved.has_filename() ? resolved : resolved.parent_path();
  } catch (const fs::filesystem_error& error) {
    unavailable(error);
  }
}

// A lexical test on two resolved paths: `path` is `root` or lies below it.
bool inside(const fs::path& path, const fs::path& root) {
  auto part = path.begin();
  for (auto root_part = root.begin(); root_part != root.end(); ++root_part, ++part) {
    if (part == path.end() || *part != *root_part) return false;
  }
  return true;
}

// A component that is missing, or below something that is no folder, is no link.
bool is_link(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) return false;
  if (error) throw FolderUnavailable(path.string() + ": " + error.message());
  return status.type() == fs::file_type::symlink;
}

// Lower case as the names here need it: ASCII letters, and the Kelvin sign, whose
// lower case is the letter k (so that "LOC\u212a.JSON" is still a lock file).
std::string lower(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    }
  }
  return out;
}

bool left_out(const std::string& name, bool exclude_svg) {
  const std::string kind = lower(suffix(name));
  if ((exclude_svg && kind == ".svg") || !SUFFIXES().contains(kind) || name.starts_with('.')) return true;
  const std::string lowered = lower(name);
  return std::any_of(std::begin(refused_fragments), std::end(refused_fragments),
                     [&](std::string_view fragment) { return lowered.find(fragment) != std::string::npos; });
}

class Walk {
 public:
  Walk(fs::path root, bool exclude_svg) : root_(std::move(root)), exclude_svg_(exclude_svg) {}

  // A folder's own files first, in name order, then each kept subfolder in listing order.
  void folder(const fs::path& path, const std::string& prefix) {
    std::vector<std::string> subfolders, others;
    std::error_code error;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
      if (platform::files::beyond_path_limit(it->path())) continue;  // nothing can look it up
      std::error_code type_error;
      (it->is_directory(type_error) ? subfolders : others).push_back(it->path().filename().string());
    }
    if (error) return;  // a folder that cannot be listed is passed over
    std::sort(others.begin(), others.end());
    for (const std::string& name : others) file(path / name, name, prefix + name);
    for (const std::string& name : subfolders) {
      if (SKIP().contains(name) || name.starts_with('.') || is_link(path / name)) continue;
      folder(path / name, prefix + name + "/");
    }
  }

  std::map<std::string, std::string> take() { return std::move(result_); }

 private:
  void file(const fs::path& path, const std::string& name, const std::string& key) {
    if (left_out(name, exclude_svg_)) return;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw FolderUnavailable(path.string() + ": " + std::strerror(errno));
    if (S_ISLNK(info.st_mode) || !inside(resolve(path), root_)) throw UserError(std::string(linked_file));
    // Named pipes, sockets and devices are no source files, and reading one could block.
    if (!S_ISREG(info.st_mode)) return;
    if (static_cast<std::uintmax_t>(info.st_size) > max_file_bytes) throw UserError(std::string(too_large_file) + name);
    const std::optional<std::string> content = platform::files::read_regular_file(path);
    if (!content) return;  // replaced by something else since the test above
    // The file may have grown since it was measured: the bound holds for the bytes read.
    if (content->size() > max_file_bytes) throw UserError(std::string(too_large_file) + name);
    if (const auto offset = platform::files::first_invalid_utf8(*content)) {
      char detail[96];
      std::snprintf(detail, sizeof detail, " is not valid UTF-8: byte 0x%02x at position %zu cannot be decoded.",
                    static_cast<unsigned char>((*content)[*offset]), *offset);
      throw UserError("The source file " + key + detail);
    }
    total_ += content->size();
    if (total_ > max_total_bytes || result_.size() >= max_files) throw UserError(std::string(too_many));
    result_[key] = platform::crypto::sha256_hex(*content);
  }

  fs::path root_;
  bool exclude_svg_;
  std::uintmax_t total_ = 0;
  std::map<std::string, std::string> result_;
};

}  // namespace

bool repository_source() {
  const char* value = std::getenv("TAMSORIC_REPOSITORY_SOURCE");
  return value != nullptr && std::string_view(value) == "1";
}

const std::set<std::string>& SKIP() {
  static const std::set<std::string> names =
      repository_source() ? providers::tamsoric_source::SKIP()
                             : std::set<std::string>{".claude", ".codex", ".git", ".next", ".venv", "__pycache__", "build",
                                                     "dist", "node_modules", "venv"};
  return names;
}

const std::set<std::string>& SUFFIXES() {
  static const std::set<std::string> suffixes =
      repository_source() ? providers::tamsoric_source::SUFFIXES()
                             : std::set<std::string>{".cjs", ".css", ".html", ".js", ".json", ".jsx", ".md", ".mjs",
                                                     ".py", ".svg", ".toml", ".ts", ".tsx", ".txt", ".yaml", ".yml"};
  return suffixes;
}

std::map<std::string, std::string> inventory(const fs::path& root, bool allow_empty, bool exclude_svg) {
  if (repository_source()) return providers::tamsoric_source::inventory(root, allow_empty, exclude_svg);
  const fs::path resolved = resolve(root);
  Walk walk(resolved, exclude_svg);
  walk.folder(resolved, "");
  std::map<std::string, std::string> result = walk.take();
  if (result.empty() && !allow_empty) throw UserError("This folder contains no supported source files.");
  return result;
}

fs::path safe_target(const fs::path& root, const fs::path& name) {
  const fs::path base = resolve(root);
  // Joined as a path library joins: an absolute name replaces the root; empty and "." parts vanish.
  fs::path candidate = name.is_absolute() ? name.root_path() : base;
  for (const fs::path& part : name.relative_path()) {
    if (!part.empty() && part != ".") candidate /= part;
  }
  if (!inside(resolve(candidate), base) || is_link(candidate)) throw UserError(std::string(points_outside));
  for (fs::path ancestor = candidate.parent_path(); ancestor != base; ancestor = ancestor.parent_path()) {
    if (is_link(ancestor)) throw UserError(std::string(linked_folder));
    if (ancestor == ancestor.root_path()) break;
  }
  return candidate;
}

namespace {

// A test file of the baseline, unless it is documentation outside any test folder.
bool existing_test(const std::vector<std::string>& parts, const std::string& joined,
                   const std::map<std::string, std::string>& baseline) {
  if (lower(joined).find("test") == std::string::npos || !baseline.contains(joined)) return false;
  const std::string kind = lower(suffix(parts.back()));
  if (kind != ".md" && kind != ".txt") return true;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string folder = lower(parts[i]);
    if (folder == "test" || folder == "tests" || folder == "__tests__" || folder == "fixtures") return true;
  }
  return false;
}

}  // namespace

std::string validate_file_path(const Json& name, const std::map<std::string, std::string>& baseline) {
  if (!name.is_string() || name.get_ref<const std::string&>().empty()) throw UserError("Choose a supported file path.");
  const std::string& text = name.get_ref<const std::string&>();
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = std::min(text.find('/', start), text.size());
    std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : "/") + part;

  auto refused = [&] {
    // A NUL byte would cut the name short in every call to the system.
    if (text.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos || text.starts_with('/')) return true;
    if (parts.empty()) return true;
    for (const auto& part : parts)
      if (part == ".." || part.ends_with(' ') || part.ends_with('.') || part.starts_with('.') || SKIP().contains(part))
        return true;
    const std::string& file = parts.back();
    const std::size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0 || !SUFFIXES().contains(file.substr(dot))) return true;
    if (existing_test(parts, joined, baseline)) return true;
    const std::string lowered = lower(text);
    return std::any_of(std::begin(refused_fragments), std::end(refused_fragments),
                       [&](std::string_view fragment) { return lowered.find(fragment) != std::string::npos; });
  };
  if (refused())
    throw UserError("Unsupported file path: " + text +
                    ". Existing test files are immutable: put new tests in a NEW file; do not return or append to an "
                    "existing test file.");
  return joined;
}

}  // namespace quorvel::project

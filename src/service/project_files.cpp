// The connected folder's source inventory and assets, the one gate from a name to a path
// inside a folder, and the rule every proposed file path passes.
#include "service/project_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "entry/preview_origins.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "service/tamsoric_source.h"

namespace quorvel::service {

namespace files = platform::files;

namespace {

constexpr std::string_view refused_fragments[] = {"secret", "credential", "lock.json", "private"};

constexpr std::string_view linked_file = "Linked source files are not supported.";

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

// Whether `name`, in lower case, holds "secret", "credential", "lock.json" or "private".
bool names_secret(const std::string& name) {
  const std::string lowered = lower(name);
  return std::any_of(std::begin(refused_fragments), std::end(refused_fragments),
                     [&](std::string_view fragment) { return lowered.find(fragment) != std::string::npos; });
}

bool left_out(const std::string& name, const std::set<std::string>& suffixes, bool exclude_svg) {
  const std::string kind = lower(suffix(name));
  if ((exclude_svg && kind == ".svg") || !suffixes.contains(kind) || name.starts_with('.')) return true;
  return names_secret(name);
}

// An open folder, closed when it goes.
class OpenFolder {
 public:
  explicit OpenFolder(int fd) : fd_(fd) {}
  ~OpenFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The names in the open folder `fd`, folders apart (a link counts as what it leads to);
// false when it cannot be listed.
bool list(int fd, const fs::path& path, std::vector<std::string>& subfolders, std::vector<std::string>& others) {
  const int copy = ::dup(fd);
  DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!listing) {
    if (copy >= 0) ::close(copy);
    return false;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || platform::files::beyond_path_limit(path / name)) continue;
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      folder = ::fstatat(fd, name.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode);
    }
    (folder ? subfolders : others).push_back(name);
  }
  ::closedir(listing);
  return true;
}

// One walk of the folder: each folder is opened from its parent's open descriptor without
// following links, so no path is resolved again and a folder replaced by a link on the
// way is never entered.
class Walk {
 public:
  Walk(fs::path root, const SourceRules& rules, bool exclude_svg)
      : root_(std::move(root)), rules_(rules), exclude_svg_(exclude_svg) {}

  void walk() {
    OpenFolder top(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.fd() >= 0) folder(top.fd(), root_, "");  // a folder that cannot be listed is passed over
  }

  // A folder's own files first, then each kept subfolder, both in name order.
  void folder(int fd, const fs::path& path, const std::string& prefix) {
    std::vector<std::string> subfolders, others;
    if (!list(fd, path, subfolders, others)) return;
    std::sort(others.begin(), others.end());
    std::sort(subfolders.begin(), subfolders.end());
    for (const std::string& name : others) file(fd, path / name, name, prefix + name);
    for (const std::string& name : subfolders) {
      if (rules_.skip.contains(name) || name.starts_with('.')) continue;
      // A link fails to open here (ELOOP, ENOTDIR) and is passed over.
      OpenFolder sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd() >= 0) folder(sub.fd(), path / name, prefix + name + "/");
    }
  }

  std::map<std::string, std::string> take() { return std::move(result_); }

 private:
  void file(int folder, const fs::path& path, const std::string& name, const std::string& key) {
    if (left_out(name, rules_.suffixes, exclude_svg_)) return;
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
      throw FolderUnavailable(path.string() + ": " + std::strerror(errno));
    if (S_ISLNK(info.st_mode)) throw UserError(std::string(linked_file));
    // Named pipes, sockets and devices are no source files, and reading one could block.
    if (!S_ISREG(info.st_mode)) return;
    const std::string named = std::string(rules_.too_large) + (rules_.large_by_key ? key : name);
    if (static_cast<std::uintmax_t>(info.st_size) > rules_.max_file) throw UserError(named);
    const std::optional<std::string> content = platform::files::read_regular_at(folder, name, path);
    if (!content) return;  // replaced by something else since the test above
    // The file may have grown since it was measured: the bound holds for the bytes read.
    if (content->size() > rules_.max_file) throw UserError(named);
    if (const auto offset = platform::files::first_invalid_utf8(*content)) {
      char detail[96];
      std::snprintf(detail, sizeof detail, " is not valid UTF-8: byte 0x%02x at position %zu cannot be decoded.",
                    static_cast<unsigned char>((*content)[*offset]), *offset);
      throw UserError("The source file " + key + detail);
    }
    total_ += content->size();
    if (total_ > rules_.max_total || result_.size() >= rules_.max_files) throw UserError(std::string(rules_.too_many));
    result_[key] = platform::crypto::sha256_hex(*content);
  }

  fs::path root_;
  const SourceRules& rules_;
  bool exclude_svg_;
  std::uintmax_t total_ = 0;
  std::map<std::string, std::string> result_;
};

// The connected folder's own bounds and names.
const SourceRules& folder_rules() {
  static const std::set<std::string> skip = {".claude", ".codex", ".git", ".next", ".venv", "__pycache__", "build",
                                             "dist", "node_modules", "venv"};
  static const std::set<std::string> suffixes = {".cjs", ".css", ".html", ".js", ".json", ".jsx", ".md", ".mjs",
                                                 ".py", ".svg", ".toml", ".ts", ".tsx", ".txt", ".yaml", ".yml"};
  static const SourceRules rules = {150'000, 700'000, 150, skip, suffixes,
                                    "A source file exceeds the current 150 KB project limit: ", false,
                                    "Choose a smaller project subfolder (up to 150 source files / 700 KB)."};
  return rules;
}

}  // namespace

bool repository_source() {
  const char* value = std::getenv("TAMSORIC_REPOSITORY_SOURCE");
  return value != nullptr && std::string_view(value) == "1";
}

const std::set<std::string>& SKIP() { return repository_source() ? tamsoric_source::SKIP() : folder_rules().skip; }

const std::set<std::string>& SUFFIXES() {
  return repository_source() ? tamsoric_source::SUFFIXES() : folder_rules().suffixes;
}

std::map<std::string, std::string> inventory(const fs::path& root, bool allow_empty, bool exclude_svg) {
  if (repository_source()) return tamsoric_source::inventory(root, allow_empty, exclude_svg);
  return walk_sources(root, folder_rules(), allow_empty, exclude_svg);
}

std::map<std::string, std::string> walk_sources(const fs::path& root, const SourceRules& rules, bool allow_empty,
                                                bool exclude_svg) {
  Walk walk(files::resolved_path(root), rules, exclude_svg);
  walk.walk();
  std::map<std::string, std::string> result = walk.take();
  if (result.empty() && !allow_empty) throw UserError("This folder contains no supported source files.");
  return result;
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

namespace {

constexpr std::size_t PART_BYTES = 255;   // the longest name a folder entry may have
constexpr std::size_t PATH_BYTES = 1024;  // leaves room for the run folder in front of it

bool control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Why `text` may never name a file, in a sentence of its own; none when its characters,
// length and parts allow it. Names that cannot be shown as they are (control characters,
// broken text) are not quoted.
std::optional<std::string> path_fault(const std::string& text, const std::vector<std::string>& parts) {
  for (std::size_t at = 0; at < text.size();) {
    const auto step = platform::utf8::step(text, at);
    // U+FFFD stands in for a lone surrogate that the agent's own text held.
    if (!step.valid || step.code_point == 0xFFFD)
      return "Unsupported file path: a file name must be valid Unicode text without replacement characters or lone "
             "surrogates.";
    if (control_character(step.code_point))
      return "Unsupported file path: a file name cannot hold control characters such as a line break, a tab or NUL.";
    at += step.length;
  }
  const std::string named = "Unsupported file path: " + text + ". ";
  const bool long_part = std::any_of(parts.begin(), parts.end(), [](const auto& part) { return part.size() > PART_BYTES; });
  if (long_part || text.size() > PATH_BYTES)
    return "Unsupported file path: a file path may hold at most " + std::to_string(PATH_BYTES) +
           " bytes, each folder or file name at most " + std::to_string(PART_BYTES) + ".";
  if (text.find('\\') != std::string::npos) return named + "Separate folders with \"/\", never a backslash.";
  if (text.find(':') != std::string::npos) return named + "A file path cannot hold a colon.";
  if (text.starts_with('/')) return named + "Use a path relative to the project folder.";
  if (parts.empty()) return named + "Name a file inside the project folder.";
  for (const auto& part : parts) {
    if (part == "..") return named + "Parent folders (\"..\") are not allowed.";
    if (part.starts_with('.')) return named + "Hidden files and folders are not allowed.";
    if (part.ends_with(' ') || part.ends_with('.')) return named + "A folder or file name cannot end with a blank or a dot.";
    if (SKIP().contains(part))
      return named + "The folder " + part + " holds dependencies, build output or tool settings, which are never proposed.";
  }
  const std::string& file = parts.back();
  const std::size_t dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0 || !SUFFIXES().contains(file.substr(dot))) {
    std::string kinds;
    for (const auto& kind : SUFFIXES()) kinds += (kinds.empty() ? "" : ", ") + kind;
    return named + "Use a supported file type: " + kinds + ".";
  }
  return std::nullopt;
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

  if (auto fault = path_fault(text, parts)) throw UserError(*fault);
  if (existing_test(parts, joined, baseline))
    throw UserError("Unsupported file path: " + text +
                    ". Existing test files are immutable: put new tests in a NEW file; do not return or append to an "
                    "existing test file.");
  if (names_secret(text))
    throw UserError("Unsupported file path: " + text +
                    ". Names holding \"secret\", \"credential\", \"private\" or \"lock.json\" are never written.");
  return joined;
}

// ---- Read-only assets ----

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

bool is_asset(const std::string& name, bool editable_svg) {
  const std::string kind = suffix(name);
  if (!ASSETS.contains(kind) || name.front() == '.') return false;
  // A suffix that is also an editable source (SVG) is an asset only while SVG is read-only.
  return !(SUFFIXES().contains(kind) && (editable_svg || kind != ".svg"));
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

std::optional<std::uintmax_t> regular_size(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw FolderUnavailable(std::string(std::strerror(errno)) + ": " + path.string());
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uintmax_t>(info.st_size);
}

std::optional<struct stat> working_copy_entry(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw FolderUnavailable(std::string(std::strerror(errno)) + ": " + path.string());
  }
  if (S_ISDIR(info.st_mode)) return info;
  if (S_ISLNK(info.st_mode)) throw UserError("Linked files are unavailable.");
  if (!S_ISREG(info.st_mode))
    throw UserError("Named pipes, sockets and devices are unavailable through working-copy tools.");
  if (info.st_nlink > 1)
    throw UserError("Files with more than one hard link are unavailable through working-copy tools.");
  return info;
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

void refuse_links(const Folder& folder, const std::string& sentence, bool with_path) {
  for (const auto* names : {&folder.folders, &folder.files})
    for (const auto& name : *names)
      if (files::is_link(folder.path / name)) throw UserError(sentence + (with_path ? folder.prefix + name : ""));
}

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

}  // namespace quorvel::service

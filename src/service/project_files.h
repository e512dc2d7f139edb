#pragma once
// The connected folder's files as every floor above sees them: the bounded source
// inventory, the read-only assets and the folder walk under them, the one gate from a
// name to a path inside a folder, and the rule every proposed file path passes.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/json.h"

namespace quorvel::service {

namespace fs = std::filesystem;

// The bounded source inventory of a folder: relative path (forward slashes) to SHA-256 hex.
// At most 150 UTF-8 files of at most 150,000 bytes each and 700,000 bytes in all, none of
// them a link; refuses with UserError instead of returning part of the folder. Never
// reads anything but regular files. Hands the call over to the repository-source
// inventory while TAMSORIC_REPOSITORY_SOURCE is exactly "1".
std::map<std::string, std::string> inventory(const fs::path& root, bool allow_empty = false, bool exclude_svg = false);

// The bounds and names of one source walk: the largest file, total and file count,
// the folder names never entered, the suffixes listed, and the refusals of a file that
// is too large (followed by its relative path when `large_by_key`, else its name) and
// of too many files or bytes.
struct SourceRules {
  std::uintmax_t max_file;
  std::uintmax_t max_total;
  std::size_t max_files;
  const std::set<std::string>& skip;
  const std::set<std::string>& suffixes;
  std::string_view too_large;
  bool large_by_key;
  std::string_view too_many;
};

// The inventory of `root` under `rules`, in the form of inventory(): the root resolved,
// each folder's files before its subfolders, both in code-point order of their names;
// hidden names, secret-looking names, skipped folders and links to folders passed over;
// a link among the listed files, an oversized or non-UTF-8 file or a broken bound
// refused with UserError at the first offending entry; an empty result refused with
// "This folder contains no supported source files." unless `allow_empty`.
std::map<std::string, std::string> walk_sources(const fs::path& root, const SourceRules& rules, bool allow_empty,
                                                bool exclude_svg);

// Checks one proposed file path by itself (no file is read): a non-empty relative POSIX
// path of valid Unicode text without control characters or U+FFFD, of at most 1024
// bytes and 255 in each part, of a supported suffix (exact case), without backslash,
// colon, hidden, parent, skipped or blank- or dot-ending parts, naming no test file of
// `baseline` (its keys are the paths that exist; every spelling of such a path counts)
// and no secret, credential, private or lock file. Returns the path with empty and "."
// parts dropped. UserError "Choose a supported file path." for a `name` that is no text
// or empty, else "Unsupported file path: " and the sentence of the first rule broken.
std::string validate_file_path(const Json& name, const std::map<std::string, std::string>& baseline);

// True while the environment variable TAMSORIC_REPOSITORY_SOURCE is exactly "1": the
// opt-in runtime extensions and their larger source limits are on.
bool repository_source();

// The folder names that no walk enters and the supported file suffixes (lower case):
// the repository-source sets while TAMSORIC_REPOSITORY_SOURCE is "1", read at every call.
const std::set<std::string>& SKIP();
const std::set<std::string>& SUFFIXES();

// The one gate from a name to a path inside a folder (see platform::files::safe_target).
using platform::files::safe_target;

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

// The size of a regular file; none for anything else (a pipe, socket or device could
// block whoever opens it). FolderUnavailable when it cannot be examined.
std::optional<std::uintmax_t> regular_size(const fs::path& path);

// What a working-copy file tool may reach at `path`, looked at without following a final
// link: none when nothing is there, else the status of the folder or regular file there.
// Refuses (UserError) a link, a named pipe, socket or device (opening one could block
// the reader), and a regular file with more than one hard link, which may be a file
// outside the copy. FolderUnavailable when it cannot be examined.
std::optional<struct stat> working_copy_entry(const fs::path& path);

// Throws UserError `sentence` (followed, when `with_path`, by the entry's relative path)
// at the first entry of `folder` that is a link.
void refuse_links(const Folder& folder, const std::string& sentence, bool with_path);

// The read-only assets under `root`: relative path (forward slashes) to SHA-256 hex, in
// the order of the walk. SVG files count as assets only when `editable_svg` is false.
// Hidden folders and SKIP folders are not entered, and only regular files are assets;
// a missing root gives {}. UserError for a linked entry, a path `relative` refuses, or
// more than 16 MiB in one file, 64 MiB in all or 500 files (checked before any file is read).
Json resources(const fs::path& root, bool editable_svg = true);

}  // namespace quorvel::service

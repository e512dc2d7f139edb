#pragma once
// File helpers. Every JSON state file is written with atomic_write: a temporary
// file beside the target, flushed to disk, renamed over it, and the folder
// flushed; the temporary file is removed on every path.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform::files {

namespace fs = std::filesystem;

struct WriteOptions {
  // Exactly these permissions: the service's own files are private to its account.
  fs::perms mode = fs::perms::owner_read | fs::perms::owner_write;
  bool sync = true;               // flush file and folder to disk
  std::string temp_infix = ".";   // temporary name: target name + infix + random UUID + ".tmp"
};

// Replaces `target` with `content` in one rename. Throws FolderUnavailable with
// the system's detail on any failure, leaving the target as it was.
void atomic_write(const fs::path& target, std::string_view content, const WriteOptions& options = {});

// Replaces `target` with a copy of `source` (content, permission bits, access and
// modification times; a linked source is followed) in one rename, flushed to disk
// unless `sync` is false. The temporary file is named target name + `temp_infix` +
// random UUID + ".tmp" and is removed on every path. Throws FolderUnavailable, leaving
// the target as it was.
void atomic_copy(const fs::path& target, const fs::path& source, std::string_view temp_infix = ".", bool sync = true);

// Replaces the file `name` of the open folder `folder` with `content` in one rename,
// when just before the rename it still is a regular file with a single link whose bytes
// `unchanged` accepts; false otherwise, the file left as it was. The new file keeps the
// permission bits (read, write, execute) of the file it replaces. The temporary file,
// `temp_prefix` followed by a random UUID, is created exclusively in the same folder with
// owner-only permission, flushed to disk before the check, and removed on every path;
// the folder is flushed after the rename, as far as it can be. `shown` names the file in
// a failure. Throws FolderUnavailable (the file cannot be opened or read, the temporary
// file cannot be written, the rename fails), leaving the file as it was.
bool replace_checked(int folder, const std::string& name, std::string_view content, std::string_view temp_prefix,
                     const std::function<bool(std::string_view current)>& unchanged, const fs::path& shown);

// A new private folder `parent`/`prefix` + six random characters, removed with all it
// holds when the object goes. Throws FolderUnavailable when it cannot be made.
class TemporaryFolder {
 public:
  TemporaryFolder(const fs::path& parent, std::string_view prefix);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// `path` made absolute with every link resolved (missing parts, and parts the system
// cannot look up such as over-long names, allowed) and no trailing "/": one text for
// every spelling of one place.
std::string resolved_text(const fs::path& path);

// True when `path`, resolved as by resolved_text, is `folder` or lies below it, `folder`
// resolved the same way.
bool within(const fs::path& path, const fs::path& folder);

// `path` made absolute, every existing link followed and ".." collapsed; a missing tail
// stays as written. FolderUnavailable when the system cannot look it up.
fs::path resolved_path(const fs::path& path);

// The path of `name` inside `root`: the resolved root joined with `name`, whose ".."
// components and links stay as written. It creates nothing and accepts a path that does
// not exist yet. UserError "A project path now points outside the connected folder."
// when it resolves outside `root` or is itself a link, and "A project directory was
// replaced by a link." when a folder between it and `root` is a link.
fs::path safe_target(const fs::path& root, const fs::path& name);

// The system's description of a file-system failure with the path concerned
// ("<path>: <reason>"), without the library's own wording.
std::string describe(const fs::filesystem_error& failure);

// Reads a whole regular file without ever blocking. Throws FolderUnavailable when it
// cannot, and for a named pipe, socket, device or folder, which no file of the service
// or of a project is (a pipe would hold the reader until a writer came).
std::string read_file(const fs::path& path);

// Like read_file, none when the file does not exist.
std::optional<std::string> read_file_if_exists(const fs::path& path);

// Reads everything `path` gives, whatever it is, blocking as long as it must: for a
// file the owner hands over, which may be a pipe. Throws FolderUnavailable.
std::string read_stream(const fs::path& path);

// Reads a regular file without following a final symbolic link and without ever
// blocking: none when `path` is a named pipe, socket, device or folder. Throws
// FolderUnavailable when it cannot be read (missing, a link, no permission).
std::optional<std::string> read_regular_file(const fs::path& path);

// read_regular_file for the entry `name` of the open folder `folder`, named `shown` in
// a failure: the folder's own path is never looked up again.
std::optional<std::string> read_regular_at(int folder, const std::string& name, const fs::path& shown);

// read_regular_file, when what it opened is still the file `seen` (the same device and
// inode, as a status taken without following links saw it); none otherwise.
std::optional<std::string> read_seen_file(const fs::path& path, const struct stat& seen);

// Creates `folder` and every missing folder above it with mode 0700 (the umask may
// narrow it, never widen it), as the service's own folders are private to its
// account; folders that exist are left as they are. Throws FolderUnavailable.
void create_private_folders(const fs::path& folder);

// Flushes a folder's entries to disk (after a rename or create inside it).
void sync_folder(const fs::path& folder);

// True when the system cannot look `path` up by its text (PATH_MAX bytes or more): a
// walk passes such an entry over, as it passes over a folder it cannot list.
bool beyond_path_limit(const fs::path& path);

// True when `path` is a symbolic link (or, where the platform has them, a junction).
bool is_link(const fs::path& path);

// Whether `text` is valid UTF-8.
bool valid_utf8(std::string_view text);

// The offset of the first byte that does not decode as UTF-8; none when all do.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// Decodes with every invalid sequence replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view text);

}  // namespace quorvel::platform::files

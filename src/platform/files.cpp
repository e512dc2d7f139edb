#include "platform/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <utility>

#include "platform/errors.h"
#include "platform/utf8.h"
#include "platform/uuid.h"

namespace quorvel::platform::files {
namespace {

[[noreturn]] void fail(const fs::path& path, int error) {
  throw FolderUnavailable(path.string() + ": " + std::strerror(error));
}

void write_all(int fd, std::string_view content, const fs::path& target) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) fail(target, errno);
    content.remove_prefix(written);
  }
}

// The temporary file of one replace, `name` in the open folder `folder` (or a path, with
// AT_FDCWD): created exclusively with exactly `mode`, removed unless it was renamed into place.
class TempFile {
 public:
  TempFile(int folder, fs::path name, mode_t mode, const fs::path& target) : folder_(folder), name_(std::move(name)) {
    fd_ = ::openat(folder_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd_ < 0) fail(target, errno);
    // open() leaves out what the umask forbids; an exact mode was asked for.
    if (::fchmod(fd_, mode) != 0) fail(target, errno);
  }
  ~TempFile() {
    close();
    if (!renamed_) ::unlinkat(folder_, name_.c_str(), 0);
  }
  int fd() const { return fd_; }
  void close_checked(const fs::path& target) {
    if (::close(std::exchange(fd_, -1)) != 0) fail(target, errno);
  }
  void rename_to(const fs::path& name, const fs::path& target) {
    if (::renameat(folder_, name_.c_str(), folder_, name.c_str()) != 0) fail(target, errno);
    renamed_ = true;
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int folder_;
  fs::path name_;
  int fd_ = -1;
  bool renamed_ = false;
};

// The rest of an open file's content; the descriptor is closed on every path.
std::string read_all(int fd, const fs::path& path) {
  std::string content;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      fail(path, error);
    }
    if (got == 0) break;
    content.append(chunk, got);
  }
  ::close(fd);
  return content;
}

// The whole content of a regular file; none when it is absent and absence is allowed.
std::optional<std::string> read_whole(const fs::path& path, bool absent_allowed) {
  // O_NONBLOCK keeps the open itself from waiting for a writer of a named pipe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (absent_allowed && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
    fail(path, errno);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw FolderUnavailable(path.string() + ": not a regular file");
  }
  return read_all(fd, path);
}

fs::path folder_of(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

void atomic_write(const fs::path& target, std::string_view content, const WriteOptions& options) {
  const fs::path temp = folder_of(target) / (target.filename().string() + options.temp_infix + uuid::v4() + ".tmp");
  TempFile file(AT_FDCWD, temp, static_cast<mode_t>(options.mode), target);
  write_all(file.fd(), content, target);
  if (options.sync && ::fsync(file.fd()) != 0) fail(target, errno);
  file.close_checked(target);
  file.rename_to(target, target);
  if (options.sync) sync_folder(folder_of(target));
}

bool replace_checked(int folder, const std::string& name, std::string_view content, std::string_view temp_prefix,
                     const std::function<bool(std::string_view current)>& unchanged, const fs::path& shown) {
  TempFile file(folder, std::string(temp_prefix) + uuid::v4(), S_IRUSR | S_IWUSR, shown);
  write_all(file.fd(), content, shown);
  if (::fsync(file.fd()) != 0) fail(shown, errno);
  // O_NONBLOCK keeps the open itself from waiting for a writer of a named pipe.
  const int current = ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (current < 0) fail(shown, errno);
  struct stat info {};
  if (::fstat(current, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
    ::close(current);
    return false;
  }
  if (!unchanged(read_all(current, shown))) return false;
  if (::fchmod(file.fd(), info.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) != 0) fail(shown, errno);
  file.close_checked(shown);
  file.rename_to(name, shown);
  // The new content is in place: a failed flush of the folder must not report it as not saved.
  ::fsync(folder);
  return true;
}

std::string describe(const fs::filesystem_error& failure) {
  const std::string reason = failure.code().message();
  return failure.path1().empty() ? reason : failure.path1().string() + ": " + reason;
}

std::string read_file(const fs::path& path) { return *read_whole(path, false); }

std::optional<std::string> read_file_if_exists(const fs::path& path) { return read_whole(path, true); }

std::string read_stream(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, errno);
  return read_all(fd, path);
}

namespace {

// Opens `path` (in `folder`, or the working folder) as read_regular_file does and reads
// it when `accept` takes its status; `shown` names it in a failure.
std::optional<std::string> read_regular_if(int folder, const fs::path& path, const fs::path& shown,
                                           const std::function<bool(const struct stat&)>& accept) {
  // O_NONBLOCK keeps the open itself from waiting for a writer of a named pipe.
  const int fd = ::openat(folder, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) fail(shown, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !accept(info)) {
    ::close(fd);
    return std::nullopt;
  }
  return read_all(fd, shown);
}

bool any_status(const struct stat&) { return true; }

}  // namespace

std::optional<std::string> read_regular_file(const fs::path& path) {
  return read_regular_if(AT_FDCWD, path, path, any_status);
}

std::optional<std::string> read_regular_at(int folder, const std::string& name, const fs::path& shown) {
  return read_regular_if(folder, name, shown, any_status);
}

std::optional<std::string> read_seen_file(const fs::path& path, const struct stat& seen) {
  return read_regular_if(AT_FDCWD, path, path, [&](const struct stat& opened) {
    return opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino;
  });
}

TemporaryFolder::TemporaryFolder(const fs::path& parent, std::string_view prefix) {
  auto pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw FolderUnavailable(std::string(std::strerror(errno)) + ": " + parent.string());
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void create_private_folders(const fs::path& folder) {
  std::error_code error;
  if (folder.empty() || fs::is_directory(folder, error)) return;
  if (folder.has_parent_path() && folder.parent_path() != folder) create_private_folders(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && !(errno == EEXIST && fs::is_directory(folder, error)))
    fail(folder, errno);
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(folder, errno);
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0) fail(folder, error);
}

bool beyond_path_limit(const fs::path& path) { return path.native().size() >= PATH_MAX; }

bool is_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool valid_utf8(std::string_view text) { return !first_invalid_utf8(text); }

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Step step = utf8::step(text, pos);
    if (!step.valid) return pos;
    pos += step.length;
  }
  return std::nullopt;
}

std::string utf8_replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const utf8::Step step = utf8::step(text, pos);
    if (step.valid) {
      out.append(text.substr(pos, step.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    pos += step.length;
  }
  return out;
}

}  // namespace quorvel::platform::files

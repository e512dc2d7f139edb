// Whole-file copies by one rename, and containment of resolved paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/uuid.h"

namespace quorvel::platform::files {

namespace {

[[noreturn]] void fail(const fs::path& path) {
  throw FolderUnavailable(std::string(std::strerror(errno)) + ": " + path.string());
}

class Descriptor {
 public:
  Descriptor(const fs::path& path, int flags, mode_t mode = 0) : fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)) {
    if (fd_ < 0) fail(path);
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void copy_bytes(int from, int to, const fs::path& source, const fs::path& temp) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t count = ::read(from, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail(source);
    if (count == 0) return;
    for (ssize_t done = 0; done < count;) {
      const ssize_t wrote = ::write(to, buffer + done, static_cast<std::size_t>(count - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) fail(temp);
      done += wrote;
    }
  }
}

// The copy with its mode and times, forced to disk (with `sync`) before anyone can rename it in place.
void copy_with_metadata(const fs::path& source, const fs::path& temp, bool sync) {
  // Without blocking: a named pipe swapped in for the source copies as nothing instead of hanging.
  Descriptor from(source, O_RDONLY | O_NONBLOCK);
  struct stat status {};
  if (::fstat(from.get(), &status) != 0) fail(source);
  Descriptor to(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  copy_bytes(from.get(), to.get(), source, temp);
  const struct timespec times[2] = {status.st_atim, status.st_mtim};
  if (::fchmod(to.get(), status.st_mode & 07777) != 0 || ::futimens(to.get(), times) != 0 ||
      (sync && ::fsync(to.get()) != 0))
    fail(temp);
}

}  // namespace

std::string resolved_text(const fs::path& path) {
  // As weakly_canonical, except that a part the system cannot look up (a name over the
  // length limit, a path too deep) counts as missing instead of failing: nothing can be
  // found there, and the parts from it on are joined as written.
  const fs::path absolute = fs::absolute(path);
  fs::path existing;
  auto part = absolute.begin();
  for (; part != absolute.end(); ++part) {
    std::error_code error;
    if (!fs::exists(existing / *part, error)) break;
    existing /= *part;
  }
  fs::path resolved = existing.empty() ? existing : fs::canonical(existing);
  for (; part != absolute.end(); ++part) resolved /= *part;
  std::string text = resolved.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

void atomic_copy(const fs::path& target, const fs::path& source, std::string_view temp_infix, bool sync) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path temp = folder / (target.filename().string() + std::string(temp_infix) + uuid::v4() + ".tmp");
  try {
    copy_with_metadata(source, temp, sync);
    if (::rename(temp.c_str(), target.c_str()) != 0) fail(target);
    if (sync) sync_folder(folder);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
}

bool within(const fs::path& path, const fs::path& folder) {
  const std::string inner = resolved_text(path);
  const std::string outer = resolved_text(folder);
  if (inner == outer) return true;
  return inner.starts_with(outer == "/" ? outer : outer + "/");
}

fs::path resolved_path(const fs::path& path) {
  try {
    fs::path resolved = fs::weakly_canonical(fs::absolute(path));
    return resolved.has_filename() ? resolved : resolved.parent_path();
  } catch (const fs::filesystem_error& error) {
    throw FolderUnavailable(describe(error));
  }
}

namespace {

// A lexical test on two resolved paths: `path` is `root` or lies below it.
bool inside(const fs::path& path, const fs::path& root) {
  auto part = path.begin();
  for (auto root_part = root.begin(); root_part != root.end(); ++root_part, ++part) {
    if (part == path.end() || *part != *root_part) return false;
  }
  return true;
}

// A component that is missing, or below something that is no folder, is no link.
bool linked(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) return false;
  if (error) throw FolderUnavailable(path.string() + ": " + error.message());
  return status.type() == fs::file_type::symlink;
}

}  // namespace

fs::path safe_target(const fs::path& root, const fs::path& name) {
  const fs::path base = resolved_path(root);
  // Joined as a path library joins: an absolute name replaces the root; empty and "." parts vanish.
  fs::path candidate = name.is_absolute() ? name.root_path() : base;
  for (const fs::path& part : name.relative_path()) {
    if (!part.empty() && part != ".") candidate /= part;
  }
  if (!inside(resolved_path(candidate), base) || linked(candidate))
    throw UserError("A project path now points outside the connected folder.");
  for (fs::path ancestor = candidate.parent_path(); ancestor != base; ancestor = ancestor.parent_path()) {
    if (linked(ancestor)) throw UserError("A project directory was replaced by a link.");
    if (ancestor == ancestor.root_path()) break;
  }
  return candidate;
}

}  // namespace quorvel::platform::files

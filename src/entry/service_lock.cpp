/*
 * Claims a folder for one holder through the descriptor in fd_: the lock lasts as long as that
 * stays open.
 */
#include "entry/service_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/files.h"

namespace quorvel::entry {

ServiceLock::ServiceLock(const std::filesystem::path& data) {
  platform::files::create_private_folders(data);
  auto file = data / "server.lock";
  // Without O_CLOEXEC a program started by the service would inherit the descriptor and could keep
  // the lock after close().
  fd_ = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw FolderUnavailable(file.string() + ": " + std::strerror(errno));
  // One byte per attempt, refused ones included: the file is never empty.
  if (::write(fd_, "0", 1) != 1) {
    // Saved first, since close() may change errno.
    auto detail = std::string(std::strerror(errno));
    close();
    throw FolderUnavailable(file.string() + ": " + detail);
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // A throwing constructor never runs the destructor, so the descriptor is closed here.
    close();
    throw Unavailable("Another Quorvel server owns this data directory. Stop it before starting another instance.");
  }
}

ServiceLock::~ServiceLock() { close(); }

void ServiceLock::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quorvel::entry

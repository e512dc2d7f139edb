#pragma once
// One process at a time per folder: an exclusive, non-blocking flock on
// "server.lock" in it. A second holder, even in the same process, is refused at once.
#include <filesystem>

namespace quorvel::entry {

class ServiceLock {
 public:
  // Creates the folder, appends one byte "0" to server.lock and takes the lock.
  // Throws Unavailable "Another Quorvel server owns this data directory. Stop it before
  // starting another instance." when it is held; FolderUnavailable when the file cannot be made.
  explicit ServiceLock(const std::filesystem::path& data);
  ~ServiceLock();
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;
  // Releases the lock; a second call does nothing. The lock file stays.
  void close();

 private:
  int fd_ = -1;
};

// Kept beside each child process that the task pipeline and MCP discovery start.
// On Linux it holds nothing and closing it does nothing.
class ProcessOwner {
 public:
  explicit ProcessOwner(int /*pid*/) {}
  void close() {}
};

}  // namespace quorvel::entry

#pragma once
// Runs a write in a child process whose files may not grow past a limit, which stands
// in for a full disk: the write stops part-way with EFBIG.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/errors.h"

namespace quorvel::testing {

enum class FullDisk { refused, succeeded, other_failure, crashed };

// How `write` ended in the child: refused with FolderUnavailable (the truthful answer),
// reported success, failed otherwise, or died.
inline FullDisk on_full_disk(rlim_t limit, const std::function<void()>& write) {
  const pid_t child = ::fork();
  if (child < 0) return FullDisk::crashed;
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit bound{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &bound);
    try {
      write();
    } catch (const FolderUnavailable&) {
      ::_exit(0);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return FullDisk::crashed;
  return WEXITSTATUS(status) == 0   ? FullDisk::refused
         : WEXITSTATUS(status) == 1 ? FullDisk::succeeded
                                    : FullDisk::other_failure;
}

}  // namespace quorvel::testing

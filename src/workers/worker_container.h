#pragma once
// What every container of the worker image shares, whatever it runs (an agent tool,
// protected git, a task's checks): the user it runs as, the ownership of the host
// folders it writes, and the one safe form of a bind mount.
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::workers::worker_container {

namespace fs = std::filesystem;

// The confinement every container of the image shares, as `docker run` options: no
// network, no capabilities, no privilege gain, a read-only root file system, and at
// most `pids` processes, `memory` of memory and `cpus` processors.
std::vector<std::string> confinement(int pids, const std::string& memory, int cpus);

// The container's user: the image's worker 1000:1000 when the service runs as root,
// otherwise the service's own uid:gid, so that it can write what the service owns.
std::string user();

// When the service runs as root, gives `top` and everything below it to the worker's
// user 1000:1000 (links themselves, never what they point to), so that a container
// running as that user can write its read-write mount. Nothing otherwise. Throws
// FolderUnavailable for an entry that cannot be given.
void give_to_worker(const fs::path& top);

// The `--mount` value of a bind mount of `source` (resolved) at `target`. Refuses
// (UserError) a path holding a comma, which would end docker's field early.
std::string mount(const fs::path& source, const std::string& target, bool readonly = false);

}  // namespace quorvel::workers::worker_container

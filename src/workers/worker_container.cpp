/*
 * Builds the docker options for worker containers and prepares host folders for them; `user` and
 * `give_to_worker` must agree on 1000:1000, or a container started by root could not write its
 * mount.
 */
#include "workers/worker_container.h"

#include <unistd.h>

#include "platform/errors.h"
#include "platform/files.h"

namespace quorvel::workers::worker_container {

namespace {

constexpr uid_t WORKER_USER = 1000;

}  // namespace

std::vector<std::string> confinement(int pids, const std::string& memory, int cpus) {
  return {"--network=none",
          "--cap-drop=ALL",
          "--security-opt=no-new-privileges",
          "--read-only",
          "--pids-limit=" + std::to_string(pids),
          "--memory=" + memory,
          "--cpus=" + std::to_string(cpus)};
}

std::string user() {
  if (::geteuid() == 0) return std::to_string(WORKER_USER) + ":" + std::to_string(WORKER_USER);
  return std::to_string(::getuid()) + ":" + std::to_string(::getgid());
}

void give_to_worker(const fs::path& top) {
  if (::geteuid() != 0) return;
  auto give = [](const fs::path& path) {
    if (::lchown(path.c_str(), WORKER_USER, WORKER_USER) != 0)
      throw FolderUnavailable(path.string() + " could not be given to the worker's user.");
  };
  give(top);
  // The link test comes first because `is_directory` follows links and would lead the walk outside
  // `top`.
  if (platform::files::is_link(top) || !fs::is_directory(top)) return;
  // These options do not descend into linked directories.
  for (fs::recursive_directory_iterator it(top, fs::directory_options::none), end; it != end; ++it) give(it->path());
}

std::string mount(const fs::path& source, const std::string& target, bool readonly) {
  auto resolved = platform::files::resolved_text(source);
  // Both forms are checked: /data/in has no comma, but may be a link to /data/a,b.
  if (source.string().find(',') != std::string::npos || resolved.find(',') != std::string::npos)
    throw UserError("Worker mount paths cannot contain commas.");
  return "type=bind,src=" + resolved + ",dst=" + target + (readonly ? ",readonly" : "");
}

}  // namespace quorvel::workers::worker_container

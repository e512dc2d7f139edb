#include "workers/protected_git.h"

namespace quorvel::workers::protected_git {

// Git in throw-away containers comes with its own component: until then git of a
// protected working copy runs on the host as for any other folder.
std::optional<std::string> run(const std::filesystem::path&, const std::vector<std::string>&,
                               const std::optional<std::string>&, const std::string&) {
  return std::nullopt;
}

bool write_excludes(const std::filesystem::path&) { return false; }

}  // namespace quorvel::workers::protected_git

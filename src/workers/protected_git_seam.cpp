#include "workers/protected_git.h"

namespace quorvel::workers::protected_git {

// Protected working copies come with the protected worker containers: until then no
// session runs in a container (its preparation is refused), so no working copy is
// registered and every folder gets host git.
bool registered(const std::filesystem::path&) { return false; }

std::optional<std::string> run(const std::filesystem::path&, const std::vector<std::string>&,
                               const std::optional<std::string>&, const std::string&) {
  return std::nullopt;
}

bool write_excludes(const std::filesystem::path&) { return false; }

}  // namespace quorvel::workers::protected_git

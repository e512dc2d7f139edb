#include "platform/errors.h"
#include "service/tamsoric_source.h"

namespace quorvel::service::tamsoric_source {

// The repository-source walk comes with the runtime extensions; until then the
// opt-in inventory refuses rather than answer with the smaller one.
std::map<std::string, std::string> inventory(const std::filesystem::path&, bool, bool) {
  throw Unavailable("The repository-source inventory is not available in this version.");
}

const std::set<std::string>& SKIP() {
  static const std::set<std::string> names = {".claude", ".codex", ".git", ".next",        ".venv",
                                              "__pycache__", "build", "coverage", "node_modules", "venv"};
  return names;
}

const std::set<std::string>& SUFFIXES() {
  static const std::set<std::string> suffixes = {".cjs", ".css", ".html", ".js",  ".json", ".jsx",
                                                 ".md",  ".mjs", ".py",   ".sql", ".svg",  ".toml",
                                                 ".ts",  ".tsx", ".txt",  ".yaml", ".yml"};
  return suffixes;
}

}  // namespace quorvel::service::tamsoric_source

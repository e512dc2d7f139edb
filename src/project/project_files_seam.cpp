#include "project/project_jobs.h"

// The connected folder's two name sets, until the source inventory brings its own.
namespace quorvel::project {

const std::set<std::string>& SKIP() {
  static const std::set<std::string> names{".claude", ".codex", ".git", ".next", ".venv", "__pycache__",
                                           "build", "dist", "node_modules", "venv"};
  return names;
}

const std::set<std::string>& SUFFIXES() {
  static const std::set<std::string> suffixes{".cjs", ".css", ".html", ".js", ".json", ".jsx", ".md", ".mjs",
                                              ".py", ".svg", ".toml", ".ts", ".tsx", ".txt", ".yaml", ".yml"};
  return suffixes;
}

}  // namespace quorvel::project

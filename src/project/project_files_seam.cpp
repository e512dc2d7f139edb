#include "project/project_jobs.h"

// The connected folder's two name sets, until the source inventory brings its own.
namespace quorvel::project {

const std::set<std::string> SKIP{".claude", ".codex", ".git", ".next", ".venv", "__pycache__",
                                 "build", "dist", "node_modules", "venv"};
const std::set<std::string> SUFFIXES{".cjs", ".css", ".html", ".js", ".json", ".jsx", ".md", ".mjs",
                                     ".py", ".svg", ".toml", ".ts", ".tsx", ".txt", ".yaml", ".yml"};

}  // namespace quorvel::project

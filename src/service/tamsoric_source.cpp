/*
 * Sets the bounds, skipped folders and suffixes of a whole-repository inventory and leaves the
 * walk itself to walk_sources.
 */
#include "service/tamsoric_source.h"

#include "service/project_files.h"

namespace quorvel::service::tamsoric_source {

std::map<std::string, std::string> inventory(const std::filesystem::path& root, bool allow_empty, bool exclude_svg) {
  // Built once, on the first call. The per-file and total bounds work separately: nine files of
  // 1,900,000 bytes each pass the first, but their 17,100,000 bytes exceed the second.
  static const SourceRules rules = {2'000'000, 16'000'000, 1024, SKIP(), SUFFIXES(),
                                    "Select a smaller milestone: source file exceeds 2 MB: ", true,
                                    "Select a smaller milestone: repository source exceeds 1024 files / 16 MB."};
  return walk_sources(root, rules, allow_empty, exclude_svg);
}

const std::set<std::string>& SKIP() {
  static const std::set<std::string> names = {".claude", ".codex", ".git", ".next",        ".venv",
                                              "__pycache__", "build", "coverage", "node_modules", "venv"};
  return names;
}

// Includes .svg; leaving those files out is decided per call through exclude_svg.
const std::set<std::string>& SUFFIXES() {
  static const std::set<std::string> suffixes = {".cjs", ".css", ".html", ".js",  ".json", ".jsx",
                                                 ".md",  ".mjs", ".py",   ".sql", ".svg",  ".toml",
                                                 ".ts",  ".tsx", ".txt",  ".yaml", ".yml"};
  return suffixes;
}

}  // namespace quorvel::service::tamsoric_source

#pragma once
// Real git for setting up test repositories, free of the host's git configuration.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"

namespace quorvel::testing {

// Runs git with `args` in `folder` with a fixed identity and no global or system
// configuration; its standard output. Throws with git's error output when it fails.
inline std::string test_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                            const std::string& input = "") {
  std::vector<std::string> argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c",
                                   "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::Options options;
  options.cwd = folder;
  options.env = platform::process::environment();
  (*options.env)["GIT_CONFIG_GLOBAL"] = "/dev/null";
  (*options.env)["GIT_CONFIG_NOSYSTEM"] = "1";
  options.env->erase("GIT_DIR");
  auto result = platform::process::run(argv, input, std::chrono::seconds(30), options);
  if (result.status != 0) throw std::runtime_error("git failed: " + result.err);
  return result.out;
}

}  // namespace quorvel::testing

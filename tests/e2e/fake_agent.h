#pragma once
// The fake agent tool as the service finds it: `claude` on PATH, reading its script
// from FAKE_AGENT_SCRIPT, and the processes of it that a test must not leave behind.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/json.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

// Links the fake agent into `bin` as `claude`, puts `bin` first on PATH and points the
// fake at `script`.
inline void use_fake_agent(const fs::path& bin, const fs::path& script) {
  fs::create_directories(bin);
  fs::create_symlink(fs::path(QUORVEL_FAKES_DIR) / "fake-agent", bin / "claude");
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  ::setenv("FAKE_AGENT_SCRIPT", script.c_str(), 1);
}

// The fake agent processes running in a working copy of `project`.
inline std::vector<int> fake_agent_pids(const fs::path& project) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    auto exe = fs::read_symlink(entry.path() / "exe", error);
    if (error || exe.filename() != "fake-agent") continue;
    auto cwd = fs::read_symlink(entry.path() / "cwd", error);
    if (!error && cwd.string().starts_with(project.string() + "/")) pids.push_back(std::stoi(entry.path().filename()));
  }
  return pids;
}

// The entries of the fake agent's log whose "step" is `step`. A line without its line
// feed is still being written and is left for the next read.
inline std::vector<Json> fake_agent_log(const fs::path& log, const std::string& step) {
  std::vector<Json> entries;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line) && !in.eof();)
    if (auto entry = platform::parse_json(line); entry["step"] == step) entries.push_back(entry);
  return entries;
}

}  // namespace quorvel::testing

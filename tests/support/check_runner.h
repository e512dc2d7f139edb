#pragma once
// A check command runner for tests: runs the command in the check sandbox the way the
// task pipeline does (no shell, the check copy as working folder, everything ended at the
// time-out), with every time-out cut to a short bound so that hanging checks stay cheap.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "project/framework_checks.h"

namespace quorvel::testing {

inline project::CheckRunner host_runner(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  return [bound](service::Runner&, const std::string&, const std::vector<std::string>& args, const std::filesystem::path& cwd,
                 int timeout) {
    platform::sandbox::Spec spec;
    spec.argv = args;
    spec.copy = cwd;
    spec.timeout = std::min<std::chrono::milliseconds>(bound, std::chrono::seconds(timeout));
    try {
      auto result = platform::sandbox::run(spec);
      return project::CommandResult{result.status, result.out, result.err};
    } catch (const platform::process::Timeout&) {
      throw Unavailable("The office operation timed out.");
    }
  };
}

// Whether process `pid` has ended (a zombie left to a parent that does not reap counts),
// waiting up to two seconds for a killed process to go.
inline bool process_gone(int pid) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string skip, state;
    stat >> skip >> skip >> state;
    if (state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A text that no other process of the machine carries among its arguments, and a valid
// `sleep` duration: handed to a process that a check starts, it finds that process from
// outside the sandbox, whose process ids mean nothing here.
inline std::string process_marker() {
  return "300." + std::to_string(100000 + std::random_device{}() % 900000);
}

// The processes one of whose arguments is `marker` (a zombie has none and never counts).
inline std::vector<int> processes_with(const std::string& marker) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string argument;
    while (std::getline(in, argument, '\0'))
      if (argument == marker) found.push_back(std::stoi(name));
  }
  return found;
}

// Whether every process carrying `marker` has ended, waiting up to two seconds for killed ones to go.
inline bool marked_gone(const std::string& marker) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (processes_with(marker).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace quorvel::testing

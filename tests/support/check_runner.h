#pragma once
// A check command runner for tests: runs the command on this machine the way the task
// pipeline does (no shell, the check environment, its own process group killed at the
// time-out), with every time-out cut to a short bound so that hanging checks stay cheap.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/process.h"
#include "project/framework_checks.h"

namespace quorvel::testing {

inline project::CheckRunner host_runner(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  return [bound](service::Runner&, const std::string&, const std::vector<std::string>& args, const std::filesystem::path& cwd,
                 int timeout) {
    platform::process::Options options;
    options.cwd = cwd;
    options.env = project::check_environment();
    try {
      auto result = platform::process::run(args, "", std::min<std::chrono::milliseconds>(bound, std::chrono::seconds(timeout)), options);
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

}  // namespace quorvel::testing

#pragma once
// The check sandbox: the one way code an agent wrote runs on the host. Each command runs
// under bubblewrap in new user, PID, network, IPC, UTS and mount namespaces, with no
// capabilities and no further user namespaces. It sees the system folders and a few
// files of /etc read-only, its own /proc and /dev, a private /tmp and home, the folders
// of the runtime it was started with (read-only) and the check copy, the only writable
// place. No data folder, project folder, home folder or key of the service is there.
// The environment is built from an allow-list. The command, and everything it started,
// ends with it, with its time-out, or with the service, `setsid` or not.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace quorvel::platform::sandbox {

// Debian's bubblewrap.
inline const std::filesystem::path BUBBLEWRAP = "/usr/bin/bwrap";

// How a check is found again after the service was killed: the launcher's process group
// and the sandbox's first process (its PID namespace ends with it), each with the start
// time that tells it from a later process with the same id. Ids are -1 until known.
struct Trace {
  int group = -1;
  std::uint64_t group_started = 0;
  int init = -1;
  std::uint64_t init_started = 0;
};

// What a watcher sees of a running check: where it runs and the output kept so far.
struct Running {
  const Trace& trace;
  const std::string& out;
  const std::string& err;
};

struct Spec {
  std::vector<std::string> argv;             // a program with a '/' is taken as named, else looked up inside
  std::optional<std::filesystem::path> copy;  // the check copy: writable at its own path, the working folder
  std::string input;                         // standard input, closed after it
  std::chrono::milliseconds timeout{90000};
  std::size_t output_limit = 20971520;       // both output streams together
  bool clip = false;                         // past the limit: the kept output returned (Result::clipped), not thrown
  // Called as soon as the check runs, then about every 200 ms; what it throws ends the check.
  std::function<void(const Running&)> watch;
  std::filesystem::path launcher = BUBBLEWRAP;  // tests name a stand-in
};

// Runs `spec.argv` in the sandbox and returns its exit status (128 + the signal number
// when a signal ended it) and its output. Throws Unavailable with one sentence, and
// starts nothing unconfined, when the launcher is missing or cannot make the sandbox;
// process::Timeout at the time-out and process::OutputLimit past the output limit (the
// whole sandbox is ended first); and what the watcher throws.
process::Result run(const Spec& spec);

// The environment of a check: PATH (the system's folders, after the folder of a program
// named by path outside them), HOME and TMPDIR in the sandbox, and the service's
// LANG, LANGUAGE, LC_* and TZ. Nothing else of the service's environment.
std::map<std::string, std::string> environment(const std::vector<std::string>& argv);

// Ends (SIGKILL) what of `trace` still runs, each part only while it is still the process
// that was recorded. For the start-up after a killed service.
void end(const Trace& trace);

}  // namespace quorvel::platform::sandbox

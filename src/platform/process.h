#pragma once
// Child processes through argument vectors only, never a shell. Each child runs
// in its own process group so that a time-out ends the child and everything it started.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace quorvel::platform::process {

// What a watcher of run() sees of the running child: its process id, which is also its
// process group's, and the output kept so far.
struct Progress {
  int pid;
  const std::string& out;
  const std::string& err;
};

struct Options {
  std::optional<std::filesystem::path> cwd;                 // none: the service's own
  std::optional<std::map<std::string, std::string>> env;    // none: inherit the service's environment
  std::size_t output_cap = 16 * 1024 * 1024;                // bytes kept of stdout and of stderr each
  // Both streams together, in place of output_cap: once more than this arrives, exactly
  // this many bytes are kept, the child's whole group is killed and run() throws OutputLimit.
  std::optional<std::size_t> output_limit;
  // With output_limit: the killed child's kept output is returned with `clipped` set
  // instead of OutputLimit thrown, for readers that want the start of a long output.
  bool clip = false;
  // Called by run() as soon as the child runs, then about every 200 ms until its output
  // ends. What it throws ends run() after the child's whole group was killed.
  std::function<void(const Progress&)> watch;
  // Handed to the child as its descriptor 3; the caller keeps and closes its own copy.
  int descriptor_3 = -1;
};

struct Result {
  int status = -1;        // exit status, or 128 + signal number
  std::string out;        // captured standard output (up to the cap)
  std::string err;        // captured standard error (up to the cap)
  bool clipped = false;   // Options::clip: the output passed its limit and the child was killed
};

// The child ran past its time-out; its whole process group was killed (SIGKILL).
struct Timeout : Unavailable {
  using Unavailable::Unavailable;
};

// The child wrote more than Options::output_limit; its whole process group was killed.
struct OutputLimit : Unavailable {
  using Unavailable::Unavailable;
};

// Runs `argv` with `input` on its standard input (then closed), waits at most `timeout`.
// Throws Unavailable when the program cannot be started, Timeout at the time-out,
// OutputLimit past the output limit (unless `clip`), and what the watcher throws.
Result run(const std::vector<std::string>& argv, std::string_view input,
           std::chrono::milliseconds timeout, const Options& options = {});

// The process's own environment as a map (the first entry of a repeated name wins),
// the base on which a child's environment changes are laid.
std::map<std::string, std::string> environment();

// Finds an executable on the search path (the service's, or `search_path`, folders
// separated by ':'); none when absent.
std::optional<std::filesystem::path> which(const std::string& name);
std::optional<std::filesystem::path> which(const std::string& name, std::string_view search_path);

// The absolute path, links resolved, of the running program's file; still its path after
// the file was replaced on disk (an upgrade in place). Unavailable when it cannot be read.
std::filesystem::path own_executable();

// A long-lived helper with a line pipe on standard input and, unless it goes to a
// file, on standard output. Standard error goes to a file (appended) or is inherited.
// The child's exit is seen without reaping it, so that its process group id stays
// reserved until kill_group or the destructor reaps it.
class Child {
 public:
  struct Spec {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> stderr_file;  // appended; none: inherit
    Options options;
    std::optional<std::filesystem::path> stdout_file = std::nullopt;  // appended; none: a pipe for read_line
  };
  explicit Child(const Spec& spec);  // throws Unavailable when it cannot start
  ~Child();                          // kills the group if still running, reaps
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes all of `data` to the child's standard input. Throws Unavailable on a broken pipe.
  void write(std::string_view data);
  // Reads one line (with its line end) from standard output; none at end of output.
  // A line longer than `limit` bytes comes back as its first `limit` bytes, the rest
  // staying for the next read.
  std::optional<std::string> read_line(std::size_t limit = std::string::npos);
  // True when standard output holds more than read_line has taken yet: a whole line is
  // buffered, or the pipe can be read without waiting (its end included).
  bool output_waiting();
  void close_input();
  void close_output();
  // True while the exit status is not known yet.
  bool running();
  // Waits up to `timeout` for the exit; true when it has exited.
  bool wait_for(std::chrono::milliseconds timeout);
  void signal(int signal_number);  // to the child's process group
  // Kills (SIGKILL) every process left in the child's group, the child itself when it
  // still runs, and reaps the child. Safe to call again.
  void kill_group();
  std::optional<int> exit_status();  // exit code, or 128 + signal number
  // The signal that ended the child; none while it runs or when it exited by itself.
  std::optional<int> exit_signal();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int pidfd_ = -1;  // readable once the child has exited; -1 where the kernel has none
  std::string name_;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
  int signal_ = 0;
  bool reaped_ = false;
  std::mutex mutex_;  // guards pid reaping
};

}  // namespace quorvel::platform::process

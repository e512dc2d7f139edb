/*
 * Starts programs, each as the leader of a process group of its own, and ends the whole group when
 * it must stop one. `spawn` does the fork and returns only once the program runs or has failed to
 * start, so callers get start errors as exceptions. `run` feeds input and gathers output in one
 * poll loop under a deadline; `launch` lets go of the program; `Child` keeps one open for a
 * conversation. A pid names its group only until the leader is reaped, so the code marks each reap
 * and sends no signal after it.
 */
#include "platform/process.h"
#include "platform/detached.h"

#include <algorithm>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

extern char** environ;

namespace quorvel::platform::process {
namespace {

using Clock = std::chrono::steady_clock;

std::string system_error(int error) { return std::strerror(error); }

// Closes its descriptor on every path out of a scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

// Close-on-exec is set by the same call that makes the pipe, so a program started by another
// thread in between can't inherit an end and hold it open.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Unavailable("A pipe for a child program could not be made: " + system_error(errno) + ".");
  return {Fd(fds[0]), Fd(fds[1])};
}

std::string program_name(const std::vector<std::string>& argv) {
  return std::filesystem::path(argv.at(0)).filename().string();
}

bool executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A name with a slash is taken as a path and not searched. An empty entry means the current
// folder, and the <= in the loop lets a trailing colon count: "/bin:" tries /bin, then ".".
std::optional<std::filesystem::path> search(const std::string& name, std::string_view search_path) {
  if (name.find('/') != std::string::npos) {
    return executable_file(name) ? std::optional<std::filesystem::path>(name) : std::nullopt;
  }
  for (std::size_t start = 0; start <= search_path.size();) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string_view folder = search_path.substr(start, end - start);
    const std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
    if (executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

constexpr std::string_view default_search_path = "/bin:/usr/bin";

std::string search_path_of(const Options& options) {
  if (options.env) {
    const auto found = options.env->find("PATH");
    return found != options.env->end() ? found->second : std::string(default_search_path);
  }
  const char* path = std::getenv("PATH");
  return path ? path : std::string(default_search_path);
}

Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  const auto now = Clock::now();
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

// Rounded up, so 0.3 ms left gives 1, and 0 means the deadline has passed. A wait longer than
// poll's int can hold is cut to INT_MAX; the callers loop and wait again.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Follows the shells: an exit code as it is, signal n as 128 + n, so SIGKILL gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Writes once with SIGPIPE held back, so that a reader that went away shows up as
// EPIPE instead of ending the service; a SIGPIPE raised by this write is consumed.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, previous, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigpending(&pending);
  // A SIGPIPE that was pending before this write is not ours to consume, so it is left in place.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t written = ::write(fd, data, size);
  const int error = errno;
  if (written < 0 && error == EPIPE && !already_pending) {
    const timespec no_wait{};
    sigtimedwait(&pipe_only, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return written;
}

// What the child reports through the start pipe when it cannot run the program.
struct StartFailure {
  int stage;  // 0: changing folder, 1: executing
  int error;
};

struct Spawned {
  pid_t pid;
  Fd pidfd;
};

// Everything the child needs is prepared before fork(): after it, in a threaded
// service, the child may only make async-signal-safe calls.
Spawned spawn(const std::vector<std::string>& argv, const Options& options, int child_in, int child_out, int child_err) {
  if (argv.empty() || argv[0].empty()) throw Unavailable("No program was named to run.");
  const std::string name = program_name(argv);
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    const auto found = search(program, search_path_of(options));
    if (!found) throw Unavailable("The program " + name + " could not be started: it was not found on the search path.");
    program = found->string();
  }
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  std::vector<std::string> variables;
  std::vector<char*> environment;
  if (options.env) {
    for (const auto& [key, value] : *options.env) variables.push_back(key + "=" + value);
    // Pointers are taken only after all strings are built, since a growing vector moves its
    // strings and could leave earlier pointers dangling.
    for (std::string& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
  }
  char** envp = options.env ? environment.data() : environ;
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();
  Pipe report = make_pipe();

  const pid_t pid = ::fork();
  if (pid < 0) throw Unavailable("The program " + name + " could not be started: " + system_error(errno) + ".");
  if (pid == 0) {
    ::setpgid(0, 0);
    // A blocked signal stays blocked and an ignored one stays ignored across exec, so both are
    // reset; the program would otherwise start with the service's settings. sigaction refuses
    // SIGKILL and SIGSTOP, whose action can't change anyway.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) ::sigaction(signal_number, &default_action, nullptr);
    // Lift every descriptor we use above 3 first, so that the dup2 calls below cannot clobber one another.
    const int report_fd = ::fcntl(report.write.get(), F_DUPFD_CLOEXEC, 4);
    const int in = ::fcntl(child_in, F_DUPFD_CLOEXEC, 4);
    const int out = ::fcntl(child_out, F_DUPFD_CLOEXEC, 4);
    const int err = child_err >= 0 ? ::fcntl(child_err, F_DUPFD_CLOEXEC, 4) : -1;
    const int third = options.descriptor_3 >= 0 ? ::fcntl(options.descriptor_3, F_DUPFD_CLOEXEC, 4) : -1;
    StartFailure failure{0, 0};
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      failure = {0, errno};
    } else {
      ::dup2(in, 0);
      ::dup2(out, 1);
      if (err >= 0) ::dup2(err, 2);
      // No inherited descriptor (listening sockets, databases) may outlive the exec.
      if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3, last = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < last; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      if (third >= 0) ::dup2(third, 3);  // the copy at 3 stays open across the exec
      ::execve(program.c_str(), arguments.data(), envp);
      failure = {1, errno};
    }
    [[maybe_unused]] const ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
    ::_exit(127);
  }

  // If the parent kept this end open too, the read below would never see the end of the pipe.
  report.write.reset();
  StartFailure failure{};
  ssize_t got;
  do {
    got = ::read(report.read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string where = failure.stage == 0 ? " in " + cwd : "";
    throw Unavailable("The program " + name + " could not be started" + where + ": " + system_error(failure.error) + ".");
  }
  return {pid, Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))};
}

// Waits until `exited` says so or the deadline passes; the pidfd (when the kernel
// gives one) wakes the wait at the exit, else the wait looks again every 10 ms.
bool wait_until(int pidfd, Clock::time_point deadline, const std::function<bool()>& exited) {
  for (;;) {
    if (exited()) return true;
    const int left = milliseconds_until(deadline);
    if (left == 0) return false;
    if (pidfd >= 0) {
      pollfd entry{pidfd, POLLIN, 0};
      ::poll(&entry, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
    }
  }
}

// The negative pid addresses the group, so helpers the program started in it end as well.
void kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Kills the whole process group and reaps the leader; used on every early way out of run().
class Reaper {
 public:
  explicit Reaper(pid_t pid) : pid_(pid) {}
  ~Reaper() {
    if (pid_ > 0) kill_and_reap();
  }
  // pid_ is cleared before the kill, so the destructor can't later signal a number that may belong
  // to another process.
  void kill_and_reap() { kill_group_and_reap(std::exchange(pid_, -1)); }
  // None while the program runs. It must not be called again after it gave a status: pid_ is then
  // -1, which waitpid reads as any child, and another program's status could be taken.
  std::optional<int> try_reap() {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    return decode_status(status);
  }

 private:
  pid_t pid_;
};

std::string seconds_text(std::chrono::milliseconds timeout) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(timeout.count()) / 1000.0).ptr;
  const std::string number(buffer, end);
  return number + (number == "1" ? " second" : " seconds");
}

// The counting reader of a child's two output streams: each stream keeps up to its own
// cap, or, with a limit, both together keep at most the limit and any byte past it is
// counted as an overflow.
class Capture {
 public:
  explicit Capture(const Options& options) : cap_(options.output_cap), limit_(options.output_limit) {}

  // Reads what is there into `kept`; false at end of output.
  bool drain(int fd, std::string& kept) {
    char chunk[65536];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) return errno == EINTR || errno == EAGAIN;
    if (got == 0) return false;
    // With a limit of 100 and 90 bytes kept, a read of 30 keeps 10 and sets the overflow; reaching
    // 100 exactly does not. Under the cap alone, surplus is read and dropped, so a full pipe
    // doesn't stall the child.
    const std::size_t room = limit_ ? *limit_ - total_ : cap_ - std::min(cap_, kept.size());
    const std::size_t taken = std::min<std::size_t>(got, room);
    kept.append(chunk, taken);
    total_ += taken;
    overflow_ = overflow_ || (limit_ && static_cast<std::size_t>(got) > room);
    return true;
  }
  bool overflow() const { return overflow_; }

 private:
  std::size_t cap_;
  std::optional<std::size_t> limit_;
  std::size_t total_ = 0;
  bool overflow_ = false;
};

constexpr auto watch_interval = std::chrono::milliseconds(200);

}  // namespace

// Works in two phases: serve the pipes until all three are closed, then wait for the exit. A throw
// on the way unwinds through `reaper`, which kills the group; after a normal exit the group gets
// no signal.
Result run(const std::vector<std::string>& argv, std::string_view input, std::chrono::milliseconds timeout,
           const Options& options) {
  const auto deadline = deadline_after(timeout);
  Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
  Spawned child = spawn(argv, options, in.read.get(), out.write.get(), err.write.get());
  Reaper reaper(child.pid);
  // With our copies of the child's ends open, its output would never end, and writes to a child
  // that stopped reading would never fail.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
  // Closed at once, so a program that reads its input sees the end instead of waiting. The
  // non-blocking mode above keeps a large input from stalling the loop while the child waits for
  // its output to be read.
  if (input.empty()) in.write.reset();

  Result result;
  Capture capture(options);
  auto next_watch = Clock::now();
  const auto watch = [&] {
    if (!options.watch || Clock::now() < next_watch) return;
    options.watch(Progress{child.pid, result.out, result.err});
    next_watch = Clock::now() + watch_interval;
  };
  std::size_t sent = 0;
  bool timed_out = false;
  while (in.write || out.read || err.read) {
    watch();
    pollfd entries[3];
    Fd* owners[3];
    nfds_t count = 0;
    const auto watch = [&](Fd& fd, short events) {
      if (!fd) return;
      entries[count] = {fd.get(), events, 0};
      owners[count++] = &fd;
    };
    watch(in.write, POLLOUT);
    watch(out.read, POLLIN);
    watch(err.read, POLLIN);
    const int left = milliseconds_until(deadline);
    if (left == 0) {
      timed_out = true;
      break;
    }
    const int wait = options.watch ? std::min(left, milliseconds_until(next_watch)) : left;
    if (::poll(entries, count, wait) < 0 && errno != EINTR) {
      throw Unavailable("Waiting for " + program_name(argv) + " failed: " + system_error(errno) + ".");
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (entries[i].revents == 0) continue;
      Fd& fd = *owners[i];
      if (&fd == &in.write) {
        const ssize_t written = write_without_sigpipe(fd.get(), input.data() + sent, input.size() - sent);
        if (written > 0) sent += written;
        // A child that stops reading early is no failure of ours: its status tells.
        if (sent == input.size() || (written < 0 && errno != EAGAIN && errno != EINTR)) fd.reset();
      } else if (!capture.drain(fd.get(), &fd == &out.read ? result.out : result.err)) {
        fd.reset();
      }
    }
    if (capture.overflow() && options.clip) {
      reaper.kill_and_reap();
      result.status = 128 + SIGKILL;
      result.clipped = true;
      return result;
    }
    if (capture.overflow()) {
      throw OutputLimit("The program " + program_name(argv) + " wrote more than " +
                        std::to_string(*options.output_limit) + " bytes of output and was stopped.");
    }
  }

  // Output still open at the deadline counts as running, even when the leader has
  // exited: whatever holds the pipes belongs to the same group and is ended with it.
  std::optional<int> status;
  const auto exited = [&] { return status || (status = reaper.try_reap()); };
  // A program may close its output and go on running, so the exit is awaited separately, in short
  // waits when progress calls are due.
  while (!timed_out && !exited() && Clock::now() < deadline) {
    watch();
    wait_until(child.pidfd.get(), options.watch ? std::min(deadline, next_watch) : deadline, exited);
  }
  // No status means the time ran out in either phase. The leader may have ended already, but while
  // unreaped it still holds the group id, so the kill reaches the right processes.
  if (!status) {
    reaper.kill_and_reap();
    throw Timeout("The program " + program_name(argv) + " did not finish within " + seconds_text(timeout) +
                  " and was stopped.");
  }
  result.status = *status;
  return result;
}

void launch(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  Fd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device) throw Unavailable("The null device could not be opened: " + system_error(errno) + ".");
  Options options;
  options.cwd = cwd;
  // A failed start still throws here. The pidfd closes with the temporary, since the thread waits
  // by pid.
  const pid_t pid = spawn(argv, options, null_device.get(), null_device.get(), null_device.get()).pid;
  // Nobody waits for the program; this thread only reaps it once it ends.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Splits at the first "=", so "A=b=c" gives A with "b=c". Entries without one are skipped, and of
// two with the same name the first stays.
std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> result;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals != std::string_view::npos) result.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return result;
}

std::optional<std::filesystem::path> which(const std::string& name) {
  const char* path = std::getenv("PATH");
  return which(name, path ? path : default_search_path);
}

std::optional<std::filesystem::path> which(const std::string& name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  return search(name, search_path);
}

std::filesystem::path own_executable() {
  std::error_code error;
  std::string link = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) throw Unavailable("The running program's path could not be read: " + error.message() + ".");
  // A replaced or removed file is named with this mark; its folder is still the installation's.
  constexpr std::string_view replaced = " (deleted)";
  if (link.ends_with(replaced)) link.resize(link.size() - replaced.size());
  const std::filesystem::path path = link;
  // Only the folder is resolved, since the file itself may be gone or replaced; its name stays as
  // the kernel gave it, less the mark.
  return std::filesystem::weakly_canonical(path.parent_path()) / path.filename();
}

// ---- Child ----

namespace {

// Appending puts each write at the current end, so programs sharing a log don't overwrite one
// another. The mode applies only to a new file; an existing one keeps its own.
Fd open_append(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!file) throw Unavailable("The log file " + path.string() + " could not be opened: " + system_error(errno) + ".");
  return file;
}

}  // namespace

// The log files are opened first, so a failure there starts no program. With `stdout_file` no
// output pipe is made and out_ stays -1, which read_line treats as the end.
Child::Child(const Spec& spec) {
  Fd error_file, output_file;
  if (spec.stderr_file) error_file = open_append(*spec.stderr_file);
  if (spec.stdout_file) output_file = open_append(*spec.stdout_file);
  Pipe in = make_pipe();
  Pipe out;
  if (!output_file) out = make_pipe();
  Spawned child = spawn(spec.argv, spec.options, in.read.get(), output_file ? output_file.get() : out.write.get(),
                        error_file.get());
  pid_ = child.pid;
  pidfd_ = child.pidfd.release();
  name_ = program_name(spec.argv);
  in_ = in.write.release();
  out_ = out.read.release();
}

Child::~Child() {
  close_input();
  close_output();
  {
    std::lock_guard lock(mutex_);
    // Two checks are needed because running() can note an exit without reaping: then no signal is
    // sent, but the leader still has to be reaped here.
    if (!status_) ::kill(-pid_, SIGKILL);
    if (!reaped_) {
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

// Blocks while the pipe is full; either all of `data` is written or it throws, perhaps after a
// part was taken.
void Child::write(std::string_view data) {
  if (in_ < 0) throw Unavailable("The input of " + name_ + " is already closed.");
  while (!data.empty()) {
    const ssize_t written = write_without_sigpipe(in_, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw Unavailable("The program " + name_ + " no longer reads its input: " + system_error(errno) + ".");
    data.remove_prefix(written);
  }
}

// Returns a line with its newline, at most `limit` bytes at a time: with a limit of 4, "abcdef\n"
// comes as "abcd" and then "ef\n". At the end an unfinished last line is returned, then none.
std::optional<std::string> Child::read_line(std::size_t limit) {
  for (std::size_t scanned = 0;;) {
    const std::size_t end = buffer_.find('\n', scanned);
    scanned = buffer_.size();
    if (end != std::string::npos || buffer_.size() >= limit) {
      const std::size_t length = std::min(end == std::string::npos ? buffer_.size() : end + 1, limit);
      std::string line = buffer_.substr(0, length);
      buffer_.erase(0, length);
      return line;
    }
    char chunk[4096];
    const ssize_t got = out_ >= 0 ? ::read(out_, chunk, sizeof chunk) : 0;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (buffer_.empty()) return std::nullopt;
      return std::exchange(buffer_, std::string());
    }
    buffer_.append(chunk, got);
  }
}

// Tells whether there is something to read, not that a whole line is there. The end of output
// counts too, since poll reports the hang-up.
bool Child::output_waiting() {
  if (buffer_.find('\n') != std::string::npos) return true;
  if (out_ < 0) return !buffer_.empty();
  pollfd entry{out_, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

void Child::close_input() {
  if (in_ >= 0) ::close(std::exchange(in_, -1));
}

void Child::close_output() {
  if (out_ >= 0) ::close(std::exchange(out_, -1));
}

bool Child::running() {
  std::lock_guard lock(mutex_);
  if (status_) return false;
  // WNOWAIT leaves the exited child unreaped: its pid, and so its group id, cannot be
  // taken by a new process until kill_group or the destructor reaps it.
  siginfo_t info{};
  if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == ECHILD) {  // reaped elsewhere: the status is lost
      status_ = -1;
      reaped_ = true;
    }
    return !status_;
  }
  // With WNOHANG, waitid succeeds even when nothing has ended, and si_pid is then 0.
  if (info.si_pid != pid_) return true;
  if (info.si_code == CLD_EXITED) {
    status_ = info.si_status;
  } else {
    signal_ = info.si_status;
    status_ = 128 + signal_;
  }
  return false;
}

// The lock is taken for each check, not during the wait, so other threads can signal the program
// meanwhile.
bool Child::wait_for(std::chrono::milliseconds timeout) {
  return wait_until(pidfd_, deadline_after(timeout), [&] { return !running(); });
}

void Child::signal(int signal_number) {
  // The lock spans the check and the kill, so no other thread can reap the leader in between and
  // free its id.
  std::lock_guard lock(mutex_);
  if (!status_) ::kill(-pid_, signal_number);
}

// Works after the leader's exit as well: until the reap its id still names the group, so helpers
// that outlived it are ended. After the reap it does nothing.
void Child::kill_group() {
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  int status;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (status_) return;
  status_ = got == pid_ ? decode_status(status) : -1;
  if (got == pid_ && WIFSIGNALED(status)) signal_ = WTERMSIG(status);
}

std::optional<int> Child::exit_status() {
  // Brings status_ up to date; running() takes the lock itself, so it is called before the lock is
  // taken here.
  running();
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<int> Child::exit_signal() {
  running();
  std::lock_guard lock(mutex_);
  // 0 stands for no signal: the program still runs, exited by itself, or its status was lost.
  if (!signal_) return std::nullopt;
  return signal_;
}

}  // namespace quorvel::platform::process

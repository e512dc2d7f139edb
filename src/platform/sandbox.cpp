#include "platform/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/errors.h"
#include "platform/json.h"

namespace quorvel::platform::sandbox {
namespace {

namespace fs = std::filesystem;

// Bound read-only, or kept as the links they are where the system merged them into /usr.
constexpr const char* SYSTEM_FOLDERS[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// What programs of /etc need to load libraries, name users, tell the time and trust
// certificates. Nothing else of /etc: no private keys, no shadow file, no service files.
constexpr const char* SYSTEM_FILES[] = {"/etc/ld.so.cache",   "/etc/ld.so.conf",  "/etc/ld.so.conf.d", "/etc/alternatives",
                                        "/etc/localtime",     "/etc/timezone",    "/etc/passwd",       "/etc/group",
                                        "/etc/nsswitch.conf", "/etc/hosts",       "/etc/ssl/certs",    "/etc/ssl/openssl.cnf"};

constexpr const char* HOME = "/home/check";
constexpr const char* SEARCH_PATH = "/usr/local/bin:/usr/bin:/bin";
constexpr const char* PRIVATE_BYTES = "268435456";  // each of the in-memory /tmp and /home

// True when `path` is `folder` or lies below it; both absolute and lexically normal.
bool within(const fs::path& path, const fs::path& folder) {
  auto part = path.begin();
  for (const auto& step : folder) {
    if (step.empty()) continue;  // the empty last step of a folder written with a final '/'
    if (part == path.end() || *part != step) return false;
    ++part;
  }
  return true;
}

bool system_path(const fs::path& path) {
  for (const char* folder : SYSTEM_FOLDERS)
    if (within(path, folder)) return true;
  return false;
}

bool named_by_path(const std::vector<std::string>& argv) {
  return !argv.empty() && argv[0].find('/') != std::string::npos;
}

// A folder whose read-only view would show what a check must not see: the root, the
// service's home or anything above it, or the data folder around the check copy.
bool exposes(const fs::path& folder, const std::optional<fs::path>& copy) {
  const char* home = std::getenv("HOME");
  return folder == folder.root_path() || (home && *home == '/' && within(fs::path(home).lexically_normal(), folder)) ||
         (copy && within(copy->lexically_normal(), folder));
}

// The runtime of a program named by path outside the system folders (a Node.js or Python
// installation of its own): for the program as named and for the file it resolves to,
// the installation around its `bin` folder, else its own folder, bound read-only. A folder
// that would expose more falls back to the program's own folder, or to nothing.
std::vector<fs::path> runtime_folders(const std::vector<std::string>& argv, const std::optional<fs::path>& copy) {
  std::vector<fs::path> folders;
  if (!named_by_path(argv)) return folders;
  std::error_code error;
  const fs::path named = fs::absolute(argv[0], error).lexically_normal();
  for (const fs::path& file : {named, fs::canonical(named, error)}) {
    if (file.empty() || system_path(file)) continue;
    fs::path folder = file.parent_path();
    if (folder.filename() == "bin" && !exposes(folder.parent_path(), copy)) folder = folder.parent_path();
    if (!exposes(folder, copy) && std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  return folders;
}

// The check copy usually lies in the data folder, which may itself lie in /tmp or /home,
// both private in-memory folders in the sandbox. There the copy's first folder below them
// becomes a read-only one of its own, so that a write beside the copy fails as it does
// everywhere else instead of landing in memory.
std::optional<fs::path> private_ancestor(const std::optional<fs::path>& copy) {
  if (!copy) return std::nullopt;
  const fs::path path = copy->lexically_normal();
  for (const fs::path folder : {"/tmp", "/home"}) {
    if (!within(path, folder)) continue;
    const fs::path first = folder / *std::next(path.begin(), 2);
    if (first != path && first != HOME) return first;
  }
  return std::nullopt;
}

std::vector<std::string> command_line(const Spec& spec) {
  std::vector<std::string> args = {spec.launcher.string(), "--unshare-user", "--unshare-ipc", "--unshare-pid",
                                   "--unshare-net",        "--unshare-uts",  "--unshare-cgroup-try",
                                   "--disable-userns",     "--die-with-parent", "--new-session", "--cap-drop", "ALL"};
  const auto add = [&](std::initializer_list<std::string> more) { args.insert(args.end(), more); };
  for (const char* folder : SYSTEM_FOLDERS) {
    std::error_code error;
    const auto status = fs::symlink_status(folder, error);
    if (fs::is_symlink(status))
      add({"--symlink", fs::read_symlink(folder, error).string(), folder});
    else if (fs::is_directory(status))
      add({"--ro-bind", folder, folder});
  }
  for (const char* file : SYSTEM_FILES) add({"--ro-bind-try", file, file});
  add({"--proc", "/proc", "--dev", "/dev", "--size", PRIVATE_BYTES, "--tmpfs", "/tmp", "--size", PRIVATE_BYTES, "--tmpfs",
       "/home", "--dir", HOME});
  const auto ancestor = private_ancestor(spec.copy);
  if (ancestor) add({"--tmpfs", ancestor->string()});
  for (const auto& folder : runtime_folders(spec.argv, spec.copy)) add({"--ro-bind", folder.string(), folder.string()});
  // Bound last, so that it stays writable whatever lies around it.
  if (spec.copy) add({"--bind", spec.copy->string(), spec.copy->string()});
  if (ancestor) add({"--remount-ro", ancestor->string()});
  add({"--remount-ro", "/", "--chdir", spec.copy ? spec.copy->string() : HOME, "--info-fd", "3", "--"});
  args.insert(args.end(), spec.argv.begin(), spec.argv.end());
  return args;
}

// The start time of process `pid` in clock ticks since boot; none when it is gone.
std::optional<std::uint64_t> started(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int number = 3; number <= 22 && fields >> field; ++number)  // the fields after the name start at 3
    if (number == 22) return std::stoull(field);
  return std::nullopt;
}

// What the launcher reports once the sandbox stands: the host id of its first process.
// It writes nothing when it could not make the sandbox.
class Report {
 public:
  Report() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw Unavailable("A pipe for the check sandbox could not be made.");
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Report() {
    close_writer();
    ::close(read_);
  }
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  int writer() const { return write_; }
  // The launcher has its own copy once it runs; without ours, its end is the report's end.
  void close_writer() {
    if (write_ >= 0) ::close(std::exchange(write_, -1));
  }
  // The sandbox's first process once the whole report arrived; none before, or without one.
  std::optional<int> init() {
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(read_, chunk, sizeof chunk)) > 0) text_.append(chunk, got);
    if (got < 0 || text_.empty()) return std::nullopt;
    try {
      const Json report = parse_json_text(text_);
      if (report.contains("child-pid") && report["child-pid"].is_number_integer()) return report["child-pid"].get<int>();
    } catch (const Failure&) {
    }
    return std::nullopt;
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::string text_;
};

std::string refusal(const process::Result& result) {
  std::string reason = result.err.substr(0, result.err.find('\n'));
  if (reason.starts_with("bwrap: ")) reason.erase(0, 7);
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
  if (reason.size() > 200) reason.resize(200);
  if (reason.empty()) reason = "it ended with status " + std::to_string(result.status);
  return "Checks of agent-written code cannot run because bubblewrap could not make its sandbox (" + reason +
         "); Quorvel never runs them unconfined.";
}

// The same refusal as the program's own start gives, looked up where the sandbox looks.
void require_program(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) throw Unavailable("No program was named to run.");
  if (named_by_path(argv) || process::which(argv[0], SEARCH_PATH)) return;
  throw Unavailable("The program " + argv[0] + " could not be started: it was not found on the search path.");
}

}  // namespace

std::map<std::string, std::string> environment(const std::vector<std::string>& argv) {
  std::string search_path = SEARCH_PATH;
  if (named_by_path(argv)) {
    const auto folder = fs::path(argv[0]).parent_path();
    if (!system_path(fs::absolute(folder).lexically_normal())) search_path = folder.string() + ":" + search_path;
  }
  std::map<std::string, std::string> variables = {{"PATH", search_path}, {"HOME", HOME}, {"TMPDIR", "/tmp"}};
  for (const auto& [name, value] : process::environment())
    if (name == "LANG" || name == "LANGUAGE" || name == "TZ" || name.starts_with("LC_")) variables[name] = value;
  return variables;
}

process::Result run(const Spec& spec) {
  require_program(spec.argv);
  if (::access(spec.launcher.c_str(), X_OK) != 0)
    throw Unavailable("Checks of agent-written code need bubblewrap (" + spec.launcher.string() +
                      "), which is not installed; Quorvel never runs them unconfined.");
  Report report;
  Trace trace;
  process::Options options;
  options.env = environment(spec.argv);
  options.output_limit = spec.output_limit;
  options.clip = spec.clip;
  options.descriptor_3 = report.writer();
  options.watch = [&](const process::Progress& progress) {
    if (trace.group < 0) {
      report.close_writer();
      trace.group = progress.pid;
      trace.group_started = started(progress.pid).value_or(0);
    }
    if (trace.init < 0) {
      if (const auto init = report.init()) {
        trace.init = *init;
        trace.init_started = started(*init).value_or(0);
      }
    }
    if (spec.watch) spec.watch(Running{trace, progress.out, progress.err});
  };
  const auto result = process::run(command_line(spec), spec.input, spec.timeout, options);
  report.close_writer();
  if (trace.init < 0 && !report.init()) throw Unavailable(refusal(result));
  return result;
}

void end(const Trace& trace) {
  if (trace.init > 0 && started(trace.init) == trace.init_started) ::kill(trace.init, SIGKILL);
  if (trace.group > 0 && started(trace.group) == trace.group_started) ::kill(-trace.group, SIGKILL);
}

}  // namespace quorvel::platform::sandbox

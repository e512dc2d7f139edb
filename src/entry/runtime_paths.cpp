/*
 * Works out file locations and helper command lines from where the running executable sits.
 * install_root is the base of the resource, component and helper lookups and of the check that
 * keeps data outside the installation; the default data folder instead follows the operating
 * system's name and the environment. The command builders confirm that an executable exists but
 * start nothing.
 */
#include "entry/runtime_paths.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"

namespace quorvel::entry {

namespace {

constexpr std::array<std::string_view, 9> helper_scripts = {
    "agent-process-bridge.cjs", "review-workflow.mjs",   "mission-workflow.mjs",
    "secret-crypto.mjs",        "semantic-encoder.mjs",  "evaluate-output.mjs",
    "browser-review.mjs",       "transcribe-local.mjs",  "hive-bridge.cjs",
};

// The error_code overload makes a missing or unreachable path answer false, so callers can throw
// their own error instead of a filesystem one.
bool regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);  // follows links
}

std::string stem_of(const std::string& name) { return fs::path(name).stem().string(); }

struct utsname machine_name() {
  struct utsname name {};
  uname(&name);
  return name;
}

// An empty variable counts as unset, so the caller's fallback applies to both cases.
std::optional<std::string> non_empty(const std::map<std::string, std::string>& environ, const std::string& name) {
  auto found = environ.find(name);
  if (found == environ.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

}  // namespace

bool packaged() { return true; }

// Going up twice drops the file name and its folder: /opt/q/bin/quorvel-service gives /opt/q.
fs::path install_root() { return platform::process::own_executable().parent_path().parent_path(); }

fs::path runtime_resource(const std::string& name) {
  // A name with a slash differs from its own filename part; "." and ".." equal theirs, so they
  // need tests of their own.
  if (name.empty() || fs::path(name).filename().string() != name || name == "." || name == "..")
    throw UserError("Use a named runtime resource.");
  return install_root() / "runtime" / name;
}

fs::path default_data() { return user_data_directory(); }

fs::path validate_data(const fs::path& folder) {
  // weakly_canonical accepts a folder that doesn't exist yet and resolves links in the part that
  // does, so the next check sees where a link really leads.
  auto resolved = fs::weakly_canonical(fs::absolute(folder));
  if (platform::files::within(resolved, install_root()))
    throw UserError("Choose a data folder outside the read-only Quorvel installation.");
  return resolved;
}

std::vector<std::string> component_command(const std::string& kind, const fs::path& config) {
  if (kind != "hook" && kind != "mcp" && kind != "metrics")
    throw UserError("Unknown Quorvel component kind: " + kind + ".");
  auto service = install_root() / "bin" / "quorvel-service";
  if (!regular_file(service)) throw Unavailable("The installed Quorvel service component is missing.");
  return {service.string(), "--component", kind, config.string()};
}

// The name must be on the list before it shapes a path. A shared quorvel-runtime wins over a
// separate executable: "hive-bridge.cjs" gives quorvel-runtime --component hive-bridge if that
// file exists, otherwise quorvel-hive-bridge alone. The node argument is unused.
std::vector<std::string> node_helper(const std::string& /*node*/, const std::string& name) {
  if (std::find(helper_scripts.begin(), helper_scripts.end(), name) == helper_scripts.end())
    throw UserError("Unknown runtime component.");
  auto bin = install_root() / "bin";
  if (regular_file(bin / "quorvel-runtime")) return {(bin / "quorvel-runtime").string(), "--component", stem_of(name)};
  auto own = bin / ("quorvel-" + stem_of(name));
  if (!regular_file(own)) throw Unavailable("The installed Quorvel component is missing: " + own.filename().string());
  return {own.string()};
}

fs::path project_python() {
  for (const char* name : {"python3", "python"})
    if (auto found = platform::process::which(name)) return *found;
  throw UserError("This project needs Python installed to run its own checks.");
}

std::string native_target(const std::string& system, const std::string& machine) {
  static const std::map<std::string, std::string> systems = {{"Windows", "win32"}, {"Darwin", "darwin"}, {"Linux", "linux"}};
  static const std::map<std::string, std::string> machines = {
      {"amd64", "x64"}, {"x86_64", "x64"}, {"aarch64", "arm64"}, {"arm64", "arm64"}};
  auto running = machine_name();
  auto os = system.empty() ? std::string(running.sysname) : system;
  auto cpu = machine.empty() ? std::string(running.machine) : machine;
  // Only the CPU name is lowercased: "AMD64" becomes "amd64" and maps to "x64", while the system
  // name must match exactly.
  std::transform(cpu.begin(), cpu.end(), cpu.begin(), [](unsigned char c) { return std::tolower(c); });
  auto found_os = systems.find(os);
  auto found_cpu = machines.find(cpu);
  if (found_os == systems.end() || found_cpu == machines.end())
    throw UserError("This operating system or CPU architecture has no Quorvel package target.");
  return found_os->second + "-" + found_cpu->second;
}

fs::path user_data_directory(const std::string& system, const std::optional<fs::path>& home,
                             const std::optional<std::map<std::string, std::string>>& environ) {
  auto os = system.empty() ? std::string(machine_name().sysname) : system;
  auto variables = environ ? *environ : platform::process::environment();
  // The home fallback reads the process's own environment even when the caller passes environ;
  // only XDG_DATA_HOME and LOCALAPPDATA come from that map. Linux with home /home/u and no
  // XDG_DATA_HOME gives /home/u/.local/share/quorvel.
  auto user_home = home ? *home : fs::path(non_empty(platform::process::environment(), "HOME").value_or("/"));
  if (os == "Linux") {
    auto base = non_empty(variables, "XDG_DATA_HOME");
    return (base ? fs::path(*base) : user_home / ".local" / "share") / "quorvel";
  }
  if (os == "Darwin") return user_home / "Library" / "Application Support" / "Quorvel" / "data";
  if (os == "Windows") {
    auto base = non_empty(variables, "LOCALAPPDATA");
    return (base ? fs::path(*base) : user_home / "AppData" / "Local") / "Quorvel" / "data";
  }
  throw UserError("This operating system has no Quorvel data directory.");
}

}  // namespace quorvel::entry

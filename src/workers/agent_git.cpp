// The isolated git runner and the owner's history view of a working copy.
#include "workers/agent_git.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <set>

#include "hub/agent_sessions.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "workers/protected_git.h"

namespace quorvel::workers::agent_git {

namespace {

namespace files = platform::files;
namespace text = platform::text;
using hub::field;

constexpr auto TIMEOUT = std::chrono::seconds(30);
constexpr std::size_t ERROR_TAIL = 1000;
constexpr std::size_t PATCH_LIMIT = 60'000;
const char* const NO_COMMITS = "No commits yet.";
const char* const FILTER_SETTINGS[] = {"clean", "smudge", "process"};
// Comparisons with the files on disk never look into a linked repository, whose own
// configuration (and filters) would apply there.
const char* const NO_SUBMODULES = "--ignore-submodules=all";

// Every variable of the service except git's own (whatever their case), and no
// configuration but the repository's own.
std::map<std::string, std::string> isolated_environment() {
  auto environment = platform::process::environment();
  std::erase_if(environment, [](const auto& variable) {
    const auto& name = variable.first;
    return name.size() >= 4 && std::equal(name.begin(), name.begin() + 4, "GIT_",
                                          [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
  });
  environment["GIT_CONFIG_GLOBAL"] = "/dev/null";
  environment["GIT_CONFIG_NOSYSTEM"] = "1";
  environment["GIT_TERMINAL_PROMPT"] = "0";
  return environment;
}

// A folder beside the service's program that nobody creates, so git finds no hook.
std::string hooks_path() {
  return (platform::process::own_executable().parent_path() / "no-agent-git-hooks").string();
}

std::string refusal(const std::string& error_output) {
  const auto shown = std::string(text::trim(files::utf8_replace_invalid(error_output)));
  if (shown.empty()) return "Git could not complete the operation.";
  const auto length = text::code_points(shown);
  if (length <= ERROR_TAIL) return shown;
  return std::string(text::code_point_slice(shown, length - ERROR_TAIL, ERROR_TAIL));
}

struct Host {
  std::vector<std::string> argv;
  platform::process::Options options;
};

std::string run_host(const Host& host, const std::vector<std::string>& args, const std::optional<std::string>& input) {
  auto argv = host.argv;
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = platform::process::run(argv, input.value_or(""), TIMEOUT, host.options);
  if (result.status != 0) throw UserError(refusal(result.err));
  return std::move(result.out);
}

// The names of the filter drivers that the folder's own configuration sets anything
// of, its included files counted (reading configuration runs nothing).
std::set<std::string> filter_drivers(const Host& host) {
  std::set<std::string> drivers;
  const auto listing = run_host(host, {"config", "--name-only", "-z", "--list"}, std::nullopt);
  std::size_t start = 0;
  while (start < listing.size()) {
    auto end = std::min(listing.find('\0', start), listing.size());
    const std::string_view key(listing.data() + start, end - start);
    const auto last = key.rfind('.');
    if (key.starts_with("filter.") && last > 7) drivers.emplace(key.substr(7, last - 7));
    start = end + 1;
  }
  return drivers;
}

// Settings given to every host git above the repository's own: its filter drivers
// emptied (a clean filter runs during `status`, a smudge filter during `switch`), no
// signature check in logs, which would run the repository's choice of gpg program, and
// no switch into linked repositories, whose own filters would run there.
// They travel in the environment, which keeps a driver name whole whatever it holds.
void override_settings(Host& host) {
  std::vector<std::pair<std::string, std::string>> settings = {{"log.showSignature", "false"},
                                                                     {"submodule.recurse", "false"}};
  for (const auto& driver : filter_drivers(host))
    for (const auto* setting : FILTER_SETTINGS) settings.emplace_back("filter." + driver + "." + setting, "");
  auto& environment = *host.options.env;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    environment["GIT_CONFIG_KEY_" + std::to_string(i)] = settings[i].first;
    environment["GIT_CONFIG_VALUE_" + std::to_string(i)] = settings[i].second;
  }
  environment["GIT_CONFIG_COUNT"] = std::to_string(settings.size());
}

std::string run(const fs::path& work, const std::vector<std::string>& args, const std::optional<std::string>& input) {
  if (auto answer = protected_git::run(work, args, input)) return *answer;
  const auto program = platform::process::which("git");
  if (!program) throw UserError("Git is not installed on this host.");
  Host host;
  host.argv = {program->string(), "-c", "core.fsmonitor=false", "-c", "core.hooksPath=" + hooks_path()};
  host.options.cwd = work;
  host.options.env = isolated_environment();
  override_settings(host);
  return run_host(host, args, input);
}

// Whether an entry named `name` is in `folder`: a folder, a file, or a link to either.
bool has_entry(const fs::path& folder, const char* name) {
  std::error_code error;
  return fs::exists(folder / name, error);
}

// Whether `folder` holds a `.git` folder of its own (not a file, not a link).
bool has_repository(const fs::path& folder) {
  std::error_code error;
  return fs::symlink_status(folder / ".git", error).type() == fs::file_type::directory;
}

std::vector<std::string> lines(const std::string& output) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = std::min(output.find('\n', start), output.size());
    if (end > start) parts.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string trimmed(const std::string& output) { return std::string(text::trim(output)); }

Json without_history(const Json& row) {
  return {{"available", false},
          {"installed", platform::process::which("git").has_value()},
          {"canImportHistory", has_entry(field(row, "project"), ".git")},
          {"detail",
           "Create local history or copy the project\u2019s committed Git history into this isolated workspace. Source "
           "files and source Git metadata are never changed."}};
}

}  // namespace

std::string git(const fs::path& work, const std::vector<std::string>& args, const std::optional<std::string>& input) {
  auto output = run(work, args, input);
  if (!files::valid_utf8(output)) throw NotUtf8("Git printed text that is not UTF-8.");
  return output;
}

std::string git_shown(const fs::path& work, const std::vector<std::string>& args) {
  return files::utf8_replace_invalid(run(work, args, std::nullopt));
}

void initialize(const fs::path& work) {
  git(work, {"init", "-q"});
  git(work, {"config", "user.name", "Quorvel working copy"});
  git(work, {"config", "user.email", "working-copy@quorvel.invalid"});
  git(work, {"config", "core.autocrlf", "false"});
  if (workers::protected_git::write_excludes(work)) return;
  files::WriteOptions readable;
  readable.mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  files::atomic_write(work / ".git" / "info" / "exclude", ".quorvel*\nnode_modules/\n", readable);
}

Json state(const Json& row) {
  const fs::path work = field(row, "workspace");
  if (!has_repository(work)) return without_history(row);
  if (files::resolved_text(trimmed(git(work, {"rev-parse", "--show-toplevel"}))) != files::resolved_text(work))
    throw UserError("The Git root is not this isolated workspace.");
  // History and patch are read apart, and shown with replacement characters where a
  // file is in another encoding: only git's refusal (no commit yet) empties them.
  std::string history;
  std::string patch;
  try {
    history = git_shown(work, {"log", "-20", "--format=%h %s"});
    patch = git_shown(work, {"diff", "HEAD", "--no-ext-diff", "--no-textconv", NO_SUBMODULES});
  } catch (const UserError&) {
    if (history.empty()) history = NO_COMMITS;
    patch.clear();
  }
  Json view = {{"available", true}};
  view["branch"] = trimmed(git(work, {"branch", "--show-current"}));
  view["branches"] = lines(git(work, {"branch", "--all", "--format=%(refname:short)"}));
  view["status"] = git(work, {"status", "--short", NO_SUBMODULES});
  view["history"] = history;
  view["diff"] = git(work, {"diff", "--no-ext-diff", "--no-textconv", "--stat", NO_SUBMODULES});
  const bool truncated = text::code_points(patch) > PATCH_LIMIT;
  view["patch"] = truncated ? std::string(text::code_point_prefix(patch, PATCH_LIMIT)) : patch;
  view["patchTruncated"] = truncated;
  view["isolation"] =
      "Independent Git database in the agent working copy. Imported branches are saved snapshots, not a remote "
      "connection.";
  return view;
}

}  // namespace quorvel::workers::agent_git

// The isolated git runner, the working copies' repositories, and the owner's history
// view and actions on them.
#include "sessions/agent_git.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "service/project_files.h"
#include "sessions/agent_maintenance.h"
#include "vault/project_vault.h"
#include "workers/protected_git.h"

namespace quorvel::sessions::agent_git {

namespace {

namespace files = platform::files;
namespace text = platform::text;
using hub::field;

constexpr auto TIMEOUT = std::chrono::seconds(30);
constexpr std::size_t ERROR_TAIL = 1000;
constexpr std::size_t PATCH_LIMIT = 60'000;
constexpr std::size_t MESSAGE_LIMIT = 200;
constexpr std::size_t BRANCH_LIMIT = 80;
const std::set<std::string> READY = {"idle", "closed", "interrupted"};
const char* const NO_COMMITS = "No commits yet.";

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

std::string run(const fs::path& work, const std::vector<std::string>& args, const std::optional<std::string>& input) {
  if (auto answer = workers::protected_git::run(work, args, input)) return *answer;
  const auto program = platform::process::which("git");
  if (!program) throw UserError("Git is not installed on this host.");
  std::vector<std::string> argv = {program->string(), "-c", "core.fsmonitor=false", "-c", "core.hooksPath=" + hooks_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::Options options;
  options.cwd = work;
  options.env = isolated_environment();
  auto result = platform::process::run(argv, input.value_or(""), TIMEOUT, options);
  if (result.status != 0) throw UserError(refusal(result.err));
  return std::move(result.out);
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

std::vector<std::string> split(const std::string& output, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find(separator, start);
    if (end == std::string::npos) end = output.size();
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

// The snapshot message: text of 1 to 200 characters once trimmed, handed to git untrimmed.
std::string snapshot_message(const Json& body) {
  const Json message = body.contains("message") ? body["message"] : Json("Save initial working copy");
  if (!message.is_string()) throw UserError("Provide a short snapshot message.");
  const auto length = text::code_points(text::trim(message.get_ref<const std::string&>()));
  if (length < 1 || length > MESSAGE_LIMIT) throw UserError("Provide a short snapshot message.");
  return message.get<std::string>();
}

// Records the working copy's source files, and the baseline's files the agent removed.
void snapshot(const fs::path& work, const std::string& message) {
  std::set<std::string> names;
  for (const auto& [name, digest] : service::inventory(work, true)) names.insert(name);
  if (const auto baseline = files::read_file_if_exists(work / ".quorvel-baseline.json")) {
    const auto listed = platform::parse_json(*baseline);
    if (listed.is_object())
      for (const auto& [name, digest] : listed.items()) names.insert(name);
  }
  for (const auto& name : names) service::safe_target(work, name);
  // A baseline file that is gone and was never recorded matches nothing, and git
  // would refuse the whole snapshot for it.
  const auto tracked = split(run(work, {"ls-files", "-z"}, std::nullopt), '\0');
  const std::set<std::string> known(tracked.begin(), tracked.end());
  std::erase_if(names, [&](const std::string& name) {
    std::error_code error;
    return !fs::exists(fs::symlink_status(work / name, error)) && !known.count(name);
  });
  if (!names.empty()) {
    // Literal pathspecs: a file name never widens the snapshot as a pattern.
    std::vector<std::string> add = {"--literal-pathspecs", "add", "--all", "--"};
    add.insert(add.end(), names.begin(), names.end());
    run(work, add, std::nullopt);
  }
  run(work, {"commit", "-m", message}, std::nullopt);
}

void branch(const fs::path& work, const Json& body) {
  const Json name = body.contains("name") ? body["name"] : Json("");
  if (!name.is_string()) throw UserError("Provide a branch name.");
  const auto& text = name.get_ref<const std::string&>();
  const auto length = text::code_points(text);
  if (length < 1 || length > BRANCH_LIMIT || text.starts_with("-")) throw UserError("Provide a branch name.");
  run(work, {"check-ref-format", "--branch", text}, std::nullopt);
  run(work, {"switch", "-c", text}, std::nullopt);
}

}  // namespace

std::string git(const fs::path& work, const std::vector<std::string>& args, const std::optional<std::string>& input) {
  auto output = run(work, args, input);
  if (!files::valid_utf8(output)) throw UserError("Git printed text that is not UTF-8.");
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
    patch = git_shown(work, {"diff", "HEAD", "--no-ext-diff", "--no-textconv"});
  } catch (const UserError&) {
    if (history.empty()) history = NO_COMMITS;
    patch.clear();
  }
  Json view = {{"available", true}};
  view["branch"] = trimmed(git(work, {"branch", "--show-current"}));
  view["branches"] = split(git(work, {"branch", "--all", "--format=%(refname:short)"}), '\n');
  view["status"] = git(work, {"status", "--short"});
  view["history"] = history;
  view["diff"] = git(work, {"diff", "--no-ext-diff", "--no-textconv", "--stat"});
  const bool truncated = text::code_points(patch) > PATCH_LIMIT;
  view["patch"] = truncated ? std::string(text::code_point_prefix(patch, PATCH_LIMIT)) : patch;
  view["patchTruncated"] = truncated;
  view["isolation"] =
      "Independent Git database in the agent working copy. Imported branches are saved snapshots, not a remote "
      "connection.";
  return view;
}

Json action(const Json& row, const Json& body) {
  if (!READY.count(field(row, "status"))) throw UserError("Wait for the agent to finish before changing its Git history.");
  const auto name = platform::text_member(body, "action");
  vault::before(field(row, "project"), "user", field(row, "id"), "working-copy-git:" + name);
  const fs::path work = field(row, "workspace");
  if (name == "git-import-history") {
    journal(row, "Copied committed Git history", import_history(row));
    return state(row);
  }
  if (name == "git-init") {
    if (has_entry(work, ".git")) throw UserError("This working copy already has Git metadata.");
    // The message is checked before the repository exists, so a refused one leaves nothing behind.
    const auto message = snapshot_message(body);
    initialize(work);
    snapshot(work, message);
  } else {
    if (state(row)["available"] != true) throw UserError("Initialize this working copy\u2019s history first.");
    if (name == "git-commit")
      snapshot(work, snapshot_message(body));
    else if (name == "git-branch")
      branch(work, body);
    else
      throw UserError("Unknown Git action.");
  }
  journal(row, "Working-copy Git action", body);
  return state(row);
}

}  // namespace quorvel::sessions::agent_git

// The working copies' repositories and the owner's actions on them.
#include "sessions/agent_git.h"

#include <set>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/project_files.h"
#include "sessions/agent_maintenance.h"
#include "vault/project_vault.h"

namespace quorvel::sessions::agent_git {

namespace {

namespace files = platform::files;
namespace text = platform::text;
using hub::field;

constexpr std::size_t MESSAGE_LIMIT = 200;
constexpr std::size_t BRANCH_LIMIT = 80;
const std::set<std::string> READY = {"idle", "closed", "interrupted"};

// Whether an entry named `name` is in `folder`: a folder, a file, or a link to either.
bool has_entry(const fs::path& folder, const char* name) {
  std::error_code error;
  return fs::exists(folder / name, error);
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
  const auto tracked = split(git_shown(work, {"ls-files", "-z"}), '\0');
  const std::set<std::string> known(tracked.begin(), tracked.end());
  std::erase_if(names, [&](const std::string& name) {
    std::error_code error;
    return !fs::exists(fs::symlink_status(work / name, error)) && !known.count(name);
  });
  if (!names.empty()) {
    // Literal pathspecs: a file name never widens the snapshot as a pattern.
    std::vector<std::string> add = {"--literal-pathspecs", "add", "--all", "--"};
    add.insert(add.end(), names.begin(), names.end());
    git(work, add);
  }
  git(work, {"commit", "-m", message});
}

void branch(const fs::path& work, const Json& body) {
  const Json name = body.contains("name") ? body["name"] : Json("");
  if (!name.is_string()) throw UserError("Provide a branch name.");
  const auto& text = name.get_ref<const std::string&>();
  const auto length = text::code_points(text);
  if (length < 1 || length > BRANCH_LIMIT || text.starts_with("-")) throw UserError("Provide a branch name.");
  git(work, {"check-ref-format", "--branch", text});
  git(work, {"switch", "-c", text});
}

}  // namespace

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

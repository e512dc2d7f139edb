// The project's committed history copied into a working copy: bundled from the
// project's repository, fetched into a prepared repository beside the working copy,
// checked, and moved into place in one rename.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "service/project_files.h"
#include "sessions/agent_git.h"
#include "workers/protected_git.h"
#include "workers/protected_history.h"

namespace quorvel::sessions::agent_git {

namespace {

namespace files = platform::files;
using hub::field;

// 100 × 1024 × 1024 bytes; a bundle of exactly this size is still accepted.
constexpr std::uintmax_t BUNDLE_LIMIT = 104'857'600;

// Git ends its answers with a newline, which would otherwise become part of a path or commit name.
std::string trimmed(const std::string& output) { return std::string(platform::text::trim(output)); }

bool has_git_entry(const fs::path& work) {
  std::error_code error;
  // The link itself is examined, so a `.git` link whose target is gone counts as present.
  return fs::exists(fs::symlink_status(work / ".git", error));
}

// The names of NUL-separated output, empty ones left out.
std::vector<std::string> names(const std::string& output) {
  std::vector<std::string> result;
  for (std::size_t start = 0; start < output.size();) {
    auto end = output.find('\0', start);
    if (end == std::string::npos) end = output.size();
    if (end > start) result.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

// Moves the prepared metadata into the working copy; never over an entry that appeared meanwhile.
void move_into_place(const fs::path& origin, const fs::path& target) {
  // The flag makes the test and the move one step, which an earlier check cannot do. Both paths
  // must be on one file system, or the rename fails.
  if (::renameat2(AT_FDCWD, origin.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST)
    throw UserError("Working-copy history was created during import. Refresh it before continuing.");
  throw FolderUnavailable(std::string(std::strerror(errno)) + ": " + target.string());
}

}  // namespace

Json import_history(const Json& row) {
  const fs::path work = files::resolved_text(field(row, "workspace"));
  const fs::path project = files::resolved_text(field(row, "project"));
  // Registered copies take their own import before the checks below, which are not applied to them
  // here.
  if (workers::protected_git::registered(work)) return workers::protected_history::import_history(row);
  const auto sid = platform::uuid::canonical(field(row, "id"));
  const auto expected = files::resolved_text(service::safe_target(project, ".quorvel/workspaces/" + sid));
  if (work.string() != expected || !fs::is_directory(work)) throw UserError("Use the saved isolated working copy.");
  if (has_git_entry(work)) throw UserError("This working copy already has Git metadata.");
  // A project in a subfolder of a larger repository is refused, since the bundle would carry the
  // whole outer history.
  if (files::resolved_text(trimmed(git(project, {"rev-parse", "--show-toplevel"}))) != project.string())
    throw UserError("Connect the repository root to import its history.");
  // Read once, so the branch, the index and the record name the same commit even when the
  // project's HEAD moves during the import.
  const auto head = trimmed(git(project, {"rev-parse", "--verify", "HEAD"}));
  // Both inventories are taken before the copying and compared after it, so a file edited
  // meanwhile stops the import before anything is moved into place.
  const auto copied = service::inventory(work);
  const auto source = service::inventory(project);

  // Created beside the working copy, to keep the final rename within one file system.
  files::TemporaryFolder folder(work.parent_path(), "quorvel-git-history-");
  const auto bundle = (folder.path() / "history.bundle").string();
  git(project, {"bundle", "create", bundle, "--all"});
  if (fs::file_size(bundle) > BUNDLE_LIMIT) throw UserError("Committed Git history exceeds the current 100 MB import limit.");
  const auto prepared = folder.path() / "prepared";
  fs::create_directory(prepared);
  initialize(prepared);
  // The project's `main` arrives as refs/remotes/source/main, apart from the session's own branch.
  // `--no-tags` only turns off automatic tag following; the second refspec brings the tags.
  git(prepared, {"fetch", "--no-tags", bundle, "+refs/heads/*:refs/remotes/source/*", "+refs/tags/*:refs/tags/*"});
  // A detached HEAD can stand on a commit no branch or tag reaches; `update-ref` below needs that
  // commit here.
  git(prepared, {"fetch", "--no-tags", bundle, "HEAD"});
  const auto branch = "quorvel/" + sid;
  git(prepared, {"update-ref", "refs/heads/" + branch, head});
  git(prepared, {"symbolic-ref", "HEAD", "refs/heads/" + branch});
  // Fills the index alone and checks nothing out, so after the move the agent's edits show as
  // changes against `head`.
  git(prepared, {"read-tree", head});
  // Committed files the working copy does not hold are hidden rather than shown deleted.
  std::string omitted;
  for (const auto& name : names(git(prepared, {"ls-files", "-z"})))
    if (!copied.count(name)) omitted += name + '\0';
  // Passed on standard input, as a long list of names could exceed the limit on command arguments.
  if (!omitted.empty()) git(prepared, {"update-index", "--skip-worktree", "-z", "--stdin"}, omitted);
  if (service::inventory(work) != copied || service::inventory(project) != source)
    throw UserError("Files changed while importing Git history. Inspect the working copy before continuing.");

  Json included = Json::array();
  for (const auto& [name, digest] : copied) included.push_back(name);
  const Json record = {{"head", head}, {"includedFiles", included}, {"source", project.string()}};
  // Stored inside `.git` before the move, so the record arrives together with the history.
  files::atomic_write(prepared / ".git" / "quorvel-source.json", platform::json_text(record));
  if (has_git_entry(work))
    throw UserError("Working-copy history was created during import. Refresh it before continuing.");
  const auto origin = fs::path(files::resolved_text(prepared / ".git"));
  const auto target = service::safe_target(project, ".quorvel/workspaces/" + sid + "/.git");
  if (!files::within(origin, folder.path()) || files::resolved_text(target.parent_path()) != expected)
    throw UserError("Git metadata must remain within the prepared and isolated workspace folders.");
  move_into_place(origin, target);
  return {{"sourceHead", head}, {"branch", branch}};
}

}  // namespace quorvel::sessions::agent_git

// The project's committed history given to a protected working copy: host git only reads
// the project's repository and bundles it into a prepared folder beside the copy; git in
// the copy's worker image, in throw-away network-free containers, builds a fresh
// repository there from the bundle alone; the new metadata enters the copy by one rename.
#include "workers/protected_history.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "service/project_files.h"
#include "workers/agent_git.h"
#include "workers/protected_git.h"
#include "workers/worker_container.h"

namespace quorvel::workers::protected_history {

namespace {

namespace fs = std::filesystem;
namespace files = platform::files;

constexpr std::uintmax_t BUNDLE_LIMIT = 104'857'600;
const char* const BUNDLE = ".quorvel-history.bundle";
const char* const REMOVE_METADATA =
    "import os,shutil; p='/workspace/.git'; os.path.isdir(p) and not os.path.islink(p) and shutil.rmtree(p)";

std::string trimmed(const std::string& output) { return std::string(platform::text::trim(output)); }

bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

std::string field(const Json& row, const char* name) { return platform::text_member(row, name); }

// The names of NUL-separated output, empty ones left out.
std::vector<std::string> names(const std::string& output) {
  std::vector<std::string> result;
  for (std::size_t start = 0; start < output.size();) {
    auto end = std::min(output.find('\0', start), output.size());
    if (end > start) result.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

// What the import compares afterwards: the copy's and the project's files, the
// project's HEAD and its refs.
struct Snapshot {
  std::map<std::string, std::string> copy;
  std::map<std::string, std::string> source;
  std::string head;
  std::string refs;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const fs::path& work, const fs::path& source) {
  return {service::inventory(work), service::inventory(source),
          trimmed(agent_git::git(source, {"rev-parse", "--verify", "HEAD"})), agent_git::git(source, {"show-ref"})};
}

// Builds the copy's repository in `prepared` from the bundle there; nothing outside it changes.
void build(const fs::path& prepared, const std::string& image, const Snapshot& before, const std::string& branch) {
  agent_git::initialize(prepared);
  // Host git made it; the containers' user must be able to write it.
  worker_container::give_to_worker(prepared);
  protected_git::register_copy(prepared, image);
  agent_git::git(prepared, {"bundle", "verify", BUNDLE});
  agent_git::git(prepared, {"fetch", "--no-tags", BUNDLE, "+refs/heads/*:refs/remotes/source/*", "+refs/tags/*:refs/tags/*"});
  agent_git::git(prepared, {"fetch", "--no-tags", BUNDLE, "HEAD"});
  agent_git::git(prepared, {"update-ref", "refs/heads/" + branch, before.head});
  agent_git::git(prepared, {"symbolic-ref", "HEAD", "refs/heads/" + branch});
  agent_git::git(prepared, {"read-tree", before.head});
  // Committed files the copy does not hold are hidden rather than shown deleted.
  std::string omitted;
  for (const auto& name : names(agent_git::git(prepared, {"ls-files", "-z"})))
    if (!before.copy.count(name)) omitted += name + '\0';
  if (!omitted.empty()) agent_git::git(prepared, {"update-index", "--skip-worktree", "-z", "--stdin"}, omitted);
}

Json record(const Snapshot& before, const fs::path& source) {
  Json included = Json::array();
  for (const auto& [name, digest] : before.copy) included.push_back(name);
  return {{"head", before.head}, {"includedFiles", included}, {"source", source.string()}, {"transport", "staged-bundle"}};
}

// Moves the prepared metadata into the copy; never over an entry that appeared meanwhile.
void hand_over(const fs::path& metadata, const fs::path& target) {
  const char* const appeared = "History was created during import. Refresh before continuing.";
  if (present(target)) throw UserError(appeared);
  if (::renameat2(AT_FDCWD, metadata.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST) throw UserError(appeared);
  throw FolderUnavailable(std::string(std::strerror(errno)) + ": " + target.string());
}

// Removes what the import left: the prepared metadata (written by the container's user,
// so removed in the container), the registration and the temporary folder. Every part
// runs; the first failure is thrown afterwards.
void clean_up(const fs::path& temporary, const fs::path& prepared) {
  std::exception_ptr failure;
  try {
    if (present(prepared / ".git")) protected_git::run(prepared, {"-c", REMOVE_METADATA}, std::nullopt, "python3");
  } catch (...) {
    failure = std::current_exception();
  }
  protected_git::unregister(prepared);
  std::error_code error;
  fs::remove_all(temporary, error);
  if (!failure && error) failure = std::make_exception_ptr(FolderUnavailable(error.message() + ": " + temporary.string()));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void plain_tree(const fs::path& root) {
  std::error_code error;
  if (fs::symlink_status(root, error).type() != fs::file_type::directory)
    throw UserError("Git history import requires ordinary local repository metadata, not a linked worktree.");
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none), end; it != end; ++it)
    if (it->is_symlink()) throw UserError("Linked Git metadata is not supported for history import.");
  if (present(root / "objects" / "info" / "alternates") || present(root / "commondir"))
    throw UserError("Shared or alternate Git object stores are not supported for history import.");
}

Json import_history(const Json& row) {
  const fs::path source = files::resolved_text(field(row, "project"));
  const fs::path work = field(row, "workspace");
  const auto sid = platform::uuid::canonical(field(row, "id"));
  const auto expected = service::safe_target(source, ".quorvel/workspaces/" + sid);
  if (files::resolved_text(work) != files::resolved_text(expected) || !fs::is_directory(work))
    throw UserError("Use the saved isolated working copy.");
  if (present(work / ".git")) throw UserError("This working copy already has Git metadata.");
  const auto image = protected_git::image_for(work);
  if (!image) throw UserError("This working copy has no pinned protection image.");
  plain_tree(source / ".git");
  if (files::resolved_text(trimmed(agent_git::git(source, {"rev-parse", "--show-toplevel"}))) != source.string())
    throw UserError("Connect the repository root to import its history.");
  const auto before = snapshot(work, source);

  files::TemporaryFolder temporary(fs::path(files::resolved_text(work)).parent_path(), "quorvel-history-");
  const auto prepared = temporary.path() / "prepared";
  fs::create_directory(prepared);
  agent_git::git(source, {"bundle", "create", (prepared / BUNDLE).string(), "--all"});
  if (fs::file_size(prepared / BUNDLE) > BUNDLE_LIMIT)
    throw UserError("Committed Git history exceeds the current 100 MB import limit.");

  const auto branch = "quorvel/" + sid;
  try {
    build(prepared, *image, before, branch);
    if (snapshot(work, source) != before)
      throw UserError("Project files or history changed during import. Refresh and try again.");
    plain_tree(prepared / ".git");
    files::atomic_write(prepared / ".git" / "quorvel-source.json", platform::json_text(record(before, source)));
    hand_over(prepared / ".git", service::safe_target(source, ".quorvel/workspaces/" + sid + "/.git"));
  } catch (...) {
    // Before the hand-over a failure to clean up is the import's failure.
    clean_up(temporary.path(), prepared);
    throw;
  }
  // The copy has its history now: what was left behind is no failure of the import.
  try {
    clean_up(temporary.path(), prepared);
  } catch (const std::exception& failure) {
    std::cerr << "quorvel: a history import left " << temporary.path().string() << ": " << failure.what() << std::endl;
  }
  return {{"sourceHead", before.head}, {"branch", branch}, {"transport", "staged-bundle"}};
}

}  // namespace quorvel::workers::protected_history

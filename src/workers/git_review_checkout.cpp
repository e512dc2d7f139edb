// The reviewed checkout: a read-only plan whose token fingerprints what the owner saw,
// and the switch that runs only while that fingerprint still holds.
#include <algorithm>
#include <array>
#include <set>

#include "hub/agent_sessions.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/json_digest.h"
#include "platform/unicode.h"
#include "service/project_files.h"
#include "vault/project_vault.h"
#include "workers/agent_git.h"
#include "workers/git_review.h"
#include "workers/git_review_parts.h"

namespace quorvel::workers::git_review {

namespace {

using agent_git::git;
using hub::field;

// Plans a checkout without changing anything, then performs it only if a second plan gives the
// same token. Planning resolves the target and HEAD, refuses a working copy with unfinished work,
// checks each file of the target tree, and digests what it found into the token. The checkout call
// builds its own plan, compares tokens, journals the intent, switches, confirms where HEAD landed
// and journals the completion. No plan is stored between the two calls; the token carried by the
// caller is the only link.
constexpr std::size_t FILE_LIMIT = 150;
constexpr std::uintmax_t FILE_BYTES_LIMIT = 150'000;
constexpr std::uintmax_t TOTAL_BYTES_LIMIT = 700'000;
// Entries git keeps in its folder while a merge, cherry-pick, revert or rebase is unfinished.
constexpr std::array<const char*, 5> OPERATION_MARKERS = {"MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD",
                                                          "rebase-merge", "rebase-apply"};
// Must be lower case, since they are searched for in a lowered file name.
constexpr std::array<const char*, 4> SECRET_WORDS = {"secret", "credential", "lock.json", "private"};
const char* const BRANCH_PREFIX = "refs/heads/";

// Reads the index with NUL endings, which keeps git from quoting unusual file names; quoted names
// would not match those from the tree.
std::set<std::string> tracked_paths(const fs::path& work) {
  std::set<std::string> paths;
  const auto listing = git(work, {"ls-files", "-z"});
  std::size_t start = 0;
  while (start < listing.size()) {
    // When no NUL is left, find returns npos and the minimum turns it into the end of the listing,
    // so the last name is still taken and the loop ends.
    const auto end = std::min(listing.find('\0', start), listing.size());
    if (end > start) paths.insert(listing.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

// Whether `name` lies outside the files a project may hold: a hidden or skipped folder
// or file, an unsupported suffix, or a secret-like file name. `.gitignore` and
// `.gitattributes` at the top are the project's own.
bool outside_scope(const std::string& name) {
  // Exact comparison, so only the top-level files are exempt: "sub/.gitignore" is refused by the
  // leading dot below.
  if (name == ".gitignore" || name == ".gitattributes") return false;
  std::size_t start = 0;
  std::string last;
  while (true) {
    const auto end = std::min(name.find('/', start), name.size());
    last = name.substr(start, end - start);
    // Tested for each folder and for the file name. When the loop ends, `last` holds the file
    // name, which the suffix and word tests use.
    if (last.starts_with('.') || service::SKIP().count(last)) return true;
    if (end == name.size()) break;
    start = end + 1;
  }
  if (!service::SUFFIXES().count(service::suffix(last))) return true;
  // Only the file name is searched, not its folders: "docs/My-Secret.md" is refused for "secret",
  // while a folder of that name is not a reason here.
  const auto lower = platform::unicode::lower(last);
  for (const auto* word : SECRET_WORDS)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// Refuses the checkout of the working copy as it stands: uncommitted changes, a git
// operation under way, or a filter of its own configuration.
void refuse_unclean(const fs::path& work) {
  // Any output means a change. Ignored files are not listed by this command, so check_files looks
  // for those in the way of the target.
  if (!git(work, {"status", "--porcelain=v1", "--untracked-files=all", "--ignore-submodules=all"}).empty())
    throw UserError("Save or review all uncommitted changes before checkout. No changes are discarded automatically.");
  for (const auto* marker : OPERATION_MARKERS) {
    std::error_code error;
    // symlink_status does not follow links, so even a dangling link counts as a marker.
    if (fs::exists(fs::symlink_status(work / ".git" / marker, error)))
      throw UserError("Finish the existing Git operation before checkout.");
  }
  // Filters can run commands and alter content as git writes files, so the result could differ
  // from the blobs checked. --includes also follows configuration files that the local one pulls
  // in.
  for (const auto& line : output_lines(git(work, {"config", "--local", "--includes", "--list"})))
    if (platform::unicode::lower(line).starts_with("filter."))
      throw UserError("Custom checkout filters are unsupported in this isolated copy.");
}

// Checks every file of the target tree in tree order; returns their bytes in all.
std::uintmax_t check_files(const fs::path& work, const Json& entries) {
  if (entries.size() > FILE_LIMIT) throw UserError("Checkout currently supports at most 150 text files.");
  const auto tracked = tracked_paths(work);
  std::set<std::string> seen;
  std::uintmax_t total = 0;
  for (const auto& entry : entries) {
    const auto name = path_name(work, entry["path"]);
    // On a case-insensitive file system "Readme.md" and "README.md" are one file, and the second
    // would overwrite the first. Both fold to the same key, so the second insert fails.
    if (!seen.insert(platform::unicode::fold_case(name)).second)
      throw UserError("Case-colliding paths cannot be checked out on this host.");
    // Also guarantees that `bytes` below is a number, because entries without a size are not
    // regular files.
    if (!regular_file(entry)) throw UserError("Linked files and submodules are unsupported for checkout.");
    if (outside_scope(name)) throw UserError("Checkout contains a file outside the current project scope: " + name);
    const auto bytes = entry["bytes"].get<std::uintmax_t>();
    if (bytes > FILE_BYTES_LIMIT) throw UserError("A checkout file exceeds 150 KB: " + name);
    // Cannot overflow: each file adds at most 150,000 and the loop stops once the sum passes
    // 700,000.
    total += bytes;
    if (total > TOTAL_BYTES_LIMIT) throw UserError("Checkout exceeds the current 700 KB project limit.");
    std::error_code error;
    // A tracked file may be replaced, since the clean status showed its content is committed.
    // Anything else at that path has no saved copy in git.
    if (fs::exists(work / name, error) && !tracked.count(name))
      throw UserError("Checkout would replace an untracked or ignored file: " + name);
    // Read last, after the size limits have bounded what is loaded.
    const auto content = blob_text(work, entry["oid"].get<std::string>());
    if (!content) throw UserError("Checkout supports UTF-8 text files only: " + name);
    if (content->find('\0') != std::string::npos) throw UserError("Checkout supports text files only: " + name);
  }
  return total;
}

}  // namespace

Json checkout_plan(const Json& row, const Json& ref) {
  const auto work = workspace(row);
  const auto oid = resolve(work, ref);
  const auto head = resolve(work, "HEAD");
  // Runs before the tree is read, so unfinished work is reported ahead of problems in the target.
  refuse_unclean(work);
  const auto entries = tree(work, oid);
  const auto bytes = check_files(work, entries);
  Json inventory = Json::object();
  for (const auto& [path, digest] : service::inventory(work, true)) inventory[path] = digest;
  // Ties the token to both ends of the switch and to the state between them. `ref` is included
  // beside the target because a branch name and its commit id reach the same commit but leave HEAD
  // attached or detached.
  const Json fingerprint = {{"head", head},
                            {"target", oid},
                            {"ref", ref},
                            {"files", inventory},
                            {"index", platform::crypto::file_sha256_hex(work / ".git" / "index")}};
  // Safe to read as a string, because resolve has already refused any other type.
  const auto& name = ref.get_ref<const std::string&>();
  return {{"ref", name},
          {"oid", oid},
          {"previousHead", head},
          {"reviewToken", platform::json_digest(fingerprint)},
          {"files", entries.size()},
          {"bytes", bytes},
          {"detached", !name.starts_with(BRANCH_PREFIX)},
          {"detail", "Changes only this isolated working copy. Source project and other agents stay unchanged."}};
}

Json checkout(const Json& row, const Json& body) {
  // Repeats every check on the current state, so a plan that has since become invalid fails here
  // with its own message.
  const auto plan = checkout_plan(row, body.contains("ref") ? body["ref"] : Json(nullptr));
  // A missing token is refused like a wrong one, so no checkout runs without a preview.
  if (!body.contains("reviewToken") || body["reviewToken"] != plan["reviewToken"])
    throw UserError("The working copy or target changed. Preview checkout again.");
  const fs::path work = field(row, "workspace");
  const auto project = field(row, "project");
  vault::AppendOptions journal;
  journal.run_id = field(row, "id");
  vault::before(project, "user", journal.run_id, "working-copy-checkout");
  // Written before git runs, so an attempt that fails halfway still leaves a record. The
  // completion entry below then stays absent.
  vault::append(project, "control", "user", "Reviewed working-copy checkout", plan, journal);
  const auto& ref = plan["ref"].get_ref<const std::string&>();
  const auto& oid = plan["oid"].get_ref<const std::string&>();
  // A detached switch uses the resolved id, a branch switch the short name that git switch
  // expects: "refs/heads/main" becomes "main". --no-guess keeps git from creating a local branch
  // after a remote one of the same name.
  if (plan["detached"] == true)
    git(work, {"switch", "--no-guess", "--detach", oid});
  else
    git(work, {"switch", "--no-guess", "--", ref.substr(std::string_view(BRANCH_PREFIX).size())});
  // A branch may have moved after the plan resolved it, so the result is compared with the
  // reviewed id. The refusal does not switch back.
  if (resolve(work, "HEAD") != oid)
    throw UserError("Checkout did not reach the reviewed revision. Inspect Git history before continuing.");
  vault::append(project, "control", "user", "Completed working-copy checkout",
                Json{{"previousHead", plan["previousHead"]}, {"head", oid}, {"ref", ref}}, journal);
  // Read after the switch, so the returned state describes the new checkout.
  auto view = agent_git::state(row);
  view["checkout"] = plan;
  return view;
}

}  // namespace quorvel::workers::git_review

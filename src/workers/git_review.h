#pragma once
// Git review of working copies: bounded, read-only git views of one session's isolated
// working copy (its references, a history graph, the files of a revision, the files of
// a commit, comparisons) and the owner's two-step reviewed checkout of one of its
// revisions. Every git command runs through the isolated runner workers::agent_git::git.
// Every refusal is a UserError with the owner's sentence; a git time-out is
// process::Timeout. Session records are rows of `sessions` (`id`, `project`, `workspace`).
#include <filesystem>
#include <string>

#include "platform/json.h"

namespace quorvel::workers::git_review {

namespace fs = std::filesystem;

// The working copy of session `row`: its `workspace`, which must be the folder
// ".quorvel/workspaces/<id>" of its project itself (no link to it), hold a `.git` folder
// of its own and be its own git top level. "Use an initialized, isolated working copy."
// otherwise; the safe-path refusals and "The Git root is not this isolated workspace." pass on.
fs::path workspace(const Json& row);

// The first 200 of the working copy's branches, remote branches and tags, sorted by
// full name: [{name, oid, subject}]. References beyond them are left out silently.
Json refs(const fs::path& work);

// The full commit id of `ref`, which must be "HEAD", 7 to 64 hexadecimal digits or the
// full name of one of `refs`, at most 250 characters. "Choose a saved revision or branch
// from this working copy." otherwise; git's own refusal when it names no single commit.
std::string resolve(const fs::path& work, const Json& ref);

// `name` unchanged when it is a plain relative path ("/" between non-empty parts other
// than "." and "..", no backslash, colon or NUL) outside `.git` and `.quorvel*` (any case)
// that the safe-path check passes in the working copy now. "Choose a relative file path
// from the revision." or "Internal metadata cannot be inspected as a project file."
std::string path_name(const fs::path& work, const Json& name);

// Every file entry of commit `oid`, recursively in git's order: [{path, mode, kind, oid,
// bytes (null without a size)}]. "This revision has too many files for the current
// viewer." when git's listing is longer than 1,000,000 characters.
Json tree(const fs::path& work, const std::string& oid);

// The change entries [{status, oldPath (renames and copies), path}] of git's "-z
// --name-status" output. "Unexpected Git change record." or "Incomplete Git rename record."
Json changed_files(const std::string& raw);

// The view "commit": {oid, files (the first 500 changes of commit `ref`, renames found,
// a root commit all added), truncated}.
Json commit_files(const Json& row, const Json& query);

// The view "compare" of `base` and `head` (both "HEAD" by default) in `mode` "direct"
// (default) or "merge-base": {base, head, effectiveBase, mergeBase, ahead, behind, mode,
// files (500, the whole tree), filesTruncated, patch (60,000 characters, narrowed to
// `path` when given), patchTruncated}. "Choose direct or merge-base comparison.", "These
// revisions have no common ancestor. Use direct comparison."
Json comparison(const Json& row, const Json& query);

// The view "graph": one page (`offset` 0..100,000, default 0; `limit` 1..500, default
// 100) of the commits reachable from HEAD and every reference, in topological order:
// {commits [{oid, parents, time, subject, author, refs}], truncated, nextOffset, refs,
// head, scope}. "Use a numeric history page.", "Use a history page of 1–500 commits."
Json graph(const Json& row, const Json& query);

// The view "revision" of `ref` (default "HEAD"): {oid, files (the first 500 tree
// entries), truncated} and, with a `path`, {path, exists, isBinary, content} of that file
// of the whole tree. "Choose a regular file in this revision.", "The revision viewer
// supports files up to 2 MB."
Json revision(const Json& row, const Json& query);

// The preview of a checkout of `ref` (text, or null when absent): {ref, oid, previousHead,
// reviewToken, files, bytes, detached, detail} once the working copy is clean, no git
// operation is under way, no filter is configured and every file of the target is a
// plain UTF-8 source file of the project's scope within its limits. Only reads; the
// token digests HEAD, the target, `ref`, the working copy's source inventory and its index.
Json checkout_plan(const Json& row, const Json& ref);

// Switches the working copy to `body["ref"]` (a branch for "refs/heads/...", detached
// otherwise) when `body["reviewToken"]` equals a fresh plan's token, journals the reviewed
// and the completed checkout in the project's vault and returns the working copy's state
// with `checkout` the plan. "The working copy or target changed. Preview checkout
// again.", "Checkout did not reach the reviewed revision. Inspect Git history before
// continuing." The caller holds the session in maintenance.
Json checkout(const Json& row, const Json& body);

// The view that `query["inspect"]` names ("graph", the default, "compare", "revision",
// "commit", "checkout") of the working copy of session `row`; every query value is text.
// "Unknown Git inspection." for any other name.
Json inspect(const Json& row, const Json& query);

}  // namespace quorvel::workers::git_review

#pragma once
// A private git history for each agent working copy, and the one way the service runs
// host git: isolated from the host's git configuration, hooks, file-system monitor and
// prompts, with a fixed time-out. A protected working copy is never touched by host
// git: its commands run in its container. The connected project is never committed to.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace quorvel::sessions::agent_git {

namespace fs = std::filesystem;

// Runs git with `args` in `work` and returns its standard output as printed; `input`,
// when given, goes to git's standard input. Host git gets no inherited GIT_* variable,
// no global or system configuration, no hooks, no file-system monitor and no terminal
// prompt, and 30 s. UserError "Git is not installed on this host.", UserError with the
// last 1,000 characters of git's trimmed error output on a non-zero exit ("Git could
// not complete the operation." when it printed none), UserError for output that is not
// UTF-8, process::Timeout past 30 s.
std::string git(const fs::path& work, const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt);

// As git, with output that is not UTF-8 shown with replacement characters: for showing
// files in other encodings, never for names git hands back.
std::string git_shown(const fs::path& work, const std::vector<std::string>& args);

// Makes the existing folder `work`, which has no git metadata, a repository with the
// working copies' fixed identity, `core.autocrlf` false and the excludes ".quorvel*"
// and "node_modules/". No commit, no branch name. Stops at the first failing step.
void initialize(const fs::path& work);

// The history view of session `row`'s working copy (`workspace`): without usable
// history `available` false, `installed`, `canImportHistory`, `detail`; with it
// `available` true, `branch`, `branches`, `status`, `history` (20 commits), `diff`,
// `patch` (60,000 characters), `patchTruncated`, `isolation`. Only reads. UserError
// "The Git root is not this isolated workspace." when the copy's git root is another folder.
Json state(const Json& row);

// The owner's action `body["action"]` ("git-init", "git-commit", "git-branch",
// "git-import-history") on session `row` (`id`, `project`, `workspace`, `status` ready
// for git), whose caller keeps the session in maintenance meanwhile. Journals it and
// returns the view afterwards; refusals are UserErrors with the owner's sentence.
Json action(const Json& row, const Json& body);

// Copies the connected project's committed history (every branch as a saved snapshot
// under refs/remotes/source, every tag, and the own branch "quorvel/<session id>" at
// the project's HEAD) into the working copy of session `row`, which has no `.git`
// yet; the working copy's files and the project are only read. Returns `sourceHead`
// and `branch`. Refusals are UserErrors; nothing is left behind when it fails.
Json import_history(const Json& row);

}  // namespace quorvel::sessions::agent_git

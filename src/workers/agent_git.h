#pragma once
// The one way the service runs git on a working copy or a repository of the owner's:
// host git isolated from the host's git configuration, hooks, file-system monitor and
// prompts, and from the programs a working copy's own configuration names, with a fixed
// time-out; a protected working copy is never touched by host git, its commands run in
// its container. Beside it the owner's read-only history view of a working copy.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "workers/protected_git.h"

namespace quorvel::workers::agent_git {

namespace fs = std::filesystem;

// Git printed bytes that are not UTF-8 where text was asked for.
using protected_git::NotUtf8;

// Runs git with `args` in `work` and returns its standard output as printed; `input`,
// when given, goes to git's standard input. Host git gets no inherited GIT_* variable,
// no global or system configuration, no hooks, no file-system monitor, no terminal
// prompt, no signature check in logs, no switch into submodules, and every filter
// driver that the folder's own configuration (with its includes) names emptied, so that
// no program of the working copy's choosing runs on the host; and 30 s. UserError "Git is not installed on this
// host.", UserError with the last 1,000 characters of git's trimmed error output on a
// non-zero exit ("Git could not complete the operation." when it printed none),
// NotUtf8 for output that is not UTF-8, process::Timeout past 30 s.
std::string git(const fs::path& work, const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt);

// As git, with output that is not UTF-8 shown with replacement characters: for showing
// files in other encodings, never for names git hands back.
std::string git_shown(const fs::path& work, const std::vector<std::string>& args);

// Makes the existing folder `work`, which has no git metadata, a repository with the
// working copies' fixed identity, `core.autocrlf` false and the excludes ".quorvel*"
// and "node_modules/" (written in the container of a protected working copy). No
// commit, no branch name. Stops at the first failing step.
void initialize(const fs::path& work);

// The history view of session `row`'s working copy (`workspace`): without usable
// history `available` false, `installed`, `canImportHistory`, `detail`; with it
// `available` true, `branch`, `branches`, `status`, `history` (20 commits), `diff`,
// `patch` (60,000 characters), `patchTruncated`, `isolation`; the status and the changes
// never look into linked repositories (submodules). Only reads. UserError
// "The Git root is not this isolated workspace." when the copy's git root is another folder.
Json state(const Json& row);

}  // namespace quorvel::workers::agent_git

#pragma once
// A private git history for each agent working copy, on the owner's word. The
// connected project is never committed to.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "workers/agent_git.h"

namespace quorvel::sessions::agent_git {

namespace fs = std::filesystem;

// The isolated git runner, the working copies' repository set-up and the history view
// stand one floor down, beside the git review of working copies, which runs all its git
// through them too, and the protected history import, which sets up its repository.
using workers::agent_git::git;
using workers::agent_git::git_shown;
using workers::agent_git::initialize;
using workers::agent_git::state;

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

#pragma once
// The project history import of a protected working copy: host git only reads the
// project's repository, and git inside the worker container builds the copy's history.
#include <filesystem>

#include "platform/json.h"

namespace quorvel::workers::protected_history {

// Imports the project's committed history into the protected working copy of session
// `row` (`id`, `project`, `workspace`): every branch under refs/remotes/source, every tag,
// the copy's own branch "quorvel/<session id>" at the project's HEAD (its files not in the
// copy marked skip-worktree) and `.git/quorvel-source.json`. Returns `sourceHead`,
// `branch` and `transport` "staged-bundle". Refuses (UserError) with the owner's
// sentence; the project is only read, and the copy changes only by the final rename.
Json import_history(const Json& row);

// Returns when `root` is an ordinary local git metadata folder: a plain folder with no
// link anywhere below it, no alternates and no `commondir`. Refuses (UserError) otherwise.
void plain_tree(const std::filesystem::path& root);

}  // namespace quorvel::workers::protected_history

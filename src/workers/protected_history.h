#pragma once
// The project history import of a protected working copy: host git only reads the
// project's repository, and git inside the worker container builds the copy's history.
#include "platform/json.h"

namespace quorvel::workers::protected_history {

// Imports the project's committed history into the protected working copy of session
// `row` (`id`, `project`, `workspace`); returns `sourceHead`, `branch` and `transport`.
Json import_history(const Json& row);

}  // namespace quorvel::workers::protected_history

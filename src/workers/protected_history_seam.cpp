#include "workers/protected_history.h"

#include "platform/errors.h"

namespace quorvel::workers::protected_history {

// Comes with the protected worker containers, before which no working copy is protected.
Json import_history(const Json&) {
  throw UserError("Protected Git operation did not complete. Check the worker image and saved repository.");
}

}  // namespace quorvel::workers::protected_history

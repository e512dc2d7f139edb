#include "workers/git_review.h"

#include "platform/errors.h"

namespace quorvel::workers::git_review {

namespace {

constexpr const char* VIEWS[] = {"graph", "compare", "revision", "commit", "checkout"};

}  // namespace

// The views and the checkout come with the git review component; until then the
// known views are refused as unavailable rather than answered empty.
Json inspect(const Json&, const Json& query) {
  const auto name = query.value("inspect", std::string("graph"));
  for (const auto* view : VIEWS)
    if (name == view) throw UserError("Git review of working copies is not available yet.");
  throw UserError("Unknown Git inspection.");
}

Json checkout(const Json&, const Json&) {
  throw UserError("Git review of working copies is not available yet.");
}

}  // namespace quorvel::workers::git_review

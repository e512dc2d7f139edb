#pragma once
// Git review of working copies: bounded, read-only git views of a session's working
// copy and the owner's reviewed checkout of one of its revisions.
#include "platform/json.h"

namespace quorvel::workers::git_review {

// One read-only git view of the working copy of session `row`, chosen by `inspect` in
// `query` ("graph", "compare", "revision", "commit", "checkout"); every other parameter
// is text. UserError "Unknown Git inspection." for another name, and for every refusal.
Json inspect(const Json& row, const Json& query);

// Switches the working copy of session `row` to the revision the owner reviewed, when
// the body's `reviewToken` still matches the checkout plan; journals the checkout.
Json checkout(const Json& row, const Json& body);

}  // namespace quorvel::workers::git_review

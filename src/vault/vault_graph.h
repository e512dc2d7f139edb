#pragma once
// Bounded questions over the project vault's records: a paged text search, and a walk
// along the owner's links of up to three levels. A link is reported only when the
// record at its far end is visible to the caller too, so nothing of a record the
// caller may not see (not even its id) reaches an answer.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::vault::vault_graph {

// `body` may hold `query` (text of at most 300 code points, default ""), `entryId`
// (a non-empty value selects the walk), `after` (integer >= 0, default 0), `limit`
// (integer 1..100, default 50) and `depth` (integer 0..3, default 1); anything else
// is refused with UserError "Use a short query, up to 100 results and 0–3
// relationship levels." The text search answers {nodes, links [], nextCursor}; the
// walk {nodes (the entry first), links, truncated, depth}, or UserError "This
// knowledge record is unavailable." for an entry the caller cannot see. The caller is
// the owner (`owner`) or an agent with its department and session. Changes nothing.
Json query(const std::filesystem::path& project, const Json& body,
           const std::optional<std::string>& agent = std::nullopt,
           const std::optional<std::string>& department = std::nullopt,
           const std::optional<std::string>& session = std::nullopt, bool owner = false);

}  // namespace quorvel::vault::vault_graph

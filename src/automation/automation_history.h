#pragma once
// The owner's delivery history: one row per delivery intent of a project, newest
// first, with its attempts, the state of its queued message and of the agent turn
// that message started, and where the work stands. Read only.
#include <optional>
#include <string>
#include <utility>

#include "platform/json.h"

namespace quorvel::automation {
class ProjectAutomation;
}

namespace quorvel::automation::automation_history {

// The history row query without condition, order or limit; callers append " WHERE "
// and conditions on the alias `d` (trigger_deliveries), values always bound.
extern const char* const SELECT;

// One page of `project`'s history: `history` (at most `limit` rows, newest first),
// `nextCursor` (null on the last page) and `policy`. `before` is an earlier page's
// cursor, `status` one delivery status; none or empty means no condition. Refuses,
// in this order, "Choose a history page size from 1 to 100.", "Choose a saved
// delivery status." and "Use the saved history cursor.", before reading anything.
Json page(automation::ProjectAutomation& automation, const std::string& project,
          const std::optional<std::string>& before = std::nullopt,
          const std::optional<std::string>& status = std::nullopt, long long limit = 50);

// Sets `progress` and `progressDetail` on every row of `rows`; returns `rows`.
Json& enrich(Json& rows);

// Where one row's work stands: the turn outranks the message, the message the intent.
std::pair<std::string, std::string> progress(const Json& row);

}  // namespace quorvel::automation::automation_history

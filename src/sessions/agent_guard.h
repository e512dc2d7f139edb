#pragma once
// The loop guard: per-session health levels with a fixed beat.
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::sessions {
class AgentRoad;
}

namespace quorvel::sessions::agent_guard {

// Creates `guard_policies` and `guard_states` when absent.
void setup(platform::sqlite::Connection& db);

// One loop-guard beat over the open sessions.
void tick(AgentRoad& road);

// The guard's restriction of the session `row` for `tool` (none: any work), or none.
std::optional<std::string> restriction(platform::sqlite::Connection& db, const Json& row,
                                       const std::optional<std::string>& tool);

// Updates the guard state of session `row` from the hook `event`.
void observe(platform::sqlite::Connection& db, const Json& row, const Json& event);

// The guard's notice for session `row`: empty text while its level is healthy or the
// project's guard is off, else a line of its own. Reads only.
std::string notice(platform::sqlite::Connection& db, const Json& row);

}  // namespace quorvel::sessions::agent_guard

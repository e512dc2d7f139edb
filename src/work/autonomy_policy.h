#pragma once
// The per-project autonomy policy: modes, limits and dispatch rules.
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::work::autonomy_policy {

// Creates `autonomy_policies` when absent.
void setup(platform::sqlite::Connection& db);

// The project's saved policy over the defaults, with its `version` (0 while none is saved).
Json read(platform::sqlite::Connection& db, const std::string& project);

// True while the whole database holds fewer than 6 open sessions and the project
// fewer than its policy's `maxOpenSessions`.
bool capacity(platform::sqlite::Connection& db, const std::string& project);

// The effective policy of the session `row`'s project and agent (`mode`,
// `maxTools`, `maxSeconds`, `maxTurns`, ...). Reads only.
Json effective(platform::sqlite::Connection& db, const Json& row);

// True when the session's `turns` is below `maxTurns` and either `source` is "user"
// or the mode is not "direct". Reads only.
bool dispatch_allowed(platform::sqlite::Connection& db, const Json& row, const std::string& source);

}  // namespace quorvel::work::autonomy_policy

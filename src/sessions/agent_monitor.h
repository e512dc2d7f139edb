#pragma once
// The progress snapshot of one agent session for the owner's list: its queue, the
// message it works on with the mission step or structured request behind it, the last
// tool boundary and the time of the running turn. Derived from stored records only.
#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::sessions::agent_monitor {

// The snapshot of session `row`, read on `db` inside the caller's use of the session
// database, with `now` the wall clock in seconds since the epoch. Writes nothing; a
// failed query or an unreadable hook receipt propagates.
Json snapshot(platform::sqlite::Connection& db, const Json& row, double now);

}  // namespace quorvel::sessions::agent_monitor

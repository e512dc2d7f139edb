#pragma once
// The progress snapshot of one agent session for the owner's list: its queue, the
// message it works on with the mission step or structured request behind it, the last
// tool boundary and the time of the running turn. Derived from stored records only.
#include <map>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::sessions::agent_monitor {

// The message counts by status of every session of `project` that has messages, by
// session id, read in one pass; each object's statuses in sorted order.
std::map<std::string, Json> queues(platform::sqlite::Connection& db, const std::string& project);

// The snapshot of session `row` with its `queue` (from `queues`; an empty object for a
// session without messages), read on `db` inside the caller's use of the session
// database, with `now` the wall clock in seconds since the epoch. Writes nothing; a
// failed query or an unreadable hook receipt propagates.
Json snapshot(platform::sqlite::Connection& db, const Json& row, double now, Json queue);

}  // namespace quorvel::sessions::agent_monitor

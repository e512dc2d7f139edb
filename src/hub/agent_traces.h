#pragma once
// Public trace events and spans of agent sessions.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::hub::agent_traces {

// Inside the session manager's first database use: creates the trace tables.
void setup(platform::sqlite::Connection& db);

// Trace bookkeeping of one stored session event, on the caller's transaction.
void capture(platform::sqlite::Connection& db, const std::string& sid, const std::string& kind,
             const std::string& body, std::int64_t event_seq);

// The trace of one mission event (`kind`, `body`) of mission `mid`, on the caller's
// transaction; nothing when no such mission exists.
void mission(platform::sqlite::Connection& db, const std::string& mid, const std::string& kind, const Json& body);

// The answer of the trace event stream of `project` from cursor `after`, filtered by
// session `sid` and mission `mid`: server-sent events for about 25 s, written by its
// Response::stream, which ends within a second of the manager's stop or the listener's
// close. The first page is read before the answer is returned, so that its refusals
// (UserError) come before anything is written.
platform::http::Response stream(AgentSessions& manager, const std::string& project, long long after,
                                const std::optional<std::string>& sid, const std::optional<std::string>& mid);

}  // namespace quorvel::hub::agent_traces

#pragma once
// Public trace events and spans of agent sessions.
#include <cstdint>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub::agent_traces {

// Inside the session manager's first database use: creates the trace tables.
void setup(platform::sqlite::Connection& db);

// Trace bookkeeping of one stored session event, on the caller's transaction.
void capture(platform::sqlite::Connection& db, const std::string& sid, const std::string& kind,
             const std::string& body, std::int64_t event_seq);

// The trace of one mission event (`kind`, `body`) of mission `mid`, on the caller's
// transaction; nothing when no such mission exists.
void mission(platform::sqlite::Connection& db, const std::string& mid, const std::string& kind, const Json& body);

}  // namespace quorvel::hub::agent_traces

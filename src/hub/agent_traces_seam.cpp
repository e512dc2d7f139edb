#include "hub/agent_traces.h"

#include "platform/errors.h"

namespace quorvel::hub::agent_traces {

// The span table that the start-up recovery reads; the event table and the index
// come with the observability component.
void setup(platform::sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS trace_spans(id TEXT PRIMARY KEY, project, session_id, message_id, mission_id, "
      "step_id, kind, name, started, finished, status TEXT, duration_ms REAL)");
}

void capture(platform::sqlite::Connection&, const std::string&, const std::string&, const std::string&,
             std::int64_t) {}

void mission(platform::sqlite::Connection&, const std::string&, const std::string&, const Json&) {}

// The event table that the stream pages through comes with the observability component.
platform::http::Response stream(AgentSessions&, const std::string&, long long, const std::optional<std::string>&,
                                const std::optional<std::string>&) {
  throw Refused(503, "Traces are not available in this version.");
}

}  // namespace quorvel::hub::agent_traces

#include "hub/agent_traces.h"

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

}  // namespace quorvel::hub::agent_traces

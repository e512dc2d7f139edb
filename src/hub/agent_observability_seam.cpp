#include "hub/agent_observability.h"
#include "hub/agent_sessions.h"
#include "hub/provider_metrics.h"
#include "platform/errors.h"
#include "platform/sqlite.h"

namespace quorvel::hub {

// The transcript capture comes with the observability component; until then the token
// usage and its transcript cursors exist with no rows written by the service, beside
// the provider cost tables, so that the usage budgets and the metric intake can read them.
Observability::Observability(AgentSessions& sessions) : sessions(sessions) {
  sessions.db([](platform::sqlite::Connection& c) {
    c.script(
        "CREATE TABLE IF NOT EXISTS usage(session_id TEXT, message_id TEXT, model TEXT, input_tokens INTEGER, "
        "output_tokens INTEGER, cache_read_tokens INTEGER, cache_write_tokens INTEGER, "
        "PRIMARY KEY(session_id, message_id));"
        "CREATE TABLE IF NOT EXISTS usage_cursors(session_id TEXT PRIMARY KEY, path TEXT, offset INTEGER, "
        "caught_up INTEGER)");
    hub::provider_metrics::setup(c);
  });
}

void Observability::capture(const Json&, const Json&, bool) {}

// Output evaluations come with the observability component.
Json Observability::evaluate(const std::string&, const Json&) {
  throw Unavailable("Output evaluations are not available in this version.");
}

// Until the observability component records token use, the view holds only the
// status-line metric views.
Json Observability::state(const std::string& project, const std::optional<std::string>& sid) {
  auto metrics = sessions.db([&](platform::sqlite::Connection& c) {
    return hub::provider_metrics::state(c, project, sid.value_or(""), sessions.wall());
  });
  return {{"usage", {{"metrics", std::move(metrics)}}}};
}

}  // namespace quorvel::hub

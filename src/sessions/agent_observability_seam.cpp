#include "platform/sqlite.h"
#include "providers/provider_metrics.h"
#include "sessions/agent_observability.h"
#include "sessions/agent_sessions.h"

namespace quorvel::sessions {

// The usage tables and the transcript capture come with the observability component;
// until then only the transcript cursors that the metric intake reads exist, with
// no rows, beside the provider cost tables.
Observability::Observability(AgentSessions& sessions) : sessions(sessions) {
  sessions.db([](platform::sqlite::Connection& c) {
    c.script("CREATE TABLE IF NOT EXISTS usage_cursors(session_id TEXT PRIMARY KEY, path TEXT, offset INTEGER, "
             "caught_up INTEGER)");
    providers::provider_metrics::setup(c);
  });
}

void Observability::capture(const Json&, const Json&, bool) {}

// Until the observability component records token use, the view holds only the
// status-line metric views.
Json Observability::state(const std::string& project, const std::optional<std::string>& sid) {
  auto metrics = sessions.db([&](platform::sqlite::Connection& c) {
    return providers::provider_metrics::state(c, project, sid.value_or(""), sessions.wall());
  });
  return {{"usage", {{"metrics", std::move(metrics)}}}};
}

}  // namespace quorvel::sessions

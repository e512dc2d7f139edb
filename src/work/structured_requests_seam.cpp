#include "platform/errors.h"
#include "work/structured_requests.h"

namespace quorvel::work {

// The request store comes with the structured requests component; until then no
// request exists, so none is active and none needs stopping.
StructuredRequests::StructuredRequests(sessions::AgentSessions& sessions) : sessions(sessions) {}

std::optional<Json> StructuredRequests::active(const Json&) { return std::nullopt; }

Json StructuredRequests::tool(const Json&, const std::string&, const Json&) {
  throw UserError("Use the request ID assigned to your current queue message.");
}

void StructuredRequests::stopped(const Json&, bool, const std::optional<std::string>&) {}

}  // namespace quorvel::work

#include "platform/errors.h"
#include "workers/closing_cleanup.h"

namespace quorvel::workers::closing_cleanup {

// Worker retirement comes with the city view and shared hires; until then no worker
// is offered for retirement and none can be retired.
Json candidates(hub::AgentSessions&, const std::string&, const std::string&) { return Json::array(); }

Json retire(hub::AgentSessions&, const std::string&, const Json&) {
  throw Unavailable("Retiring temporary workers after closing is not available yet.");
}

}  // namespace quorvel::workers::closing_cleanup

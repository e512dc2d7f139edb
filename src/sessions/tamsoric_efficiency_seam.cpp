#include "platform/errors.h"
#include "sessions/tamsoric_efficiency.h"

namespace quorvel::sessions::tamsoric_efficiency {

// The owner's working-copy file view that this read goes through comes with the
// owner session views.
Json mutable_artifact(hub::AgentSessions&, const Json&, const Json& args) {
  platform::required(args, "sessionId");
  platform::required(args, "path");
  throw Unavailable("Reading working-copy files is not available in this version.");
}

}  // namespace quorvel::sessions::tamsoric_efficiency

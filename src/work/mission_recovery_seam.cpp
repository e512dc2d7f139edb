#include "platform/errors.h"
#include "work/mission_recovery.h"

namespace quorvel::work::mission_recovery {

// The recovery overview comes with the mission recovery component.
Json describe(MissionEngine&, const std::string&, const Json&) {
  throw Unavailable("The mission recovery overview is not available in this version of Quorvel.");
}

}  // namespace quorvel::work::mission_recovery

#include "platform/errors.h"
#include "work/mission_artifacts.h"

namespace quorvel::work::mission_artifacts {

// Without the mission store no message is a step of a durable mission, so no saved
// artifact exists in any project.
Json read(sessions::AgentSessions&, const std::string&, const Json&) {
  throw UserError("This saved artifact is unavailable in the selected project.");
}

}  // namespace quorvel::work::mission_artifacts

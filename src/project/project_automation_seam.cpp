#include "project/project_automation.h"

namespace quorvel::project {

// Triggers come with the project automation component; until then none is due.
ProjectAutomation::ProjectAutomation(sessions::AgentSessions& sessions) : sessions(sessions) {}

void ProjectAutomation::tick() {}

}  // namespace quorvel::project

#include "project/project_goals.h"

namespace quorvel::project {

// Goals come with the project goals component; until then none is active.
Goals::Goals(sessions::AgentSessions& manager) : manager(manager) {}

void Goals::tick() {}

void Goals::stopped(const Json&, bool) {}

}  // namespace quorvel::project

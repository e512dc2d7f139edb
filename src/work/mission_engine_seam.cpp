#include "work/mission_engine.h"

namespace quorvel::work {

// The mission store comes with the mission engine; until then no mission runs.
MissionEngine::MissionEngine(sessions::AgentSessions& sessions) : sessions(sessions) {}

void MissionEngine::tick() {}

void MissionEngine::stopped(const Json&, bool) {}

}  // namespace quorvel::work

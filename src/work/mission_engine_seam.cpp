#include "platform/errors.h"
#include "work/mission_engine.h"

namespace quorvel::work {

// The mission store comes with the mission engine; until then no mission runs.
MissionEngine::MissionEngine(sessions::AgentSessions& sessions) : sessions(sessions) {}

void MissionEngine::tick() {}

Json MissionEngine::action(const std::string&, const Json&) {
  throw Unavailable("Durable missions are not available in this version.");
}

void MissionEngine::stopped(const Json&, bool) {}

}  // namespace quorvel::work

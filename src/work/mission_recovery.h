#pragma once
// The read-only recovery overview of a stopped mission.
#include <string>

#include "platform/json.h"

namespace quorvel::work {
class MissionEngine;
}

namespace quorvel::work::mission_recovery {

// The per-step recovery overview of mission `id` (`body`); starts nothing.
Json describe(MissionEngine& engine, const std::string& project, const Json& body);

}  // namespace quorvel::work::mission_recovery

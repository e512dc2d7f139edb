#pragma once
// Hypothetical alternative outcomes of a mission step, explored on a copy of the
// workflow checkpoints.
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::work {
class MissionEngine;
}

namespace quorvel::work::mission_time_travel {

// Creates `mission_alternatives` when absent.
void setup(platform::sqlite::Connection& db);

// Explores the outcome `outcome` of step `stepId` of mission `id` (`body`), idempotent
// by `commandId`; starts no agent and leaves the mission unchanged.
Json create(MissionEngine& engine, const std::string& project, const Json& body);

}  // namespace quorvel::work::mission_time_travel

#pragma once
// Review-and-repair revisions of missions with a review policy, and the revision
// families that the owner's start, resume, pause and cancel reach first.
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::work {
class MissionEngine;
}

namespace quorvel::work::mission_revisions {

// The revision family's own handling of the action `name` on the mission `row` of
// `project`, or none when the engine handles it itself.
std::optional<Json> family_action(MissionEngine& engine, const std::string& project, const Json& row,
                                  const std::string& name);

// One supervision pass over the review-and-repair families; errors of one family are
// stored on its mission.
void advance_families(MissionEngine& engine);

}  // namespace quorvel::work::mission_revisions

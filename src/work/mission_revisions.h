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

// The family rows of root `rid` (the `mission_revisions` columns and the child's
// `mission_status`), revision ascending; a row whose child mission is gone is left out.
Json children(MissionEngine& engine, const std::string& rid);

// Asks the owner, once per root, why automatic repair of `root` stopped (`reason`), in
// the session of the newest review-step command of `last` (else its newest command);
// asks nothing when `last` has no command.
void question(MissionEngine& engine, const Json& root, const Json& last, const std::string& reason);

// One supervision step over the family of the `blocked` or `revising` root `root`:
// finishes it, lets it run, hands it to the owner or creates the next revision child.
// Failures reach the caller.
void advance(MissionEngine& engine, const Json& root);

// The revision family's own handling of the action `name` on the mission `row` of
// `project`, or none when the engine handles it itself.
std::optional<Json> family_action(MissionEngine& engine, const std::string& project, const Json& row,
                                  const std::string& name);

// One supervision pass over the review-and-repair families; errors of one family are
// stored on its mission.
void advance_families(MissionEngine& engine);

}  // namespace quorvel::work::mission_revisions

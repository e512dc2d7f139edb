#include "work/mission_revisions.h"

namespace quorvel::work::mission_revisions {

// Revision children come with the mission revisions component; until then no mission
// has a family and nothing is supervised.
std::optional<Json> family_action(MissionEngine&, const std::string&, const Json&, const std::string&) {
  return std::nullopt;
}

void advance_families(MissionEngine&) {}

}  // namespace quorvel::work::mission_revisions

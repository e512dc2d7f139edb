#include "platform/errors.h"
#include "work/mission_forks.h"

namespace quorvel::work::mission_forks {

// Follow-up drafts come with the mission recovery component; until then no mission is
// one, so nothing needs checking.
void validate_execution(MissionEngine&, const std::string&, const Json&) {}

Json create(MissionEngine&, const std::string&, const Json&) {
  throw Unavailable("Follow-up mission drafts are not available in this version of Quorvel.");
}

}  // namespace quorvel::work::mission_forks

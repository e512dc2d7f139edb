// The capability report comes with its own Part of the project profiles; until then it
// says that the folder has not been checked rather than claiming it is ready.
#include "project/project_profiles.h"

namespace quorvel::project {

Json capabilities(const Json&) {
  return {{"ready", false}, {"errors", Json::array({"The capability report is not available yet."})}};
}

}  // namespace quorvel::project

#include "work/mission_supervision.h"

namespace quorvel::work::mission_supervision {

// Waiting explanations come with the mission supervision component; until then a
// mission has none.
Json describe(platform::sqlite::Connection&, const Json&) { return nullptr; }

}  // namespace quorvel::work::mission_supervision

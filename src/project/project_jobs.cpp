#include "project/project_jobs.h"

namespace quorvel::project {

// Connecting a folder comes with the connected-folder component; until then no
// project is connected and there is nothing to recover.
std::optional<Json> configuration(service::Runner&) { return std::nullopt; }

void recover(service::Runner&) {}

}  // namespace quorvel::project

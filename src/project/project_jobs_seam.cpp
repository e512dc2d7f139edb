/*
 * Places each job folder under "runs" in the data folder, named by run id.
 */
#include "project/project_jobs.h"

#include "service/runner.h"

namespace quorvel::project {

fs::path folder_for(service::Runner& runner, const std::string& rid) { return runner.data / "runs" / rid; }

}  // namespace quorvel::project

// Agent turns of a job as structured requests on the agents' persistent sessions.
#include "platform/errors.h"
#include "project/project_jobs.h"

namespace quorvel::project {

// The structured requests that carry these turns come with their own component; until
// then no agent can be asked.
Json ask(service::Runner&, const std::string&, const std::string&, const std::string&, const Json&) {
  throw UserError("Connect a project and start the persistent agent service before requesting a proposal.");
}

}  // namespace quorvel::project

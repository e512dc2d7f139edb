#pragma once
// Retirement of reviewed proposals that an applied revision replaced. Worked out afresh
// from the tasks' statuses and lineage whenever it is needed; never stored.
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::work {

// Given task maps (`id`, `status`, optional `project` with `path` and `parentId`), the
// id of each retired task mapped to the id of the applied revision that retired it.
Json retired(const Json& tasks);

// Refuses (UserError) a task that an applied revision has replaced; reads every project
// run and its run folder's project.json.
void guard_retired(service::Runner& runner, const std::string& rid);

}  // namespace quorvel::work

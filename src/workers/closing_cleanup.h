#pragma once
// Retiring the temporary workers of a closed closing run, once the owner has read its
// reports.
#include <string>

#include "platform/json.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::workers::closing_cleanup {

// The temporary specialists of run `rid`'s roster that may be retired now: a list of
// objects with `id`, `name` and `detail`; empty unless the run of `project` is closed.
Json candidates(hub::AgentSessions& manager, const std::string& project, const std::string& rid);

// The owner's retirement of the selected candidates (`agentIds`) after the closed run
// `id`: `retired` and `alreadyRetired`. Refusals are owner sentences.
Json retire(hub::AgentSessions& manager, const std::string& project, const Json& body);

}  // namespace quorvel::workers::closing_cleanup

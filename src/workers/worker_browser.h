#pragma once
// The browser worker's records of owner-approved browser actions inside a protected
// worker container, as the worker policy and its views use them.
#include "platform/json.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::workers::worker_browser {

// Creates table `browser_operations` when missing and marks every action left
// "running" as "uncertain", in one database use.
void setup(hub::AgentSessions& manager);

// The receipt of one `browser_operations` row: `commandId`, `status` and `result` (the
// stored JSON, or null when there is none).
Json receipt(const Json& row);

}  // namespace quorvel::workers::worker_browser

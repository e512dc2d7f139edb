#pragma once
// Browser actions of protected sessions: an agent asks for one exact action (open,
// inspect, click, fill), it is saved with an approval before anything runs, the owner
// approves it once, and the identical retry runs it in the headless browser inside the
// session's worker container under a short lease; its screenshot and any download land
// in the working copy and the saved row gets its receipt. Nothing is ever replayed.
#include <memory>
#include <string>

#include "platform/json.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::workers::protected_worker {
class Worker;
}

namespace quorvel::workers::worker_browser {

// Creates table `browser_operations` when missing and marks every action left
// "running" as "uncertain", in one database use.
void setup(hub::AgentSessions& manager);

// The receipt of one `browser_operations` row: `commandId`, `status` and `result` (the
// stored JSON, or null when there is none).
Json receipt(const Json& row);

// The agent tools "browser_context", "browser_request" and "browser_result" for the
// session `row`; the answer goes to the agent unchanged. Refuses (UserError) with the
// owner-facing sentence; an approved request starts `execute` on a thread of its own.
Json tool(hub::AgentSessions& manager, const Json& row, const std::string& name, const Json& args);

// Runs one approved action (`args` as it passed the checks) in `worker`'s container and
// saves its outcome: "completed", "not_sent" (nothing reached the browser) or
// "uncertain", with the vault's "Browser operation receipt". Never throws.
void execute(hub::AgentSessions& manager, const Json& row, protected_worker::Worker& worker, const Json& args);

}  // namespace quorvel::workers::worker_browser

#pragma once
// Versioned deterministic evaluation sets over immutable saved-output snapshots. The
// owner keeps, per connected project, named sets of explicit phrase checks, runs one
// saved version over given texts or saved agent answers through the evaluation helper,
// and labels single case results. The tables live in agent-sessions.sqlite3 and are
// created by the first use; rows are only ever added.
#include <optional>
#include <string>

#include "hub/agent_observability.h"
#include "platform/json.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::project::evaluation_datasets {

// Creates the set, run and feedback tables when missing, in one use of the database.
void setup(hub::AgentSessions& sessions);

// The owner view of `project`: every saved version with its cases, the 100 newest
// runs and labels, the 100 newest completed agent answers of its sessions, and the
// policy text. Creates the tables; otherwise reads only.
Json state(hub::AgentSessions& sessions, const std::string& project);

// The owner's "save-dataset", "evaluate-dataset" or "feedback" on `project`. A save
// answers {id, version} and needs the newest version's number for an existing set; a
// run answers the helper's result and is idempotent by `commandId` (a repeat runs no
// helper); feedback answers {saved: true}. `evaluator` replaces the installation's
// helper and its 90 s time-out. A journal failure after a stored save or run is written
// to standard error and the stored result is answered.
Json action(hub::AgentSessions& sessions, const std::string& project, const Json& body,
            const std::optional<hub::Evaluator>& evaluator = std::nullopt);

}  // namespace quorvel::project::evaluation_datasets

#pragma once
// Context maintenance: scheduled compaction and clearing of agent sessions' context.
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::project {
class ProjectAutomation;
}

namespace quorvel::sessions::context_maintenance {

// Creates the context maintenance tables in the caller's open use `db`.
void setup(platform::sqlite::Connection& db);

// One maintenance pass through the manager of `automation`; `now` defaults to the clock.
void tick(project::ProjectAutomation& automation, std::optional<double> now = std::nullopt);

// The project's context-maintenance view: `rules`, `history`, `sessions`, `detail`.
Json state(project::ProjectAutomation& automation, const std::string& project);

// One owner command ("save-context-rule", "run-context", "dismiss-context").
Json action(project::ProjectAutomation& automation, const std::string& project, const Json& body);

}  // namespace quorvel::sessions::context_maintenance

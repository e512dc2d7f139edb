#pragma once
// Owner views that join the session hub with the team: the team view with each agent's
// live session and chat history, and the owners that a vault note may name.
#include <optional>
#include <set>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::sessions {
class AgentRoad;
}

namespace quorvel::sessions::owner_views {

// GET /api/organization: the team view of the connected project (of `config` when
// given; none: no project) with, while the session manager runs, each agent's live
// session, its status and its last 40 chat entries. Writes nothing.
Json team_state(service::Runner& runner);
Json team_state(service::Runner& runner, const std::optional<Json>& config);

// The keys that a note of `project` with visibility `scope` may name: the ids of the
// agents in service ("agent"), their departments ("department") or the project's agent
// sessions in the view of `road` ("session", none without a road).
std::set<std::string> note_owners(service::Runner& runner, AgentRoad* road, const std::string& project,
                                  const std::string& scope);

}  // namespace quorvel::sessions::owner_views

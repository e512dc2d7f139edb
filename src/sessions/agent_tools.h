#pragma once
// The agent tools that the tool boundary answers itself, after the gate of
// `AgentRoad::tool` has admitted the call and stored its read receipt: the
// vault tools, skills, artifact reading, delegation and reports.
#include <array>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::sessions {
class AgentRoad;
}

namespace quorvel::sessions::agent_tools {

// The bare names of the service's own tools that the gate accepts.
inline constexpr std::array<std::string_view, 28> KNOWN_TOOLS = {
    "team",          "vault_read",        "vault_write",     "delegate",          "report",
    "artifact_read", "skills",            "recall",          "ask_owner",         "workflow_result",
    "plan_mission",  "knowledge",         "documents",       "sandbox_exec",      "task_context",
    "structured_result", "goal_context",  "goal_report",     "operation_context", "integrations",
    "integration_request", "generate_image", "remote_connections", "remote_request", "remote_operation",
    "browser_context", "browser_request", "browser_result"};

// How agent tools name the service's tools in their own hooks and settings.
inline constexpr std::string_view PREFIX = "mcp__quorvel__";

// One admitted call as the dispatch hands it on.
struct Call {
  AgentRoad& road;
  hub::AgentSessions& manager;
  const Json& row;    // the calling session's row
  const Json& args;   // the call's arguments, an object
  const Json& agent;  // the session agent's record in the project's team registry
};

// `vault_read`: the search of visible record summaries with the call's read-before
// `snapshot`, or with a non-empty `entryId` one chunk of that record's body.
// UserError "This vault record is unavailable." for a record the agent cannot see.
Json vault_read(const Call& call, const Json& snapshot);

// `vault_write`: records a decision, plan, note or result under the chosen scope, or
// hands a learning suggestion to project learning. Returns the saved record.
Json vault_write(const Call& call);

// `artifact_read`: the working-copy manifest, saved mission evidence or a working-copy
// file, chosen by `manifest` and `messageId`.
Json artifact_read(const Call& call);

// `delegate`: the chief hands work to a head, a head to a specialist of its own
// department. `agents` is the team registry's agents indexed by id.
Json delegate(const Call& call, const Json& agents);

// `report`: a delegated worker's result queued on its supervising session.
Json report(const Call& call);

// `skills`: the enabled skills the agent sees, listed without `name`; with a `name`, that
// skill in full, and for an installed package's skill its source, files and, asked by
// `resource`, the text of one of them.
Json skills(const Call& call);

}  // namespace quorvel::sessions::agent_tools

#pragma once
// Per-session tool blocks: tool names that the owner blocked for one agent session,
// saved under `gatedTools` in the session's controls so that they outlive its agent
// process (closed and interrupted sessions keep them; reopening restores them).
#include <string>

#include "platform/json.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::work::tool_gates {

// Blocks (`value` true) or unblocks (`value` false) the body's `tool` for the session
// `row` (only its `id` and `project` are used; the row is read again under
// `creation_lock`). A session that is not closed or interrupted is told at once
// through the terminal bridge, whose answer is laid over the saved controls. Returns
// `saved`, the sorted `gatedTools` and `detail`. Refuses, writing nothing: a name that
// is not a tool name or a `value` that is not a boolean, more than 64 blocks, and a
// session that is starting, in maintenance or closing. A failed bridge control leaves
// the controls as they were.
Json save(hub::AgentSessions& manager, const Json& row, const Json& body);

// True when the session `controls` object's `gatedTools` holds `name` or `name` with
// the prefix "mcp__quorvel__".
bool blocked(const Json& controls, const std::string& name);

// UserError "This tool is blocked for this session." when `blocked`.
void check(const Json& controls, const std::string& name);

}  // namespace quorvel::work::tool_gates

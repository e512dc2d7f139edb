#pragma once
// Agent runtime extensions: managed handoffs of budget-interrupted mission steps, the
// recovery turn's tool restriction and the working-copy manifest.
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
}
namespace quorvel::work {
class MissionEngine;
}

namespace quorvel::work::tamsoric_handoff {

// The restriction of a handoff recovery turn for the prefixed tool `tool`, or none.
// None while the opt-in extensions are off. Reads only, on the caller's transaction.
std::optional<std::string> restriction(platform::sqlite::Connection& db, const Json& row, const std::string& tool);

// The manifest of the calling session's working copy (`files`, `changedFiles`,
// `missingFiles`, `detail`). UserError "Use manifest:true with your own sessionId and
// path ., without messageId." unless the extensions are on and `args` names the
// caller's own `sessionId`, the `path` "." and no `messageId`.
Json manifest(hub::AgentSessions& manager, const Json& row, const Json& args);

// The message that the handoff continuation `message` continues, or `message` itself
// (always itself while the opt-in extensions are off). Reads only, on the caller's
// transaction.
std::string original(platform::sqlite::Connection& db, const std::string& message);

// Whether the interrupted step `messageId` of mission `id` (`body`) may continue in one
// bounded read-only handoff turn on the same session.
Json inspect(work::MissionEngine& engine, const std::string& project, const Json& body);

// Queues that handoff turn once.
Json recover(work::MissionEngine& engine, const std::string& project, const Json& body);

}  // namespace quorvel::work::tamsoric_handoff

#pragma once
// Context maintenance: scheduled compaction and clearing of agent sessions' context,
// and the binding of each session to the agent tool's own conversation id.
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::automation {
class ProjectAutomation;
}
namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::automation::context_maintenance {

// Creates the context maintenance tables in the caller's open use `db`.
void setup(platform::sqlite::Connection& db);

// One maintenance pass through the manager of `automation`; `now` defaults to the clock.
void tick(automation::ProjectAutomation& automation, std::optional<double> now = std::nullopt);

// The project's context-maintenance view: `rules`, `history`, `sessions`, `detail`.
Json state(automation::ProjectAutomation& automation, const std::string& project);

// One owner command ("save-context-rule", "run-context", "dismiss-context").
Json action(automation::ProjectAutomation& automation, const std::string& project, const Json& body);

// Binds or checks the agent tool's conversation id (`session_id` of the hook `event`)
// for session `row`; returns the row, or a copy with the newly bound `provider_id`.
// UserError when the id is missing or malformed, the tool runs in another folder, or
// the id belongs to another session.
Json identity(hub::AgentSessions& manager, const Json& row, const Json& event);

// Records a context boundary on PreCompact, and completes the session's pending
// compact or clear operation on the SessionStart that reports it.
void observe(hub::AgentSessions& manager, const Json& row, const Json& event);

// The command that the session's pending context operation typed into the terminal
// ("/compact" with its instruction folded, or "/clear"), or none while none was typed.
std::optional<std::string> pending_command(platform::sqlite::Connection& db, const std::string& sid);

// `text` with every run of white space folded to one space and none at either end.
std::string reflow(const std::string& text);

}  // namespace quorvel::automation::context_maintenance

#pragma once
// Context maintenance: compacting or clearing the conversation of an idle Claude Code
// session by typing the tool's own command into its terminal, on the owner's word or
// by a per-project rule; completion from the tool's hook events; and the identity
// gate that keeps each session to the conversation ids it is entitled to.
//
// Tables `context_rules`, `context_operations`, `provider_lineage`,
// `context_boundaries` and `context_compact_latches` of agent-sessions.sqlite3, all
// written through the manager's `db`. Times are seconds since the epoch (REAL).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "automation/context_maintenance.h"
#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::sessions::context_maintenance {

// Claude Code 2.1.351 takes a pasted command of about 800 characters or more as text
// for the model, shown as "[Pasted text #1]": the folded reminder of a compact command
// stays below that.
inline constexpr std::size_t COMPACT_REMINDER_LIMIT = 700;

// Creates the five tables in the caller's open use `db`; keeps every row.
void setup(platform::sqlite::Connection& db);

// The context view of `project`: `rules` (compact, then clear), `history` (at most 100
// operations, newest first), `sessions` (those neither closed nor interrupted), `detail`.
Json state(hub::AgentSessions& manager, const std::string& project);

// One owner command ("save-context-rule", "run-context", "dismiss-context") on
// `project`; the caller holds `creation_lock`. Refusals are UserError sentences; a
// missing required key is NotFound.
Json action(hub::AgentSessions& manager, const std::string& project, const Json& body);

// The sentence of the first hold that defers maintenance of session `row` (read on
// the open use `db`), or none. Changes nothing.
std::optional<std::string> blocked(platform::sqlite::Connection& db, const Json& row, const std::string& source = "user");

// Types the compact or clear command once into session `row`'s terminal and confirms
// it on screen before Enter: `id`, `status` and `duplicate`. Refusals are UserError;
// an unconfirmed paste is Unavailable; any failure after the operation was written
// leaves it `uncertain` and the session in `maintenance`.
Json start(hub::AgentSessions& manager, const Json& row, const Json& kind, const Json& cid,
           const Json& message = "", const std::string& source = "user");

// The words of `value` joined by single blanks.
std::string reflow(std::string_view value);

// The command of the session's newest `submitted` operation, as the tool submits it.
std::optional<std::string> pending_command(platform::sqlite::Connection& db, const std::string& sid);

// Records a compaction boundary on PreCompact and the compact latch on SessionStart
// "compact"; completes the session's open operation of the started kind.
void observe(hub::AgentSessions& manager, const Json& row, const Json& event);

// The identity gate of every hook event: the row, or a copy with the newly bound
// `provider_id`. UserError when the event's `session_id` is not one the session may take.
Json identity(hub::AgentSessions& manager, const Json& row, const Json& event);

// The schedule: expires unanswered operations, then runs every due and enabled rule
// on the idle sessions of its project over their threshold. `now` defaults to the
// manager's clock. Refusals and unconfirmed pastes of a start are passed over.
void tick(hub::AgentSessions& manager, std::optional<double> now = std::nullopt);

// Context maintenance as the project triggers reach it.
class Component final : public automation::ContextMaintenance {
 public:
  explicit Component(hub::AgentSessions& manager) : manager_(manager) {}
  void setup(platform::sqlite::Connection& db) override { context_maintenance::setup(db); }
  void tick(std::optional<double> now) override { context_maintenance::tick(manager_, now); }
  Json state(const std::string& project) override { return context_maintenance::state(manager_, project); }
  Json action(const std::string& project, const Json& body) override {
    return context_maintenance::action(manager_, project, body);
  }

 private:
  hub::AgentSessions& manager_;
};

}  // namespace quorvel::sessions::context_maintenance

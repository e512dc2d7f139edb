#pragma once
// Delivery contracts and versioned trigger edits.
//
// A contract is the frozen copy of a trigger's fields that one delivery sends: it is
// pinned when the intent is recorded, or captured from the trigger before an edit
// changes it, so an edit shapes only deliveries recorded after it. Tables
// `delivery_contracts` and `retired_triggers` of agent-sessions.sqlite3.
#include <array>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::automation {
class ProjectAutomation;
}

namespace quorvel::automation::automation_management {

// The trigger fields a delivery sends and to whom.
inline constexpr std::array<const char*, 9> FIELDS = {"id",   "project",          "name",   "agent",  "instruction",
                                                      "kind", "interval_seconds", "signal", "version"};

// Whether `value` is a JSON integer (never a boolean or a number with a fraction or
// exponent) from 60 to 31,536,000: the interval rule of every trigger write.
bool valid_interval(const Json& value);

// Whether `agent` names an agent of the team of `project` that is not retired.
bool active_agent(automation::ProjectAutomation& automation, const std::string& project, const Json& agent);

// Creates `delivery_contracts` and `retired_triggers` in the caller's use `db`.
void setup(platform::sqlite::Connection& db);

// Saves the contract of delivery `did` from the trigger `row` ("recorded at intent")
// unless one exists. NotFound when `row` lacks one of FIELDS.
void pin(platform::sqlite::Connection& db, const Json& row, const std::string& did);

// `row` with the nine fields of the saved contract of `did` in place of its own; with
// none saved, captures one from `row` ("legacy contract captured at migration") and
// returns `row` unchanged.
Json contract(platform::sqlite::Connection& db, const Json& row, const std::string& did);

// The owner's "update-trigger" or "retire-trigger" of `project` (the caller holds
// `creation_lock`): checks `version`, writes the trigger in one transaction after
// capturing the contracts of its existing deliveries, then journals. Answers `saved`,
// the new `version` and `detail`; refusals are UserError sentences, nothing written.
Json edit(automation::ProjectAutomation& automation, const std::string& project, const Json& body);

}  // namespace quorvel::automation::automation_management

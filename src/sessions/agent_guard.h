#pragma once
// The loop guard: a health level per live session ("healthy", "steering",
// "constrained", "stopped"), moved at most one step per beat from the signals that hook
// events leave in the session's guard state (repeated identical tool calls, an error
// storm, output velocity, output without progress). Its restriction and notice hold a
// troubled session to inspection, reports and owner questions. The guard keeps its
// levels apart from the owner's own holds and never lifts them.
//
// The operations that take `db` run inside the caller's `db` use of the session
// database (and so under the manager's lock); none opens, commits or locks by itself.
#include <array>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
}
namespace quorvel::sessions {
class AgentRoad;
}

namespace quorvel::sessions::agent_guard {

// The levels in order of severity (a level's position is its rank).
inline const std::array<std::string, 4> LEVELS = {"healthy", "steering", "constrained", "stopped"};

// The policy of a project that never saved one (without `version`).
const Json& default_policy();

// The tools a "constrained" session may still use, under their agent-visible names.
const std::set<std::string>& read_only_tools();

// Creates `guard_policies` and `guard_states` when absent.
void setup(platform::sqlite::Connection& db);

// The project's policy: `version` (0 while none is saved) and the saved settings as
// stored, else the defaults.
Json policy(platform::sqlite::Connection& db, const std::string& project);

// A fresh guard state record with every default; shares nothing with any other.
Json blank();

// The session's guard state: the stored body laid over a blank record (stored keys win,
// unknown stored keys are kept). Writes nothing.
Json read(platform::sqlite::Connection& db, const std::string& sid);

// Stores the whole record as the session's row.
void write(platform::sqlite::Connection& db, const std::string& sid, const Json& state);

// One step of session state `s` under policy `cfg` at `now` (seconds) with the session's
// cumulative `output` tokens; `working` while it works on a turn. Changes `level`,
// `reason`, `sample` and `noProgress` in place. Returns (changed, escalated).
std::pair<bool, bool> evaluate(Json& s, const Json& cfg, long long output, double now, bool working);

// One beat over every live session, all judged at `now` (the manager's clock when
// absent). A session whose steps fail is reported on standard error and the beat goes
// on with the next one.
void tick(AgentRoad& road, std::optional<double> now = std::nullopt);

// The guard's restriction of the session `row` for `tool` (none: any work), or none.
std::optional<std::string> restriction(platform::sqlite::Connection& db, const Json& row,
                                       const std::optional<std::string>& tool);

// Updates the guard state of session `row` from the hook `event` received at `now`
// (the wall clock when absent), and stores it.
void observe(platform::sqlite::Connection& db, const Json& row, const Json& event,
             std::optional<double> now = std::nullopt);

// The guard's notice for session `row`: empty text while its level is healthy or the
// project's guard is off, else a line of its own. Reads only.
std::string notice(platform::sqlite::Connection& db, const Json& row);

// The owner's loop-guard view of `project`: its policy, every session's guard state
// (newest first) and the fixed `detail`.
Json state(hub::AgentSessions& manager, const std::string& project);

// The owner's `reset` of one session's guard state or `save` of the project's whole
// policy (`policy`, with the `version` last read). Refusals are UserError (a reset
// without `sessionId`: NotFound); nothing is written before one.
Json action(hub::AgentSessions& manager, const std::string& project, const Json& body);

}  // namespace quorvel::sessions::agent_guard

#pragma once
// The per-project autonomy policy: its stored document with defaults, the complete
// rule set a submitted policy must pass, the owner's form, and the rules that turn
// it into decisions about running sessions (effective policy, dispatch, capacity).
//
// Every answer is read afresh from `autonomy_policies`, so a saved policy governs
// the next check of every caller. The functions taking a connection run inside the
// caller's use of the session manager's `db` and write nothing.
#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::work::autonomy_policy {

// The nine keys of a policy document with their defaults, in document order.
const Json& DEFAULT();
// Mode name -> label shown in the form: "direct", "reviewed", "workspace".
const Json& MODES();

struct Limit {
  const char* key;
  std::int64_t lowest;
  std::int64_t highest;
};
// The numeric limits with their inclusive bounds, in the order they are checked.
inline constexpr std::array<Limit, 4> LIMITS = {
    {{"maxOpenSessions", 1, 6}, {"maxTools", 1, 500}, {"maxSeconds", 30, 7200}, {"maxTurns", 1, 50}}};

// Open sessions allowed in the whole session database, all projects together.
inline constexpr std::int64_t OVERALL_OPEN_SESSIONS = 6;

// True for text that matches [A-Za-z][A-Za-z0-9_.:-]{0,159} in full.
bool tool_name(const Json& value);

// Creates `autonomy_policies` when absent.
void setup(platform::sqlite::Connection& db);

// The project's policy record: `version` (0 when never saved), the nine document keys
// over their defaults, then any further stored key. A new object at every call.
// Fails when the stored definition is not the JSON text of an object.
Json read(platform::sqlite::Connection& db, const std::string& project);

// Checks the submitted document `body["policy"]` against the complete rule set and
// returns it with both booleans present (taken from `skip_default` and `tests_default`
// when left out); nothing is clamped, sorted or made distinct. `agents` holds the ids
// of the project's saved agents. UserError with the first rule's sentence otherwise.
Json normalize(const Json& body, const std::set<std::string>& agents, bool skip_default = false,
               bool tests_default = false);

// The owner's form: the policy record's keys, then `modes`, `toolApprovalSettings`,
// `skipApprovalProviders` and `detail`.
Json state(hub::AgentSessions& manager, const std::string& project);

// Saves the submitted policy as the next version and journals it in the vault; returns
// the fresh form. Refuses a stale or missing `version` ("Autonomy settings changed.
// Refresh before saving.") before the document is looked at, then `normalize`'s
// refusals. A refused save writes nothing. Holds `creation_lock` from the version
// check through the row write.
Json save(hub::AgentSessions& manager, const std::string& project, const Json& body);

// The effective policy of the session `row` (it needs `project` and `agent`): the
// agent override's mode, the smaller of each limit, the union of blocked tools sorted
// by character code, and the project's booleans, `maxOpenSessions` and `version`.
Json effective(platform::sqlite::Connection& db, const Json& row);

// True when a queued message of `source` may be delivered to the session `row` now:
// its `turns` is below the effective `maxTurns` and the source is "user" or the
// effective mode is not "direct".
bool dispatch_allowed(platform::sqlite::Connection& db, const Json& row, const std::string& source);

// True while the whole database holds fewer than 6 open sessions and the project
// fewer than its saved `maxOpenSessions` (agent overrides play no part).
bool capacity(platform::sqlite::Connection& db, const std::string& project);

// The refusal of a call of the service's own tool `name` (bare, as the agent called
// it) by the effective policy: UserError "This tool is blocked by the saved project or
// agent policy." when `policy`'s `blockedTools` holds the name with the prefix
// "mcp__quorvel__" or the bare name.
void check_tool(const Json& policy, const std::string& name);

}  // namespace quorvel::work::autonomy_policy

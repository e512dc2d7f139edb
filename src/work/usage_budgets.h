#pragma once
// Cumulative usage budgets of a project: work-token and observed estimated-cost
// ceilings for the whole project and per agent, the usage measured from the session
// database, the hold reason of one session, and the owner's form.
//
// Nothing is cached: every total is aggregated from the raw usage, metrics and cost
// ledger rows at each call, so a changed ceiling or a new measurement applies at the
// next check. The functions taking a connection run inside the caller's use of the
// session manager's `db` and write nothing.
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::work::usage_budgets {

// The budget document of a project that saved nothing: both ceilings null, no agents.
const Json& DEFAULT();

// Creates `usage_budgets` when absent.
void setup(platform::sqlite::Connection& db);

// The project's budget record: `version` (0 when never saved), then the stored
// document's keys in their stored order (or a fresh copy of DEFAULT). Fails when the
// stored definition is not the JSON text of an object.
Json read(platform::sqlite::Connection& db, const std::string& project);

// The cumulative usage of every session of `project` (only `agent`'s when it is not
// empty), whatever their status: `workTokens`, `cacheReadTokens`, `providerMessages`,
// `maximumObservedEstimateUsd`, `observedCumulativeEstimateUsd`,
// `sessionsWithIncompleteCostHistory`, `costResetsObserved`, `sessionsWithoutCostEstimate`.
Json measured(platform::sqlite::Connection& db, const std::string& project, const std::string& agent = "");

// The owner-facing sentence that holds the session `row` (it needs `id`, `project`,
// `agent`, `turns` and may have `provider_profile`) because of its project's or
// agent's budgets, or none. `now` (seconds since the epoch, default the wall clock)
// judges whether the session's latest cost sample is current.
std::optional<std::string> reason(platform::sqlite::Connection& db, const Json& row,
                                  std::optional<double> now = std::nullopt);

// The owner's form: the budget record's keys, `measured` for the project,
// `agentUsage` per agent of the team registry, `holds` of the open sessions that a
// budget holds now, and `detail`.
Json state(hub::AgentSessions& manager, const std::string& project);

// Saves the complete submitted form `body["policy"]` as the next version and journals
// it in the vault; returns the fresh form. Refuses, writing nothing: an incomplete
// form, an invalid limit, an agent not in the team registry, then a stale or missing
// `version` ("Usage budgets changed. Refresh before saving."). Holds `creation_lock`
// from the version read through the row write.
Json save(hub::AgentSessions& manager, const std::string& project, const Json& body);

}  // namespace quorvel::work::usage_budgets

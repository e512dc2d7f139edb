#pragma once
// The service's side of the status-line metrics: accepting the cost and context
// samples that each agent process posts, the reset-aware cumulative cost estimate of
// every session, and the per-session metric views.
//
// Three tables in agent-sessions.sqlite3: `provider_metrics` (the latest accepted
// sample of each session), `provider_cost_segments` (`committed` plus `peak` is the
// session's observed cumulative estimate; a segment ends whenever the tool's running
// cost figure falls back) and `provider_cost_samples` (the newest COST_SAMPLES
// cost-bearing samples of each session).
#include <cstddef>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
class Observability;
}  // namespace quorvel::hub

namespace quorvel::hub::provider_metrics {

// How many cost samples each session keeps: older ones are dropped as new ones come
// in. The cumulative figures live in the other two tables and stay exact.
inline constexpr std::size_t COST_SAMPLES = 1000;

// Creates the three tables when missing and gives every metrics row with a cost but
// no segment row a segment equal to its maximum (complete only without resets).
// Runs inside the caller's transaction on `db`; existing segments are never changed.
void setup(platform::sqlite::Connection& db);

// Accepts one sample `body` for session `sid` presented with bearer `token`. Returns
// {"saved": true}, {"duplicate": true} (not newer than the stored sample) or
// {"ignored": true} (the session is closed, interrupted or closing). Refuses with
// UserError: an unknown session, "Invalid metric identity.", "The provider session
// changed.", "Invalid provider metric.", "Stale metric sample." (`sampledAt` not a
// finite number within 120 s before and 10 s after now) and "This metric sample belongs
// to an older process." (a `launchId` other than the agent configuration's current
// `metricsLaunchId`). Errors reading the configuration file pass through. The three
// rows of one sample are written in one transaction or not at all; the transcript
// usage capture of `observability` runs after the commit.
Json accept(AgentSessions& manager, Observability& observability, const std::string& sid, const Json& body,
            const std::string& token);

// The metric views of `project`'s sessions that have a metrics row (only `sid`'s when
// it is not empty), sessions of every status, in no fixed order. A view is `sessionId`,
// `agentId`, `sampledAt`, `stale` (more than 90 s before `now`), `costResetsObserved`,
// `maximumObservedEstimateUsd`, `observedCumulativeEstimateUsd`,
// `estimateCoverageComplete`, `estimateCoverageStart`, then the stored sample's
// `context`, `estimatedCostUsd` and `model`. `now` defaults to the wall clock.
Json state(platform::sqlite::Connection& db, const std::string& project, const std::string& sid = "",
           std::optional<double> now = std::nullopt);

}  // namespace quorvel::hub::provider_metrics

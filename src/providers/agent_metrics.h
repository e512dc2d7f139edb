#pragma once
// The status-line metrics component: a short-lived process that the agent tool
// starts at each refresh of its status line, with one JSON status sample on standard
// input. It posts the sample's allow-listed figures to the service that launched the
// session and prints one status line. It keeps no state and opens no listener.
#include <string>

namespace quorvel::providers::agent_metrics {

// The whole run for the agent configuration file `config`: reads its `sessionId`,
// `metricsLaunchId`, `origin` and `token`, then at most 65,536 characters of standard
// input (waiting 3 s at most for its end), posts the normalized sample to `origin` +
// "/api/agent-metrics" (3 s for the whole exchange) and prints exactly one line to
// standard output: "Quorvel | context <used> | estimate <cost>" once the service
// answered 2xx, else "Quorvel | metrics unavailable". Nothing goes to standard error.
// Returns the exit status: 0 once a line was printed.
int main(const std::string& config);

}  // namespace quorvel::providers::agent_metrics

#pragma once
// The command sandbox: agents run one bounded command at a time (`sandbox_exec`) over a
// read-only snapshot of their working copy in a locked-down container without network,
// from the pinned image that runtime/sandbox-profile.json names. Each project switches
// it on and off; every command is one row of `sandbox_runs`.
#include <string>

#include "platform/json.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::sessions::agent_sandbox {

// The installation's sandbox profile, read anew: a JSON object whose text `image` is the
// pinned image. FolderUnavailable when the file cannot be read, UserError when it is no
// such object.
Json profile();

// Creates `sandbox_policies` and `sandbox_runs` when absent; runs left `running`
// need attention.
void setup(hub::AgentSessions& manager);

// Whether isolated command checks are on for `project`.
bool enabled(hub::AgentSessions& manager, const std::string& project);

// The owner's view of `project`: policy, profile, whether `docker` is installed, the
// newest 50 runs and the fixed `scope`.
Json state(hub::AgentSessions& manager, const std::string& project);

// The owner's save of `enabled` with the `version` last read; the view after it.
Json policy(hub::AgentSessions& manager, const std::string& project, const Json& body);

// Signals the cancellation of every running sandbox command of the session.
void cancel(hub::AgentSessions& manager, const std::string& sid);

// The readiness of the Docker engine and the pinned image: `available`, `image` (when
// the inspection ran) and `detail`. Bounded by 8 s; takes no lock.
Json diagnostics();

// One `sandbox_exec` call of session `row` (`commandId`, `command`, `timeoutSeconds`):
// waits for the command and answers its run, or the stored run for a repeated id.
// Refusals are UserError and store nothing.
Json execute(hub::AgentSessions& manager, const Json& row, const Json& body);

}  // namespace quorvel::sessions::agent_sandbox

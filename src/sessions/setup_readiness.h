#pragma once
// The owner's check list of this installation's prerequisites, read before any agent
// work starts. Read-only installation checks; never start a worker or refresh provider
// credentials.
#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::sessions::setup_readiness {

// `project` ({id, path} or null), `mode`, `checks` (project, provider, worker, the
// credential in protected mode, editor, git), `prerequisitesReady`, `providerVerified`
// (always false) and `detail`. Launches nothing and writes nothing; a missing folder,
// tool or image is an item's status, never a failure. Takes up to the worker
// diagnostics' 5 s.
Json state(service::Runner& runner);

}  // namespace quorvel::sessions::setup_readiness

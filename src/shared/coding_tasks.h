#pragma once
// Shared file records: atomic JSON state files, run lookup, and the start-up
// recovery of interrupted applies of reviewed pilot runs.

namespace quorvel::service {
class Runner;
}

namespace quorvel::shared {

// At start-up: finishes or rolls back applies of reviewed pilot runs cut short by a restart.
void recover_applies(service::Runner& runner);

}  // namespace quorvel::shared

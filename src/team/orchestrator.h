#pragma once
// Chief planning conversations.

namespace quorvel::service {
class Runner;
}

namespace quorvel::team::orchestrator {

// At start-up: conversations left `thinking` become `interrupted`, or `approved` when the
// local task queue already holds their mission.
void recover(service::Runner& runner);

}  // namespace quorvel::team::orchestrator

#pragma once
// The local project library (library.json) and the human-gated task queue (missions.json).
#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::work {

// Pauses every queue mission (start-up).
void pause_all(service::Runner& runner);

// Records the project of `config` in the local project library under its library key.
void remember(service::Runner& runner, const Json& config);

}  // namespace quorvel::work

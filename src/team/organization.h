#pragma once
// The per-project team registry document.
#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::team {

// The project's team document (from its file, or built from the built-in team),
// written back only when `persist` is true. `config` needs only `path`.
Json registry(service::Runner& runner, const Json& config, bool persist = false);

// Loads or builds the project's document, brings it up to date, saves it and
// registers its agents with the hive manager; returns the document.
Json ensure(service::Runner& runner, const Json& config);

// At start-up: chats left `thinking` become `interrupted`; the connected project's
// document is made sure to exist.
void recover(service::Runner& runner);

}  // namespace quorvel::team

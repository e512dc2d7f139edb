#pragma once
// Launch plans of Codex sessions.
#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::providers::codex_provider {

// The launch plan of a Codex session for the settings `value`: `command` the codex
// program, `args` "--model" and the model when one is set, `env` the connector's
// Codex environment, `public` the five public settings keys. Refuses unless the
// installed Codex is the validated version and signed in with ChatGPT.
Json launch(service::Runner& runner, const Json& value);

}  // namespace quorvel::providers::codex_provider

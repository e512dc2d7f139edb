#pragma once
// The local editor on an agent's working copy, as the owner's views report it.
#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::sessions::agent_editor {

// Whether the owner can open a working copy in the local editor here: `available`,
// `editor` and `detail`. Reads only.
Json state(service::Runner& runner);

}  // namespace quorvel::sessions::agent_editor

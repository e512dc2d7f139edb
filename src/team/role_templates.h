#pragma once
// Role packs: portable lists of specialist roles, each a name, a role description,
// a department and a drone design. Previewable role packs contain descriptions,
// never tools or credentials.
#include <filesystem>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::team::role_templates {

// The pack with `schema` 1 and each entry's name and role trimmed; UserError with
// the owner's sentence for the first check it fails. Changes nothing.
Json normalize(const Json& value);

// The current (not retired) specialists of team document `value` as a pack, stored
// values unchanged. Changes nothing.
Json export_pack(const Json& value);

// Imports `body.pack` into `value` (the document the caller loaded under
// `runner.mutation_lock`) as new workers whose ids derive from `body.commandId`;
// saves, registers the team with the hive manager and journals the import.
// Returns {agentIds, started: false, version}. Refusals come before any change.
Json apply(service::Runner& runner, const Json& config, Json& value, const Json& body);

}  // namespace quorvel::team::role_templates

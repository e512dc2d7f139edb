#pragma once
// The workflow profile: the author and reviewer office roles and the deterministic
// checks of reviewed tasks. Every profile that enters the service passes normalize.
#include <string>

#include "platform/json.h"

namespace quorvel::project {

// The profile of a project that saved none. Callers get copies only.
extern const Json DEFAULT;

// The canonical form of a profile value (null or absent: a copy of DEFAULT), always a
// new object. Throws UserError with the first broken rule's sentence.
Json normalize(const Json& value = nullptr);

// SHA-256 hex of the normalized profile as sorted, tight, ASCII-only JSON text.
// Refuses like normalize.
std::string fingerprint(const Json& value = nullptr);

// The normalized `workflow` of a task's saved configuration. Refuses like normalize.
Json roles(const Json& meta);

// What the configured project folder (`config`'s `path`) supports before work is
// assigned: `ready`, `errors`, `suggestedPreset`, `sourceFiles`, `readOnlyAssets`, the
// first 100 `ignored` inputs and `limits`. Refusals and file-system failures of its
// scans are reported in `errors`, never thrown; NotFound without `path`.
Json capabilities(const Json& config);

// Refuses a task submission while the folder's setup needs attention: UserError
// "Project setup needs attention: " followed by the report's errors joined with "; ".
void preflight(const Json& config);

}  // namespace quorvel::project

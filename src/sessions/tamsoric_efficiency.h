#pragma once
// Agent runtime extensions that are opt-in through TAMSORIC_REPOSITORY_SOURCE.
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
}
namespace quorvel::sessions {
class AgentRoad;
}

namespace quorvel::sessions::tamsoric_efficiency {

// True exactly when the environment variable TAMSORIC_REPOSITORY_SOURCE is "1".
bool enabled();

// A copy of the provider settings `record` with `model` set to `model` for one new
// conversation. UserError "Chat model selection requires a new Tamsoric conversation."
// when the extensions are off or `resume` is given; "Choose a valid chat model ID." for
// a model that is not 1-120 ASCII letters, digits and "._:/[]-", starting with a letter or digit.
Json chat_profile(const Json& record, const std::string& model, const std::optional<std::string>& resume);

// The current text of the file `path` in the working copy of session `sessionId`
// (both required in `args`) of `row`'s project: the owner's file view while the
// extensions are off, else one page of 12,000 characters from `offset` (`path`,
// `sha256`, `content`, `offset`, `nextOffset`, `complete`, `totalCharacters`, `detail`).
// Refuses a session of another project with the session hub's sentence, a path outside
// the working copy's source inventory with "This file is unavailable." and, with the
// extensions on, an offset that is no integer of at least 0 with "Use a nonnegative
// integer offset; stop when nextOffset is null.".
Json mutable_artifact(AgentRoad& road, const Json& row, const Json& args);

// The boundary context text of the hook `event` of session `row` from the vault's
// read-before block `snapshot` and the owner's `steer` (none: no steering line). With
// the extensions on, the compacted vault text goes out only at a refresh event
// (SessionStart, UserPromptSubmit, PreCompact, PostCompact) or when the session's active
// decisions changed since its last full text; other boundaries carry only the steering
// line. The session's receipt is written only once the text exists. A refresh also
// forgets the session's last guard notice.
std::string context(hub::AgentSessions& manager, const Json& row, const Json& snapshot, const Json& event,
                    const std::optional<std::string>& steer);

// The loop guard's notice for session `row` (empty text when it has none); with the
// extensions on, empty again while it equals the notice last given to the session.
// Runs on the caller's transaction `db`.
std::string guard_notice(platform::sqlite::Connection& db, const Json& row);

}  // namespace quorvel::sessions::tamsoric_efficiency

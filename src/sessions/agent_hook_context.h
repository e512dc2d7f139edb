#pragma once
// The context text that a hook reply hands an agent at each boundary, and the one
// kind of read outside its working copy an agent may make: its own session's hook
// context that the agent tool offloaded to a file beside its transcript.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::sessions::agent_hook_context {

// The boundary context of the read-before block `snapshot` (`text`, `readId`,
// `revision`): the owner's `steering` line when given and not empty, the read receipt
// sentence, then one line of JSON (UTF-8 kept, no final line feed) with the vault's
// `active` records and the first four `recentUnapproved` ones without their `body`.
// Throws on a snapshot without those members, a `text` that is not a JSON object or
// a recent record that is not an object.
std::string compact(const Json& snapshot, const std::optional<std::string>& steering = std::nullopt);

// True when `candidate` names one of this session's offloaded hook context files: a
// regular file of at most 300,000 bytes named "hook-<id>-additionalContext.txt" in the
// folder `<provider_id>/tool-results` beside the transcript named by the `event`'s
// `transcript_path`, itself `<provider_id>.jsonl` two levels below the session's
// transcript root (hub::transcript_root of the data folder `data`; `.claude/projects`
// of the row's `protectedProfile` for a protected worker), with no link on either
// path. Never throws: any failure answers false.
bool allowed_read(const std::filesystem::path& data, const Json& row, const Json& event, const std::string& candidate);

}  // namespace quorvel::sessions::agent_hook_context

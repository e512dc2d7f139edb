#pragma once
// Waiting explanations: who holds each step of a mission and why it waits.
#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::work::mission_supervision {

// The explanation of the mission view entry `entry` (parsed `definition` and
// `checkpoint`, `commands` with parsed results, `status`, `project`), read on the
// caller's transaction; writes nothing.
Json describe(platform::sqlite::Connection& db, const Json& entry);

}  // namespace quorvel::work::mission_supervision

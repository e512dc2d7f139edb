#pragma once
// Redacted, session-wide receipts for conservative owner recovery review: every managed
// operation the service recorded for one agent session, as its kind, id, status and a
// digest of the whole stored row, never its content.
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::work::mission_effect_evidence {

// The snapshot of session `sid` read on the caller's open use `db`: `receipts` (`type`,
// `id`, `status`, `digest`; remote operations, service requests, browser actions, then
// sandbox runs, each by id), `active` (one of them may still be in flight) and `scope`.
// Tables not created yet contribute nothing. Reads only; database failures propagate.
Json snapshot(platform::sqlite::Connection& db, const std::string& sid);

}  // namespace quorvel::work::mission_effect_evidence

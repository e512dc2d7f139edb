#pragma once
// The owner's effects reviews of a mission step's delivery.
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::work {
class MissionEngine;
}

namespace quorvel::work::mission_reconciliation {

// Creates `mission_reconciliations` when absent.
void setup(platform::sqlite::Connection& db);

// The read-only effects evidence of one step delivery (`id`, `messageId` of `body`).
Json preview(MissionEngine& engine, const std::string& project, const Json& body);

// Records the owner's effects review of one step delivery, idempotent by `commandId`.
Json save(MissionEngine& engine, const std::string& project, const Json& body);

// The newest saved review of delivery `message` of mission `mid` in `project` while the
// evidence still gives its digest (`reviewId`, `decision`, `note`, `vaultEntryId`), or
// null without one. UserError when the evidence changed, and the refusals of `preview`.
Json reviewed(MissionEngine& engine, const std::string& project, const std::string& mid, const std::string& message);

}  // namespace quorvel::work::mission_reconciliation

#pragma once
// Owner changes of a working copy take its session out of work: the session is marked
// "maintenance" while the change runs, so the dispatch loop (which serves only idle
// sessions) delivers nothing to it meanwhile. Each change is journaled in the vault.
#include <functional>
#include <string>

#include "hub/agent_sessions.h"

namespace quorvel::sessions {

// Under `creation_lock`: re-reads session `sid` and, when it is "idle", "closed" or
// "interrupted", marks it "maintenance" in the same transaction (else UserError
// `refusal`, nothing changed); runs `change` with the re-read row; then writes the
// earlier status back where the status is still "maintenance", whether `change`
// succeeded or failed. Returns what `change` returns; its failure passes on unchanged.
Json in_maintenance(hub::AgentSessions& manager, const std::string& sid, const std::string& refusal,
                    const std::function<Json(const Json& row)>& change);

// Journals the owner's action `title` with `body` on session `row` in its project's
// vault: of `kind`, agent "user", the session id as run id.
void journal(const Json& row, const std::string& title, const Json& body, const std::string& kind = "control");

}  // namespace quorvel::sessions

#pragma once
// Owner-reviewed amend, resolve, share, compact and forget of vault records: each
// runs once per command id (the command ledger `vault_changes`) against the revision
// the owner saw, and links what it makes to what it was made from
// (`record_derivations`), so that forgetting a record also forgets what depends on it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::vault::lifecycle {

// Whether a record of `kind` may be forgotten: notes, plans, decisions, results and
// skills. Every other kind belongs to the operation and audit journal.
bool forgettable(std::string_view kind);

// Creates `record_derivations` and `vault_changes` when missing, inside the caller's
// transaction (never commits). Harmless to repeat.
void setup(platform::sqlite::Connection& db);

// The memory command `body["action"]` under the command id `command` (canonical UUID
// text) and the request digest `digest`, in one immediate transaction that ends with
// the ledger row. A command id already in the ledger answers its stored result when
// `digest` matches, and is refused otherwise; every refusal writes nothing.
Json change(const std::filesystem::path& project, const Json& body, const std::string& command,
            const std::string& digest);

// Forgets `entry_ids` and every record derived from them, inside the caller's
// immediate transaction on `db` (never commits): tombstones, index and link clean-up,
// pending cleanup previews expired, one control record. Refuses before any write when
// an adopted record or an operation or audit record would be swept along.
Json forget_records(platform::sqlite::Connection& db, const std::vector<std::string>& entry_ids);

// "share-adopt", "compact", "forget", "amend" or "resolve-decisions" on the project's
// vault, once per `commandId`: the command, then for a forget with `purgeBackups` true
// the removal of the project's backup archives, then the readable export. Returns the
// command's result; a forget's carries `removedBackups`.
Json action(const std::filesystem::path& project, const Json& request);

}  // namespace quorvel::vault::lifecycle

#pragma once
// Versions of library documents: a changed source arrives as a new upload naming the
// one it replaces. The replaced document and the memory derived from it leave current
// recall only when the owner sends back the snapshot of the preview they reviewed;
// the old original stays readable as history.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::vault::library_versions {

// Creates `library_versions` when missing, inside the caller's transaction.
void setup(platform::sqlite::Connection& db);

// The notes, decisions and plans still in memory ("active", "proposed", "recorded")
// derived from record `rid` at any depth, as {id, title, status, kind, digest} sorted by id.
Json dependents(platform::sqlite::Connection& db, const std::string& rid);

// The document row of `identifier` (any UUID form) with its record's status, and the
// evidence {snapshot, id, sha256, status, affected}. Refuses "Choose the current source
// version before replacing it." unless the document is current and not yet replaced.
std::pair<platform::sqlite::Row, Json> evidence(platform::sqlite::Connection& db, const std::string& identifier);

// The evidence of `identifier` in the project's vault with the `detail` sentence.
Json preview(const std::filesystem::path& project, const Json& identifier);

// Inside the caller's write transaction (never commits): checks the body's
// `replacementSnapshot` against fresh evidence of `replacesId`, the acknowledgement and
// the unchanged scope (`scope`, `key`), then supersedes the old document's record and its
// dependents, drops their passages and links the versions. Returns the retired ids, the
// old document's record first. Refuses before any write.
std::vector<std::string> retire(platform::sqlite::Connection& db, const Json& body, const std::string& scope,
                                const std::string& key, const std::string& new_id);

// {versions, replacedBy}: the document and its predecessors with their originals (at
// most 100 visited), and the document that replaced it, or null.
Json history(platform::sqlite::Connection& db, const std::string& identifier);

}  // namespace quorvel::vault::library_versions

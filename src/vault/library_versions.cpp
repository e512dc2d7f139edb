/*
 * Replaces a library source with a newer one while keeping the old one as history. A preview
 * gathers the source and the records derived from it and hashes them into a snapshot; retiring
 * gathers them again and goes ahead only if the hash still matches and the caller has acknowledged
 * the effect. It then takes those records out of recall and links the old document to the new one,
 * and these links are what the history follows.
 */
#include "vault/library_versions.h"

#include <algorithm>
#include <set>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/uuid.h"
#include "vault/knowledge_library.h"
#include "vault/project_vault.h"
#include "vault/vault_internal.h"
#include "vault/vault_lifecycle.h"

namespace quorvel::vault::library_versions {

namespace {

using platform::sqlite::Connection;

constexpr const char* NOT_CURRENT = "Choose the current source version before replacing it.";
constexpr const char* DETAIL =
    "The old original remains available as history. Its passages and dependent notes, plans or decisions will leave "
    "current recall. Review and adopt updated conclusions separately.";

// These are the same four states that CURRENT in library_search excludes; the two lists have to
// agree on what is current.
bool retired(const std::string& status) {
  return status == "superseded" || status == "deleted" || status == "rejected" || status == "compacted";
}

}  // namespace

// The two key constraints give a document at most one successor and at most one predecessor, so
// versions form a chain without branches.
void setup(Connection& db) {
  db.script("CREATE TABLE IF NOT EXISTS library_versions(previous_id TEXT PRIMARY KEY,new_id TEXT UNIQUE,created TEXT)");
}

Json dependents(Connection& db, const std::string& rid) {
  lifecycle::setup(db);
  std::vector<std::string> pending = {rid};
  // Starting with the source itself keeps a derivation that loops back from listing it among its
  // own dependents, and makes the walk end.
  std::set<std::string> seen = {rid};
  std::vector<Json> kept;
  while (!pending.empty()) {
    const std::string id = std::move(pending.back());
    pending.pop_back();
    for (const auto& row : db.query("SELECT r.id,r.title,r.status,r.kind,r.digest FROM record_derivations d "
                                    "JOIN records r ON r.id=d.derived WHERE d.source=?",
                                    {id})) {
      const std::string derived = row.text("id");
      if (!seen.insert(derived).second) continue;
      // Queued before the filter, so the walk passes through records that are not listed. An
      // active plan drawn from a superseded note is still found.
      pending.push_back(derived);
      const std::string status = row.text("status"), kind = row.text("kind");
      if ((status == "active" || status == "proposed" || status == "recorded") &&
          (kind == "note" || kind == "decision" || kind == "plan"))
        kept.push_back(row.json());
    }
  }
  // The list goes into the snapshot hash, so its order must not depend on how the rows were read.
  std::sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
  Json affected = Json::array();
  for (auto& entry : kept) affected.push_back(std::move(entry));
  return affected;
}

std::pair<platform::sqlite::Row, Json> evidence(Connection& db, const std::string& identifier) {
  setup(db);
  const std::string id = platform::uuid::canonical(identifier);
  auto row = db.query_one("SELECT d.*,r.status FROM knowledge_documents d JOIN records r ON r.id=d.record_id WHERE d.id=?",
                          {id});
  // An unknown id, a dropped original, a retired record and a source already replaced get the same
  // refusal.
  if (!row || row->is_null("original") || retired(row->text("status")) ||
      db.query_one("SELECT 1 FROM library_versions WHERE previous_id=?", {row->text("id")}))
    throw UserError(NOT_CURRENT);
  const Json reviewed = {{"id", row->text("id")},
                         {"sha256", row->text("digest")},
                         {"status", row->text("status")},
                         {"affected", dependents(db, row->text("record_id"))}};
  // Hashed with sorted keys, so equal contents give an equal snapshot. The hash covers each
  // dependent's title, status and digest, so an edit to one of them changes it.
  Json value = {{"snapshot", platform::crypto::sha256_hex(platform::json_text(reviewed, platform::Style::sorted_compact()))}};
  for (const auto& [key, member] : reviewed.items()) value[key] = member;
  return {std::move(*row), std::move(value)};
}

Json preview(const std::filesystem::path& project, const Json& identifier) {
  if (!identifier.is_string()) throw UserError(platform::uuid::malformed);
  auto connection = open(project);
  knowledge_library::setup(*connection);
  Json value = evidence(*connection, identifier.get<std::string>()).second;
  // Added after hashing, so the wording is not part of the snapshot.
  value["detail"] = DETAIL;
  return value;
}

// Opens no transaction although it changes several tables, so the caller has to hold one for the
// changes to stand or fall together. Returns the superseded record ids, the source's first.
std::vector<std::string> retire(Connection& db, const Json& body, const std::string& scope, const std::string& key,
                                const std::string& new_id) {
  const Json& replaces = platform::required(body, "replacesId");
  if (!replaces.is_string()) throw UserError(platform::uuid::malformed);
  const auto [row, value] = evidence(db, replaces.get<std::string>());
  // The evidence was gathered anew just above, so a dependent added since the preview is noticed
  // here.
  if (platform::member(body, "replacementSnapshot") != value["snapshot"])
    throw UserError("The source or its dependent memory changed. Review replacement again.");
  // Only the JSON value true passes; the text "true" does not.
  if (platform::member(body, "acknowledgeReplacement") != Json(true))
    throw UserError("Review and acknowledge the affected memory before replacing a source.");
  const Json meta = platform::parse_json(row.text("metadata"));
  // The type checks also refuse a stored scope that is not text, even if its reading as text
  // equals the one given.
  if (platform::text_member(meta, "scope") != scope || platform::text_member(meta, "scopeKey") != key ||
      !platform::member(meta, "scope").is_string() || !platform::member(meta, "scopeKey").is_string())
    throw UserError("A source replacement must preserve the existing visibility scope.");

  std::vector<std::string> ids = {row.text("record_id")};
  for (const auto& entry : value["affected"]) ids.push_back(entry["id"]);
  for (const auto& id : ids) db.run("UPDATE records SET status='superseded' WHERE id=?", {id});
  // The index tables may not exist in this vault, and deleting from a missing table would fail.
  // Semantic passages go for every listed record, keyword passages for the source document alone.
  if (has_table(db, "semantic_chunks"))
    for (const auto& id : ids) db.run("DELETE FROM semantic_chunks WHERE record_id=?", {id});
  if (has_table(db, "library_keyword_chunks"))
    db.run("DELETE FROM library_keyword_chunks WHERE document_id=?", {row.text("id")});
  db.run("INSERT INTO library_versions VALUES(?,?,?)", {row.text("id"), new_id, now()});
  return ids;
}

Json history(Connection& db, const std::string& identifier) {
  setup(db);
  Json versions = Json::array();
  std::set<std::string> seen;
  std::optional<std::string> current = identifier;
  // `seen` stops the walk on a loop and also limits it to 100 documents.
  while (current && !current->empty() && !seen.contains(*current) && seen.size() < 100) {
    seen.insert(*current);
    // A version whose original is gone is left out of the list, but the walk goes on to the ones
    // before it.
    if (auto row = db.query_one("SELECT d.id,d.name,d.digest,r.status FROM knowledge_documents d JOIN records r ON "
                                "r.id=d.record_id WHERE d.id=? AND d.original IS NOT NULL",
                                {*current}))
      versions.push_back(row->json());
    const auto previous = db.query_one("SELECT previous_id FROM library_versions WHERE new_id=?", {*current});
    current = previous ? previous->optional_text("previous_id") : std::nullopt;
  }
  // Looks one step ahead of the document asked for. If A was replaced by B and B by C, asking for
  // B lists B and A, with C as `replacedBy`.
  const auto newer = db.query_one("SELECT new_id FROM library_versions WHERE previous_id=?", {identifier});
  return {{"versions", versions}, {"replacedBy", newer ? Json(newer->text("new_id")) : Json(nullptr)}};
}

}  // namespace quorvel::vault::library_versions

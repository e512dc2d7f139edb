/*
 * Runs an owner's memory command against the record tables and keeps its answer, so a repeated
 * request gets the first answer instead of a second change. `action` makes the command id
 * canonical and digests the request; `change` then checks the ledger and the revision inside one
 * immediate transaction, and `run_command` picks the handler. A handler that makes a record gives
 * it the command id as its own id, and a refusal, even one after its writes, leaves before the
 * commit. Backup archives and the export are touched only after the commit, because a rollback
 * could not bring files back.
 */
#include "vault/vault_lifecycle.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "vault/project_vault.h"
#include "vault/vault_internal.h"

namespace quorvel::vault::lifecycle {

namespace {

using platform::json_text;
using platform::Style;
using platform::text::among;
using sqlite::Transaction;

// The kinds `share_adopt` accepts. Narrower than `forgettable`, which also takes results and
// skills; `amend` spells the same three out in its SQL.
constexpr std::array<std::string_view, 3> memory_kinds = {"note", "decision", "plan"};

// Thrown for two clashes: a ledger row of this id with another request digest, and a record that
// already carries the id.
constexpr const char* REUSED = "This memory request ID was used for a different change.";
constexpr const char* FORGET_DETAIL =
    "Removed from active vault retrieval and search indexes. This is logical deletion, not a secure disk wipe. "
    "Independent records, terminal archives and external/copied backups are not erased.";
constexpr const char* SUMMARY_POLICY = "Summary is proposed context; adopted source decisions remain authoritative.";

// The text member `key` of the request, none when absent or not text.
std::optional<std::string> text_of(const Json& body, const char* key) {
  // An absent member and one of another type give the same answer. A caller that must tell them
  // apart calls `platform::required` first, as `named_entry` does.
  if (!body.contains(key) || !body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

// Whether the member `key` is a text of `low` to `high` code points.
bool text_within(const Json& body, const char* key, std::size_t low, std::size_t high) {
  auto text = text_of(body, key);
  if (!text) return false;
  // Length is counted in code points, not bytes, so 200 two-byte letters still fit a limit of 200.
  std::size_t length = platform::text::code_points(*text);
  return length >= low && length <= high;
}

// The member `key` as a list of `low` to `high` distinct texts; none otherwise.
std::optional<std::vector<std::string>> distinct_ids(const Json& body, const char* key, std::size_t low,
                                                     std::size_t high) {
  if (!body.contains(key) || !body[key].is_array()) return std::nullopt;
  const Json& list = body[key];
  if (list.size() < low || list.size() > high) return std::nullopt;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const Json& id : list) {
    // A repeated id refuses the whole list: ["a","b","a"] gives none. The range test above
    // therefore counts different records, and `derive` never meets the same pair twice in one
    // command. The ids keep the order of the request.
    if (!id.is_string() || !seen.insert(id.get<std::string>()).second) return std::nullopt;
    ids.push_back(id.get<std::string>());
  }
  return ids;
}

// Whether the request's `revision` is the vault's current one; a missing one never is.
bool seen_current(const Json& body, std::int64_t current) {
  // Both 7 and 7.0 match revision 7, while the text "7" does not.
  if (!body.contains("revision")) return false;
  const Json& seen = body["revision"];
  if (seen.is_number_integer()) return seen.get<std::int64_t>() == current;
  return seen.is_number_float() && seen.get<double>() == static_cast<double>(current);
}

// A record the owner's command writes; its id is the command id.
struct NewRecord {
  // `source` is "vault:" and an id for a record made from one other, a fixed label for a governing
  // decision and none for a summary. `scope_key` is empty when the scope is "project".
  std::string kind;
  std::string title;
  std::string body;
  std::string status;
  std::optional<std::string> source;
  std::string scope;
  std::string scope_key;
};

void insert(sqlite::Connection& db, const std::string& command, const NewRecord& record) {
  // An owner note made under the same command id holds it already.
  if (db.query_one("SELECT 1 FROM records WHERE id=?", {command})) throw UserError(REUSED);
  // The digest covers the body alone. `resolve_decisions` later compares it with the digest the
  // owner saw.
  db.run("INSERT INTO records(id,kind,agent,run_id,title,body,status,created,source,digest,scope,scope_key) "
         "VALUES(?,?,'user',NULL,?,?,?,?,?,?,?,?)",
         {command, record.kind, record.title, record.body, record.status, now(), record.source,
          platform::crypto::sha256_hex(record.body), record.scope, record.scope_key});
}

// `derived` is the newer record and `source` the one it was made from; `walk` follows the pair
// from source to derived. This is a plain INSERT, so a pair that exists already fails on the
// primary key.
void derive(sqlite::Connection& db, const std::string& derived, const std::string& source) {
  db.run("INSERT INTO record_derivations(derived,source) VALUES(?,?)", {derived, source});
}

// Takes a record out of current recall.
void drop_chunks(sqlite::Connection& db, const std::string& record_id) {
  if (has_table(db, "semantic_chunks")) db.run("DELETE FROM semantic_chunks WHERE record_id=?", {record_id});
}

// `sql` must hold exactly one placeholder, which takes the id. Without an id the query is not run,
// so callers refuse a malformed id just as they refuse an unknown one.
std::optional<sqlite::Row> record(sqlite::Connection& db, const std::string& sql, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return db.query_one(sql, {*id});
}

// A record that the command must name: a request without `entryId` fails as a missing
// key, one whose id is no text names no record.
std::optional<std::string> named_entry(const Json& body) {
  platform::required(body, "entryId");
  return text_of(body, "entryId");
}

// Writes the new text as a new record and supersedes the old one instead of editing it. Kind,
// status, scope and scope key carry over, so amending an adopted note gives an adopted note, and a
// private one stays private.
Json amend(sqlite::Connection& db, const Json& body, const std::string& command) {
  auto old = record(db,
                    "SELECT * FROM records WHERE id=? AND kind IN ('note','decision','plan') AND status NOT IN "
                    "('deleted','superseded','compacted','rejected')",
                    text_of(body, "entryId"));
  if (!old) throw UserError("Choose a current note, decision or plan to revise.");
  if (!text_within(body, "title", 1, 200) || !text_within(body, "body", 1, 30000))
    throw UserError("Use a short title and content up to 30,000 characters.");
  const std::string id = old->text("id");
  insert(db, command,
         {old->text("kind"), *text_of(body, "title"), *text_of(body, "body"), old->text("status"), "vault:" + id,
          old->text("scope"), old->text("scope_key")});
  db.run("UPDATE records SET status='superseded' WHERE id=?", {id});
  derive(db, command, id);
  drop_chunks(db, id);
  // Measures the vault as the change leaves it, so it must follow both the insert and the
  // superseding. A refusal here drops those writes with the transaction.
  if (old->text("status") == "active") within_context_limit(db);
  return {{"id", command},
          {"supersedes", id},
          {"status", old->text("status")},
          {"scope", old->text("scope")},
          {"detail", "Saved a new version. The earlier content remains historical evidence, excluded from current "
                     "recall."}};
}

// Replaces two to ten adopted project records with one active decision. The request carries, for
// each id, the digest of the text that the owner compared, so the decision can only replace
// content the owner has actually seen.
Json resolve_decisions(sqlite::Connection& db, const Json& body, const std::string& command) {
  auto ids = distinct_ids(body, "entryIds", 2, 10);
  if (!ids || !body.contains("entryDigests") || !body["entryDigests"].is_object())
    throw UserError("Compare 2\u201310 adopted shared decisions, plans or notes.");
  // An absent member becomes null and fails the boolean test below, so `get<bool>` runs on real
  // booleans only. 1 and "true" do not count as consent.
  const Json& acknowledge = body.contains("acknowledge") ? body["acknowledge"] : Json();
  if (!text_within(body, "title", 1, 200) || !text_within(body, "body", 20, 30000) || !acknowledge.is_boolean() ||
      !acknowledge.get<bool>())
    throw UserError("Write the governing decision and acknowledge which entries it replaces.");
  const Json& digests = body["entryDigests"];
  // Every entry is checked before the first write. For ids [a, b] both a and b need a digest equal
  // to the stored one; further members of `entryDigests` are ignored.
  for (const auto& id : *ids) {
    auto entry = db.query_one(
        "SELECT digest FROM records WHERE id=? AND status='active' AND scope='project' AND kind IN "
        "('decision','note','plan')",
        {id});
    if (!entry || !digests.contains(id) || digests[id] != entry->text("digest"))
      throw UserError("The selected decisions changed or are not adopted shared memory. Compare them again.");
  }
  insert(db, command,
         {"decision", *text_of(body, "title"), *text_of(body, "body"), "active", "owner-conflict-review", "project", ""});
  for (const auto& id : *ids) {
    db.run("UPDATE records SET status='superseded' WHERE id=?", {id});
    derive(db, command, id);
    drop_chunks(db, id);
  }
  // Called after the loop so that the new decision is measured with all the entries it replaces
  // already superseded.
  within_context_limit(db);
  return {{"id", command},
          {"supersedes", body["entryIds"]},
          {"status", "active"},
          {"detail", "Your governing decision is adopted. Earlier decisions remain linked historical evidence."}};
}

// Copies a record into the project scope as an active one and leaves the original's status and
// scope as they are. Any status but deleted will do, so a superseded or rejected record can be
// adopted this way. Because of the derivation, `walk` refuses to forget the original while the
// copy is active.
Json share_adopt(sqlite::Connection& db, const Json& body, const std::string& command) {
  auto shared = record(db, "SELECT * FROM records WHERE id=? AND status!='deleted'", named_entry(body));
  if (!shared || !among(memory_kinds, shared->text("kind")))
    throw UserError("Choose a decision, plan or note to share and adopt.");
  insert(db, command,
         {shared->text("kind"), shared->text("title"), shared->text("body"), "active", "vault:" + shared->text("id"),
          "project", ""});
  derive(db, command, shared->text("id"));
  within_context_limit(db);
  return {{"id", command}, {"shared", true}, {"adopted", true}};
}

// Folds two to thirty records into one proposed plan. Sources that are not adopted become
// `compacted`, while adopted ones keep their status and stay in force beside the summary.
Json compact(sqlite::Connection& db, const Json& body, const std::string& command) {
  auto ids = distinct_ids(body, "entryIds", 2, 30);
  if (!ids || !text_within(body, "summary", 1, 12000))
    throw UserError("Select 2\u201330 records and write a summary up to 12,000 characters.");
  std::vector<sqlite::Row> sources;
  // The distinct private scopes among the sources; project records add nothing. Two sources under
  // the same scope and key give one entry and pass, while the same scope under two keys gives two
  // and is refused, since a summary has one scope and would show one key's text under the other.
  std::set<std::pair<std::string, std::string>> private_scopes;
  for (const auto& id : *ids) {
    auto source =
        db.query_one("SELECT * FROM records WHERE id=? AND status NOT IN ('deleted','rejected','superseded')", {id});
    if (!source) throw UserError("A selected source is unavailable.");
    if (source->text("scope") != "project") private_scopes.emplace(source->text("scope"), source->text("scope_key"));
    sources.push_back(std::move(*source));
  }
  if (private_scopes.size() > 1)
    throw UserError("Compact records from one private scope at a time. Shared project records may be included.");
  // A single private source makes the summary private, so shared text may move into a private
  // scope but private text does not move into the shared one.
  auto [scope, key] = private_scopes.empty() ? std::pair<std::string, std::string>{"project", ""}
                                             : *private_scopes.begin();
  Json summary = {{"summary", body["summary"]}, {"sourceRecords", body["entryIds"]}, {"policy", SUMMARY_POLICY}};
  // The summary is only proposed, so no context limit check follows. Its sources are named in the
  // body and in the derivations, not in the `source` column.
  insert(db, command, {"plan", "Memory summary", json_text(summary, Style::compact_raw()), "proposed", std::nullopt,
                       scope, key});
  for (const auto& source : sources) {
    derive(db, command, source.text("id"));
    if (source.text("status") != "active")
      db.run("UPDATE records SET status='compacted' WHERE id=?", {source.text("id")});
  }
  // Sweeps by status rather than by id, so chunks left from records compacted earlier go too.
  if (has_table(db, "semantic_chunks"))
    db.run("DELETE FROM semantic_chunks WHERE record_id IN (SELECT id FROM records WHERE status='compacted')");
  return {{"id", command}, {"scope", scope}, {"sourceRecords", body["entryIds"]}, {"adoptedDecisionsPreserved", true}};
}

// An adopted record is refused here, before `walk` would refuse it with a message about derived
// records, which would mislead when the entry itself is the adopted one.
Json forget(sqlite::Connection& db, const Json& body) {
  auto id = named_entry(body);
  auto entry = record(db, "SELECT status FROM records WHERE id=?", id);
  if (!entry || entry->text("status") == "deleted") throw UserError("This record is unavailable or already deleted.");
  if (entry->text("status") == "active") throw UserError("Supersede the adopted decision before deleting it.");
  return forget_records(db, {*id});
}

// Words match exactly. An unknown one throws before the ledger row is written, so its command id
// remains free.
Json run_command(sqlite::Connection& db, const std::string& word, const Json& body, const std::string& command) {
  if (word == "amend") return amend(db, body, command);
  if (word == "resolve-decisions") return resolve_decisions(db, body, command);
  if (word == "share-adopt") return share_adopt(db, body, command);
  if (word == "compact") return compact(db, body, command);
  if (word == "forget") return forget(db, body);
  throw UserError("Unknown memory lifecycle action.");
}

// The ids reached from `entry_ids` through their derivations, last in first out.
// Refuses an adopted record or one of a protected kind anywhere on the way.
std::set<std::string> walk(sqlite::Connection& db, const std::vector<std::string>& entry_ids) {
  // `forgotten` is also the visited set, so shared descendants are handled once and a cycle ends.
  // With links a->b, a->c, b->d and c->d, read in that order, the pops are a, c, d, b and d again,
  // which is skipped; the result is {a, b, c, d}.
  std::vector<std::string> pending(entry_ids);
  std::set<std::string> forgotten;
  while (!pending.empty()) {
    std::string id = std::move(pending.back());
    pending.pop_back();
    if (forgotten.contains(id)) continue;
    // An id without a record is not refused: its links are still followed and it stays in the
    // result. The given ids pass the same checks as the derived ones, so callers need not repeat
    // them.
    if (auto row = db.query_one("SELECT status,kind FROM records WHERE id=?", {id})) {
      if (row->text("status") == "active")
        throw UserError(
            "An adopted derived record depends on this entry. Supersede that record before deleting its sources.");
      if (!forgettable(row->text("kind")))
        throw UserError("Operation and audit records are protected from memory deletion.");
    }
    for (const auto& link : db.query("SELECT derived FROM record_derivations WHERE source=?", {id}))
      pending.push_back(link.text("derived"));
    forgotten.insert(std::move(id));
  }
  return forgotten;
}

// Makes a tombstone of `id` and takes it out of every index, link and derivation.
void erase(sqlite::Connection& db, const std::string& id, bool library, bool documents, bool chunks, bool links) {
  // The keyword tables know documents, not records, so their rows are found through
  // `knowledge_documents`. `library` must therefore be true only when `documents` is.
  if (library) {
    db.run("DELETE FROM library_keyword_chunks WHERE document_id IN "
           "(SELECT id FROM knowledge_documents WHERE record_id=?)",
           {id});
    db.run("DELETE FROM library_keyword_documents WHERE id IN (SELECT id FROM knowledge_documents WHERE record_id=?)",
           {id});
  }
  static const std::string empty_digest = platform::crypto::sha256_hex("");
  // The row stays as a tombstone, which keeps its id taken: `insert` refuses it. The digest
  // becomes that of the empty body, so digest and body still agree.
  db.run("UPDATE records SET title='Deleted vault entry',body='',status='deleted',source=NULL,digest=? WHERE id=?",
         {empty_digest, id});
  // The request digest survives the removal of the content. The CASE guard is needed because
  // `json_extract` raises an error on malformed JSON; such metadata leaves a null digest instead.
  if (documents)
    db.run("UPDATE knowledge_documents SET original=NULL,name='',metadata=json_object('requestDigest',"
           "CASE WHEN json_valid(metadata) THEN json_extract(metadata,'$.requestDigest') END,'removed',1) "
           "WHERE record_id=?",
           {id});
  if (chunks) db.run("DELETE FROM semantic_chunks WHERE record_id=?", {id});
  if (links) db.run("DELETE FROM links WHERE source=? OR target=?", {id, id});
  // Removes the id on both sides of the relation. These rows are the ones `walk` follows, so the
  // whole walk must end before the first call of `erase`.
  db.run("DELETE FROM record_derivations WHERE derived=? OR source=?", {id, id});
}

// Removes every file named "*.zip" directly in the project's backup folder; the names
// removed, in the order removed. Refuses a linked folder or archive.
Json purge_backups(const fs::path& project) {
  Json removed = Json::array();
  const fs::path root = fs::canonical(project);
  const fs::path folder = root / ".quorvel" / "backups";
  std::error_code missing;
  if (!fs::exists(folder, missing)) return removed;  // a dangling link counts as no folder
  // The second test also catches a link higher up, such as a linked ".quorvel", through which the
  // folder would resolve outside the project.
  if (fs::is_symlink(folder) || !platform::files::within(folder, root))
    throw UserError(
        "Active vault content was deleted, but the linked backup path needs attention. Retry after correcting it.");
  const fs::path resolved = fs::canonical(folder);
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The suffix is case-sensitive, so "a.ZIP" stays.
    if (!name.ends_with(".zip")) continue;
    if (entry.is_symlink() || !platform::files::within(entry.path(), resolved))
      throw UserError("A backup path is linked; remaining archives were preserved. Retry after correcting it.");
    // unlink refuses a folder named like an archive, which stays with its failure.
    if (::unlink(entry.path().c_str()) != 0)
      throw FolderUnavailable(std::string(std::strerror(errno)) + ": " + entry.path().string());
    removed.push_back(name);
  }
  return removed;
}

bool asks_purge(const Json& request) {
  return request.contains("purgeBackups") && request["purgeBackups"].is_boolean() &&
         request["purgeBackups"].get<bool>();
}

}  // namespace

// Shared by `walk` and the retention snapshot, so that a cleanup preview does not offer a record
// that the deletion would then refuse.
bool forgettable(std::string_view kind) {
  static constexpr std::array<std::string_view, 5> kinds = {"note", "plan", "decision", "result", "skill"};
  return among(kinds, kind);
}

// The pair as primary key lets a record have several sources and several descendants but holds
// each link once.
void setup(sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS record_derivations(derived TEXT,source TEXT,PRIMARY KEY(derived,source));"
      "CREATE TABLE IF NOT EXISTS vault_changes(id TEXT PRIMARY KEY,digest TEXT NOT NULL,result TEXT NOT NULL)");
}

Json forget_records(sqlite::Connection& db, const std::vector<std::string>& entry_ids) {
  setup(db);
  // Collects and checks everything first; `erase` starts only once no refusal from the walk is
  // possible.
  const std::set<std::string> forgotten = walk(db, entry_ids);
  const bool documents = has_table(db, "knowledge_documents");
  const bool library = documents && has_table(db, "library_keyword_chunks");
  const bool chunks = has_table(db, "semantic_chunks");
  const bool links = has_table(db, "links");
  Json ids = Json::array();
  for (const auto& id : forgotten) {
    erase(db, id, library, documents, chunks, links);
    ids.push_back(id);
  }
  // A pending preview holds titles and ids that may just have been removed, so its snapshot is
  // overwritten, and applying it is then refused. Applied reviews keep theirs. During an apply
  // this also hits the review being applied, whose result is still NULL; that caller writes its
  // snapshot afterwards.
  if (has_table(db, "retention_reviews"))
    db.run("UPDATE retention_reviews SET snapshot='{\"expired\": true}' WHERE result IS NULL");
  insert_control(db, "Owner removed vault content",
                 json_text(Json{{"deletedIds", ids}, {"bodyRetained", false}}, Style::compact()));
  return {{"deletedIds", ids}, {"detail", FORGET_DETAIL}};
}

Json change(const fs::path& project, const Json& body, const std::string& command, const std::string& digest) {
  const std::string word = platform::text_member(body, "action");
  auto connection = open_with(project, setup);
  sqlite::Connection& db = *connection;
  // Immediate mode takes the write lock at the start, so no other writer can change the vault
  // between the ledger and revision checks and the writes that rely on them.
  Transaction write(db, Transaction::Mode::immediate);
  // The ledger comes before the revision check on purpose. A command sent at revision 12 raises
  // the revision by its own write, so its retry still says 12 and would be refused if the revision
  // were compared first.
  if (auto done = db.query_one("SELECT digest,result FROM vault_changes WHERE id=?", {command})) {
    if (done->text("digest") != digest) throw UserError(REUSED);
    return platform::parse_json(done->text("result"));
  }
  if (!seen_current(body, revision(db))) throw UserError("The vault changed. Refresh before changing memory.");
  Json result = run_command(db, word, body, command);
  // Written in the same transaction as the change, so neither can exist without the other.
  db.run("INSERT INTO vault_changes(id,digest,result) VALUES(?,?,?)",
         {command, digest, json_text(result, Style::compact())});
  write.commit();
  return result;
}

Json action(const fs::path& project, const Json& request) {
  const Json& given = platform::required(request, "commandId");
  if (!given.is_string()) throw UserError(platform::uuid::malformed);
  const std::string command = platform::uuid::canonical(given.get<std::string>());
  Json digested = request;
  // The revision is left out of the digest so that a retry sent after a refresh still matches.
  // `purgeBackups` stays in, so the same command id with that choice altered is refused. Sorting
  // makes member order irrelevant.
  digested.erase("revision");
  const std::string digest = platform::crypto::sha256_hex(json_text(digested, Style::sorted_compact()));
  Json result = change(project, request, command, digest);
  const bool forgetting = platform::text_member(request, "action") == "forget";
  // Runs on a repeated forget too. When an unlink failed after the commit, sending the same
  // command again gets the stored result and goes on with the archives that remain.
  Json removed = forgetting && asks_purge(request) ? purge_backups(project) : Json::array();
  refresh_export(project);
  // Added after the ledger row was stored, so a repeat reports the archives removed by that call,
  // not those of the first.
  if (forgetting) result["removedBackups"] = std::move(removed);
  return result;
}

}  // namespace quorvel::vault::lifecycle

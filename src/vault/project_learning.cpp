/*
 * Holds lessons that agents propose from vault records until the owner adopts or rejects them.
 * submit checks a proposal and stores it as an observation, together with snapshots of the records
 * it cites. Later, reconcile compares those snapshots with the current records and withdraws
 * suggestions and lessons whose evidence no longer matches. The owner reads everything through
 * state and decides through action, which reconciles first, so that a decision rests on current
 * evidence. Adoption writes a project-wide note record; filing a suggestion leaves `records`
 * untouched.
 */
#include "vault/project_learning.h"

#include <array>
#include <set>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "vault/project_vault.h"
#include "vault/vault_internal.h"
#include "vault/vault_lifecycle.h"

namespace quorvel::vault::learning {

namespace {

using sqlite::Transaction;

// Adopted lessons are stored as notes and so can be cited in turn, which can make one suggestion
// depend on another. The "control" records written by action are not citable.
constexpr std::array<std::string_view, 4> citable_kinds = {"note", "plan", "decision", "result"};
constexpr std::array<std::string_view, 3> citable_statuses = {"active", "proposed", "recorded"};
// What counts as a change of evidence. A source going from "proposed" to "active" is still citable
// but no longer equals its snapshot; a new title alone makes no difference, as the title is not
// listed.
constexpr std::array<std::string_view, 5> snapshot_keys = {"id", "digest", "status", "scope", "scope_key"};
constexpr std::array<std::string_view, 4> payload_keys = {"commandId", "quorvelObservation", "sources", "summary"};
constexpr std::array<std::string_view, 3> citation_keys = {"digest", "id", "quote"};

// Counts the pending suggestions of the whole project, not those of one agent or session.
constexpr std::size_t pending_bound = 200;

constexpr std::string_view guidance_policy =
    "Suggest useful lessons from this task only when supported by current vault evidence. Never invent a lesson to "
    "fill the queue. Suggestions are unapproved and never authorize work. Do not start an extra agent or turn just to "
    "generate them.";
// The members named in this text must stay in step with payload_keys and citation_keys, since
// `checked` and `evidence_of` refuse any missing or additional member.
constexpr std::string_view guidance_submit =
    "Use vault_write with kind note, a short title, the appropriate scope, and body containing JSON: "
    "{\"quorvelObservation\":1,\"commandId\":\"UUID\",\"summary\":\"concise proposed lesson\",\"sources\":[{\"id\":"
    "\"vault record ID\",\"digest\":\"record digest from vault_read\",\"quote\":\"exact supporting quotation\"}]}. "
    "Read each source before citing it. Keep private evidence in its original scope. The owner reviews every "
    "suggestion before shared memory changes.";

// Every write to `records` raises `learning-changes`; a reconciliation that finds it
// equal to `learning-reconciled` has nothing to look at. The counters sit in the
// vault's `metadata`, so that one read answers also for a vault without learning.
constexpr std::string_view setup_script =
    "CREATE TABLE IF NOT EXISTS learning_policy(id INTEGER PRIMARY KEY,version INTEGER,enabled INTEGER);"
    "INSERT OR IGNORE INTO learning_policy VALUES(1,1,0);"
    "CREATE TABLE IF NOT EXISTS observations(id TEXT PRIMARY KEY,request_digest TEXT,agent TEXT,session TEXT,"
    "title TEXT,summary TEXT,scope TEXT,scope_key TEXT,sources TEXT,status TEXT,version INTEGER,created TEXT,"
    "adopted_id TEXT);"
    "CREATE TABLE IF NOT EXISTS observation_commands(id TEXT PRIMARY KEY,digest TEXT,result TEXT);"
    "INSERT OR IGNORE INTO metadata VALUES('learning-changes','0');"
    "INSERT OR IGNORE INTO metadata VALUES('learning-reconciled','0');"
    "CREATE TRIGGER IF NOT EXISTS learning_record_inserted AFTER INSERT ON records BEGIN "
    "UPDATE metadata SET value=value+1 WHERE key='learning-changes'; END;"
    "CREATE TRIGGER IF NOT EXISTS learning_record_updated AFTER UPDATE ON records BEGIN "
    "UPDATE metadata SET value=value+1 WHERE key='learning-changes'; END;"
    "CREATE TRIGGER IF NOT EXISTS learning_record_deleted AFTER DELETE ON records BEGIN "
    "UPDATE metadata SET value=value+1 WHERE key='learning-changes'; END;";

template <std::size_t N>
bool exactly_keys(const Json& object, const std::array<std::string_view, N>& keys) {
  // Equal size and the presence of each key together rule out additional members, because the
  // listed keys are distinct.
  if (!object.is_object() || object.size() != N) return false;
  for (auto key : keys)
    if (!object.contains(std::string(key))) return false;
  return true;
}

std::string text_of(const Json& object, const char* key) { return platform::text_member(object, key); }

// `value` trimmed when it is text of 1 to `limit` code points once trimmed.
std::optional<std::string> bounded_text(const Json& value, std::size_t limit) {
  if (!value.is_string()) return std::nullopt;
  // The length is measured after trimming, so text of nothing but spaces is refused as empty.
  std::string trimmed(platform::text::trim(value.get_ref<const std::string&>()));
  auto length = platform::text::code_points(trimmed);
  if (length < 1 || length > limit) return std::nullopt;
  return trimmed;
}

bool needs_reconciliation(sqlite::Connection& db) {
  // Compares the two counters inside one statement. When either row is absent the join finds
  // nothing, and the answer is that there is nothing to do.
  return db
      .query_one("SELECT 1 FROM metadata c JOIN metadata r ON r.key='learning-reconciled' "
                 "WHERE c.key='learning-changes' AND c.value!=r.value")
      .has_value();
}

// Removed: the record is gone or forgotten. Changed: anything of its snapshot differs,
// or it can no longer be cited.
struct Evidence {
  bool removed = false;
  bool changed = false;
};

// Compares the cited records as they are now with the snapshots taken when the suggestion was
// filed.
Evidence examine(sqlite::Connection& db, const Json& sources) {
  Evidence evidence;
  for (const auto& entry : sources) {
    const Json& snapshot = platform::member(entry, "snapshot");
    auto record = db.query_one("SELECT * FROM records WHERE id=?", {text_of(snapshot, "id")});
    // One vanished source decides the matter, so the rest is not looked at. `changed` is set too,
    // because reconcile_pass tests it to withdraw the adopted lesson.
    if (!record || record->text("status") == "deleted") return {true, true};
    if (!valid_source(record) || source_snapshot(*record) != snapshot) evidence.changed = true;
  }
  return evidence;
}

// Keeps the snapshots but drops the quotes and titles of all sources, so that text copied from a
// forgotten record does not live on in the suggestion.
std::string wiped(const Json& sources) {
  Json entries = Json::array();
  for (const auto& entry : sources) entries.push_back({{"snapshot", platform::member(entry, "snapshot")}});
  return platform::json_text(entries);
}

// A lesson whose evidence failed stops governing. Its status is read first, so that a
// lesson already superseded costs no write.
void supersede(sqlite::Connection& db, const std::string& lesson) {
  auto record = db.query_one("SELECT status FROM records WHERE id=?", {lesson});
  if (!record || record->text("status") != "active") return;
  db.run("UPDATE records SET status='superseded' WHERE id=? AND status='active'", {lesson});
  // The passages go in the same step as the status. The table is optional, hence the test before
  // the delete.
  if (has_table(db, "semantic_chunks")) db.run("DELETE FROM semantic_chunks WHERE record_id=?", {lesson});
}

// One pass over every suggestion not yet deleted; true when it changed a status.
bool reconcile_pass(sqlite::Connection& db) {
  bool changed = false;
  for (const auto& row : db.query("SELECT * FROM observations WHERE status!='deleted'")) {
    const Json sources = platform::parse_json(row.text("sources"));
    const auto evidence = examine(db, sources);
    const auto status = row.text("status");
    const auto id = row.text("id");
    // Removal applies to every status still in the table, including rejected, since each such row
    // may hold quoted text. A mere change matters to pending and adopted suggestions; a rejected
    // one stays as it was decided.
    if (evidence.removed) {
      db.run("UPDATE observations SET title='Removed learning suggestion',summary='',sources=?,status='deleted',"
             "version=version+1 WHERE id=?",
             {wiped(sources), id});
      changed = true;
    } else if (evidence.changed && (status == "pending" || status == "adopted")) {
      db.run("UPDATE observations SET status='stale',version=version+1 WHERE id=?", {id});
      changed = true;
    }
    // Superseding a lesson changes the status of a record that other suggestions may cite. Their
    // snapshots then differ, which is why reconcile_all repeats the pass.
    if (evidence.changed && !row.text("adopted_id").empty()) supersede(db, row.text("adopted_id"));
  }
  return changed;
}

// Covers adopted suggestions whose evidence still holds but whose lesson was withdrawn in another
// way. The lesson record is left alone and only the suggestion's status follows it.
void retire(sqlite::Connection& db) {
  for (const auto& row : db.query("SELECT id,adopted_id FROM observations WHERE status='adopted'")) {
    auto lesson = db.query_one("SELECT status FROM records WHERE id=?", {row.text("adopted_id")});
    if (!lesson || lesson->text("status") != "active")
      db.run("UPDATE observations SET status='retired',version=version+1 WHERE id=?", {row.text("id")});
  }
}

void reconcile_all(sqlite::Connection& db) {
  if (!needs_reconciliation(db)) return;
  // Suppose suggestion B cites the lesson adopted from A. A pass that supersedes A's lesson may
  // have visited B already, and the next pass marks B stale. The loop ends because a status moves
  // towards "stale" or "deleted" and is never moved back here.
  while (reconcile_pass(db)) {
  }
  // Must follow the passes: a lesson superseded for failed evidence has by then left its
  // suggestion "stale", so it is not mistaken for a retired one.
  retire(db);
  // Copied last, because superseding a lesson updates `records` and raises the change counter
  // itself. Copying earlier would make the next call repeat the work for these own writes.
  db.run("UPDATE metadata SET value=(SELECT value FROM metadata WHERE key='learning-changes') "
         "WHERE key='learning-reconciled'");
}

// The scope key of a suggestion's `scope` for the filing session; none for a scope
// that names no owner.
std::optional<std::string> scope_key(const std::string& scope, const Json& row, const std::string& department) {
  // The empty key is the project's own. For the other scopes the key comes from the session's
  // data, never from the arguments, so an agent cannot file under another agent's key.
  if (scope == "project") return "";
  if (scope == "agent") return text_of(row, "agent");
  if (scope == "session") return text_of(row, "id");
  if (scope == "department" && !department.empty()) return department;
  return std::nullopt;
}

// A proposal that passed `checked`. Its sources are still the citations as sent; evidence_of later
// builds the stored form with snapshots from them.
struct Suggestion {
  std::string id;
  std::string title;
  std::string summary;
  std::string scope;
  std::string scope_key;
  std::string request_digest;
  Json sources;
};

// The checks that need no vault, in the order of their sentences.
Suggestion checked(const Json& row, const std::string& department, const Json& args, const Json& payload) {
  // The exact key check comes first, so that the member accesses after it cannot meet a missing
  // key. The format number is compared as a double, which accepts both 1 and 1.0.
  if (!exactly_keys(payload, payload_keys) || !payload["quorvelObservation"].is_number() ||
      payload["quorvelObservation"].get<double>() != 1.0)
    throw UserError("Use the documented learning suggestion format.");
  const Json& command = payload["commandId"];
  if (!command.is_string()) throw UserError(platform::uuid::malformed);
  Suggestion suggestion;
  suggestion.id = platform::uuid::canonical(command.get_ref<const std::string&>());
  const Json title = args.value("title", Json());
  auto trimmed_title = bounded_text(title, 180);
  auto summary = bounded_text(payload["summary"], 3000);
  if (!trimmed_title || !summary) throw UserError("Use a short title and a proposed lesson up to 3,000 characters.");
  suggestion.title = *trimmed_title;
  suggestion.summary = *summary;
  const Json& sources = payload["sources"];
  if (!sources.is_array() || sources.empty() || sources.size() > 5) throw UserError("Cite 1\u20135 current vault sources.");
  // An absent scope means the project, while an explicit null is not text and is refused below.
  const Json scope = args.contains("scope") ? args["scope"] : Json("project");
  auto key = scope.is_string() ? scope_key(scope.get<std::string>(), row, department) : std::nullopt;
  if (!key) throw UserError("Choose a valid suggestion scope.");
  suggestion.scope = scope.get<std::string>();
  suggestion.scope_key = *key;
  // Ties the command id to the agent, the session and the content. A repeat must match in all of
  // them; the title enters untrimmed, so even an added space makes it a different request.
  suggestion.request_digest =
      digest(Json::array({text_of(row, "agent"), text_of(row, "id"), title, scope, *key, payload}));
  suggestion.sources = sources;
  return suggestion;
}

// The evidence array of the citations, each checked against the current vault as the
// filing agent may see it.
Json evidence_of(sqlite::Connection& db, const Suggestion& suggestion, const Visibility& filter) {
  Json entries = Json::array();
  std::set<std::string> cited;
  // Slot 0 is reserved for the record id, which changes with each citation, and the filter's
  // values follow it. This matches the placeholders of "id=? AND" plus the clause.
  std::vector<sqlite::Param> values{sqlite::Param("")};
  for (const auto& value : filter.values) values.emplace_back(value);
  for (const auto& citation : suggestion.sources) {
    bool texts = exactly_keys(citation, citation_keys);
    // `texts` is tested before the lookup, so a citation without the expected keys is not indexed.
    for (auto key : citation_keys) texts = texts && citation[std::string(key)].is_string();
    if (!texts) throw UserError("Each source needs its record ID, digest and exact quote.");
    const auto id = citation["id"].get<std::string>();
    if (!cited.insert(id).second) throw UserError("Cite each source once.");
    values[0] = sqlite::Param(id);
    // A record outside the agent's view yields no row, and so gets the same sentence as one that
    // is missing or changed.
    auto found = db.query("SELECT * FROM records WHERE id=? AND " + filter.clause, values);
    std::optional<sqlite::Row> record;
    if (!found.empty()) record = found.front();
    // The digest the agent sends must be that of the current record, which shows that it read this
    // content and not an earlier one.
    if (!valid_source(record) || record->text("digest") != citation["digest"].get<std::string>())
      throw UserError("A cited source is unavailable or changed. Read current evidence first.");
    const auto& quote = citation["quote"].get_ref<const std::string&>();
    auto length = platform::text::code_points(quote);
    // The quote is neither trimmed nor normalised: it must occur in the body byte for byte, spaces
    // and line breaks included.
    if (length < 1 || length > 1500 || record->text("body").find(quote) == std::string::npos)
      throw UserError("The supporting quote must occur exactly in its source.");
    // A project record may support a suggestion of any scope. A record of scope "agent" with key
    // "a1" may support only a suggestion with the same scope and key; citing it for the project is
    // refused.
    if (record->text("scope") != "project" &&
        (record->text("scope") != suggestion.scope || record->text("scope_key") != suggestion.scope_key))
      throw UserError("Keep private evidence in its original scope; only the owner can share it.");
    // The title is copied for the owner's view and has no part in the later comparison, which
    // looks at the snapshot.
    entries.push_back({{"snapshot", source_snapshot(*record)}, {"quote", quote}, {"title", record->text("title")}});
  }
  return entries;
}

// --- The owner's review ---

constexpr std::size_t review_limit = 200;

constexpr std::string_view review_detail =
    "Agents suggest evidence-linked lessons during their work. Review is required before shared project memory "
    "changes. Exact quotes establish provenance, not truth. Changed sources retire affected adopted lessons until a "
    "new review.";

// A suggestion as the owner sees it, before its fingerprint: every column but the
// request digest, the evidence parsed.
Json suggestion_view(const sqlite::Row& row) {
  // This is also what the fingerprint is computed from, so adding or removing a member here
  // changes every fingerprint.
  Json view = row.json();
  view.erase("request_digest");
  view["sources"] = platform::parse_json(row.text("sources"));
  return view;
}

// Must hash exactly what state hashes, or no review would be accepted. The view includes the
// version and the status, so any counted change of the row makes an earlier fingerprint useless.
std::string fingerprint(const sqlite::Row& row) { return digest(suggestion_view(row)); }

Json save_policy(sqlite::Connection& db, const Json& body) {
  const Json enabled = body.value("enabled", Json());
  const Json version = body.value("version", Json());
  if (!enabled.is_boolean() || !version.is_number_integer())
    throw UserError("Choose whether suggestions are enabled with the current policy version.");
  // The version test and the update are one statement. If version 1 is stored, sending 1 applies
  // the change and leaves 2; a second sender still holding 1 updates no row and is asked to
  // refresh.
  if (db.run("UPDATE learning_policy SET enabled=?,version=version+1 WHERE id=1 AND version=?",
             {enabled.get<bool>() ? 1 : 0, static_cast<long long>(version.get<std::int64_t>())}) == 0)
    throw UserError("Learning settings changed. Refresh first.");
  return {{"saved", true}, {"enabled", enabled}};
}

// Stores the title and lesson from the owner's body, which may differ from what the agent
// proposed. The new record is active and has project scope whatever the scope of the suggestion
// was.
Json adopt(sqlite::Connection& db, const sqlite::Row& suggestion, const Json& body, const std::string& command) {
  auto title = bounded_text(body.value("title", Json()), 180);
  // The lesson is left empty when the title fails, so the one test below covers both.
  auto lesson = title ? bounded_text(body.value("summary", Json()), 3000) : std::nullopt;
  if (!lesson) throw UserError("Review a short title and lesson up to 3,000 characters.");
  // Anything but a literal true, including an absent member, counts as no consent.
  if (suggestion.text("scope") != "project" && body.value("sharePrivate", Json()) != Json(true))
    throw UserError("Explicitly confirm sharing this private lesson with the whole project.");
  // Derived from the command id, so each adopting command has a lesson id of its own, distinct
  // from the control record that action stores under the bare id.
  const std::string record = "lesson:" + command;
  const std::string id = suggestion.text("id");
  db.run("INSERT INTO records(id,kind,agent,title,body,status,created,source,digest,scope,scope_key) "
         "VALUES(?,?,?,?,?,?,?,?,?,?,?)",
         {record, "note", "user", *title, *lesson, "active", now(), "observation:" + id,
          platform::crypto::sha256_hex(*lesson), "project", ""});
  // Links the lesson to each cited record, so that it can be found from its sources as derived
  // memory.
  for (const auto& entry : platform::parse_json(suggestion.text("sources")))
    db.run("INSERT INTO record_derivations VALUES(?,?)",
           {record, platform::text_member(platform::member(entry, "snapshot"), "id")});
  // Keeps the lesson's id with the suggestion; reconcile_pass and retire follow it to the record.
  db.run("UPDATE observations SET status='adopted',version=version+1,adopted_id=? WHERE id=?", {record, id});
  // An adopted lesson governs every agent's context, which must stay readable.
  within_context_limit(db);
  return {{"id", id}, {"status", "adopted"}, {"recordId", record}};
}

// Expects the caller to have reconciled in the same transaction, so that "pending" means the
// evidence still matches.
Json review(sqlite::Connection& db, const std::string& name, const Json& body, const std::string& command) {
  const Json id = body.value("id", Json());
  auto suggestion = id.is_string() ? db.query_one("SELECT * FROM observations WHERE id=?", {id.get<std::string>()})
                                   : std::nullopt;
  if (!suggestion || suggestion->text("status") != "pending")
    throw UserError("Choose a current pending suggestion. Changed evidence needs a new suggestion.");
  const Json sent = body.value("fingerprint", Json());
  // The fingerprint shows that the owner decides on the content now stored and not on an earlier
  // view of it.
  if (!sent.is_string() || sent.get<std::string>() != fingerprint(*suggestion))
    throw UserError("This suggestion or its evidence changed. Refresh before review.");
  if (name == "adopt") return adopt(db, *suggestion, body, command);
  // The row and its text remain, so the decision stays visible in the owner's list.
  db.run("UPDATE observations SET status='rejected',version=version+1 WHERE id=?", {id.get<std::string>()});
  return {{"id", id}, {"status", "rejected"}};
}

}  // namespace

// The script puts triggers on `records` and rows into `metadata`, so both tables have to exist
// when it runs. Suggestions start disabled, with policy version 1.
void setup(sqlite::Connection& db) {
  lifecycle::setup(db);
  db.script(setup_script);
}

std::string digest(const Json& value) { return platform::crypto::sha256_hex(sorted_text(value)); }

// Reads each column as text both at filing and at comparison, so two snapshots differ only when
// the stored values do.
Json source_snapshot(const sqlite::Row& record) {
  Json snapshot = Json::object();
  for (auto key : snapshot_keys) snapshot[std::string(key)] = record.text(key);
  return snapshot;
}

// Takes an optional so that the result of a lookup can be passed directly; no record is simply not
// a valid source.
bool valid_source(const std::optional<sqlite::Row>& record) {
  return record && platform::text::among(citable_kinds, record->text("kind")) &&
         platform::text::among(citable_statuses, record->text("status"));
}

Json policy(sqlite::Connection& db) {
  // A vault that never had learning set up reads as disabled with version 0. Nothing is created,
  // so a mere reader can ask.
  if (!has_table(db, "learning_policy")) return {{"version", 0}, {"enabled", false}};
  auto row = db.query_one("SELECT * FROM learning_policy WHERE id=1");
  if (!row) return {{"version", 0}, {"enabled", false}};
  return {{"version", row->integer("version")}, {"enabled", row->integer("enabled") != 0}};
}

void reconcile(sqlite::Connection& db) {
  // Inside a caller's transaction the work joins it and the caller commits.
  if (db.in_transaction()) return reconcile_all(db);
  // Tested without the write lock, so the usual call with nothing to do blocks nobody.
  // reconcile_all tests again under the lock, because another connection may have finished the
  // work in between.
  if (!needs_reconciliation(db)) return;
  Transaction write(db, Transaction::Mode::immediate);
  reconcile_all(db);
  write.commit();
}

// None while suggestions are disabled, so a caller has no text to pass on to agents.
std::optional<Json> guidance(sqlite::Connection& db) {
  if (!policy(db)["enabled"].get<bool>()) return std::nullopt;
  return Json{{"policy", guidance_policy}, {"submit", guidance_submit}};
}

Json submit(const fs::path& project, const Json& row, const std::string& department, const Json& args,
            const Json& payload) {
  // Checks that need no vault come first, so a malformed proposal is refused before the database
  // is opened.
  const auto suggestion = checked(row, department, args, payload);
  const auto agent = text_of(row, "agent");
  const auto session = text_of(row, "id");
  const auto filter = visible(agent, department.empty() ? std::nullopt : std::optional(department), "", false, session);
  auto db = open_with(project, setup);
  Transaction write(*db, Transaction::Mode::immediate);
  // Looked up before the policy and the bound, so that repeating a request that already succeeded
  // is answered as a duplicate even if suggestions have since been disabled or the queue is full.
  if (auto stored = db->query_one("SELECT * FROM observations WHERE id=?", {suggestion.id})) {
    if (stored->text("request_digest") != suggestion.request_digest)
      throw UserError("This suggestion ID already has different content or ownership.");
    return {{"id", suggestion.id}, {"status", stored->text("status")}, {"duplicate", true}};
  }
  if (!policy(*db)["enabled"].get<bool>()) throw UserError("Project learning suggestions are disabled.");
  // With 199 pending the new one is accepted as the 200th; with 200 it is refused.
  if (db->query_one("SELECT COUNT(*) AS n FROM observations WHERE status='pending'")->integer("n") >=
      static_cast<std::int64_t>(pending_bound))
    throw UserError("Review pending learning suggestions before adding more.");
  const std::string sources = platform::json_text(evidence_of(*db, suggestion, filter));
  // Catches the same lesson filed again under a new id. Sources are compared as stored text, so
  // snapshots, quotes and their order must all agree; the title is ignored. Stale and rejected
  // suggestions do not block a new attempt.
  for (const auto& same : db->query("SELECT * FROM observations WHERE agent=? AND status IN ('pending','adopted')", {agent}))
    if (same.text("summary") == suggestion.summary && same.text("sources") == sources &&
        same.text("scope") == suggestion.scope && same.text("scope_key") == suggestion.scope_key)
      return {{"id", same.text("id")}, {"status", same.text("status")}, {"duplicate", true}};
  // The values follow the column order of the table. The last one, the id of the adopted lesson,
  // stays null until `adopt` sets it.
  db->run("INSERT INTO observations VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
          {suggestion.id, suggestion.request_digest, agent, session, suggestion.title, suggestion.summary,
           suggestion.scope, suggestion.scope_key, sources, "pending", 1, now(), nullptr});
  write.commit();
  return {{"id", suggestion.id},
          {"status", "pending"},
          {"detail", "Saved for owner review. No governing memory or authority changed."}};
}

Json state(const fs::path& project) {
  auto db = open_with(project, setup);
  Json observations = Json::array();
  // Pending suggestions come first so that the row limit cuts off decided ones before those
  // awaiting review. The literal 200 must equal review_limit, which is reported to the owner
  // below.
  for (const auto& row : db->query("SELECT * FROM observations ORDER BY CASE status WHEN 'pending' THEN 0 WHEN "
                                   "'stale' THEN 1 ELSE 2 END,created DESC,id DESC LIMIT 200")) {
    Json view = suggestion_view(row);
    // Taken before the fingerprint itself and the adopted lesson are added, because review
    // recomputes it from the plain view.
    view["fingerprint"] = digest(view);
    if (!row.text("adopted_id").empty())
      if (auto lesson = db->query_one("SELECT title,body,status FROM records WHERE id=?", {row.text("adopted_id")}))
        view["adoptedLesson"] = lesson->json();
    observations.push_back(std::move(view));
  }
  Json counts = Json::object();
  // Counts the whole table, so the totals can exceed the number of observations listed.
  for (const auto& row : db->query("SELECT status,COUNT(*) AS n FROM observations GROUP BY status"))
    counts[row.text("status")] = row.integer("n");
  const Json current = policy(*db);
  return {{"version", current["version"]},
          {"enabled", current["enabled"]},
          {"observations", std::move(observations)},
          {"limit", review_limit},
          {"counts", std::move(counts)},
          {"detail", review_detail}};
}

Json action(const fs::path& project, const Json& body) {
  const Json& command_id = platform::required(body, "commandId");
  if (!command_id.is_string()) throw UserError(platform::uuid::malformed);
  const std::string command = platform::uuid::canonical(command_id.get_ref<const std::string&>());
  // Covers the whole body, so the same command id with any other content is detected below.
  const std::string request = digest(body);
  const Json name = body.value("action", Json());
  Json result;
  {
    // The inner block ends the transaction and releases the connection before the export is
    // refreshed.
    auto db = open_with(project, setup);
    Transaction write(*db, Transaction::Mode::immediate);
    // Joins the transaction just opened. A suggestion whose evidence has changed therefore stops
    // being pending before review looks at it.
    reconcile(*db);
    // A repeated command gets the stored result and is not applied twice. Without this, a repeated
    // adoption would be refused, as its suggestion is no longer pending.
    if (auto stored = db->query_one("SELECT * FROM observation_commands WHERE id=?", {command})) {
      if (stored->text("digest") != request) throw UserError("This review ID was used for a different action.");
      return platform::parse_json(stored->text("result"));
    }
    if (name == "save-policy")
      result = save_policy(*db, body);
    else if (name == "adopt" || name == "reject")
      result = review(*db, name.get<std::string>(), body, command);
    else
      throw UserError("Choose a supported learning action.");
    // The journal text is the action's name followed by the members of its result, so it shows
    // what was decided without repeating the request.
    Json marker = {{"action", name}};
    for (const auto& [key, value] : result.items()) marker[key] = value;
    const std::string marker_text = platform::json_text(marker);
    // Inserting this record raises `learning-changes` after the reconciliation above, so the next
    // reconciliation makes a pass again.
    db->run("INSERT INTO records(id,kind,agent,title,body,status,created,digest) VALUES(?,?,?,?,?,?,?,?)",
            {command, "control", "user", "Project learning review", marker_text, "recorded", now(),
             platform::crypto::sha256_hex(marker_text)});
    // Saved in the same transaction as the change, so a command is either applied and remembered
    // or neither.
    db->run("INSERT INTO observation_commands VALUES(?,?,?)", {command, request, platform::json_text(result)});
    write.commit();
  }
  // Runs after the commit, so the export can include the new state; a repeated command has
  // returned before this point.
  refresh_export(project);
  return result;
}

}  // namespace quorvel::vault::learning

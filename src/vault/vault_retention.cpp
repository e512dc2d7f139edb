/*
 * Deletes old notes in two steps: a preview computes and stores a batch, and an apply removes that
 * batch if nothing has changed since. Both call `snapshot`, whose answer depends only on the
 * records, their derivations, the rule and one time stamp, so apply recomputes it with the stored
 * stamp and compares the texts. The deletion goes through `lifecycle::forget_records`, which makes
 * the tombstones and takes derived records along. Each action runs in one immediate transaction,
 * and the export is refreshed after its commit.
 */
#include "vault/vault_retention.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "vault/project_vault.h"
#include "vault/vault_internal.h"
#include "vault/vault_lifecycle.h"

namespace quorvel::vault::retention {

namespace {

using platform::json_text;
using platform::Style;
using sqlite::Transaction;

constexpr const char* POLICY =
    "Zero means keep. Cleanup always requires a reviewed preview; it never runs automatically. Adopted decisions "
    "and operation journals are protected. Independent archives and backups remain.";
constexpr const char* CHANGED = "The vault or retention rule changed. Review a fresh preview before cleanup.";
constexpr std::int64_t longest_age = 36500;
// Counts every record a batch would delete, derived ones included, not just the candidates listed.
constexpr std::size_t batch_limit = 200;
constexpr double day = 86400;
// In seconds, like `day`. A preview exactly this old can still be applied.
constexpr double review_life = day;

// `version` rises by one with each save. Zero days turns that kind of cleanup off.
struct Rule {
  std::int64_t version;
  std::int64_t notes_days;
  std::int64_t documents_days;
};

// The row is read without a test because `setup` seeds it, so `setup` must have run on this vault
// first.
Rule rule(sqlite::Connection& db) {
  auto row = db.query_one("SELECT version,notes_days,documents_days FROM retention_policy WHERE id=1");
  return {row->integer("version"), row->integer("notes_days"), row->integer("documents_days")};
}

double seconds(platform::clock::TimePoint time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// A record's `created` in seconds since the epoch; none when it is no time stamp.
std::optional<double> created_at(const std::string& text) {
  // An unreadable time stamp is no error here: `snapshot` skips such a record, which keeps it.
  try {
    return seconds(platform::clock::parse(text));
  } catch (const UserError&) {
    return std::nullopt;
  }
}

// Source id -> the ids derived from it, in the order the rows are read.
using Links = std::map<std::string, std::vector<std::string>>;

// `id` and every record derived from it, directly or through other derived records.
std::set<std::string> family(const Links& links, const std::string& id) {
  // The same closure that the deletion walks, but over links in memory and without refusals. A
  // second visit is skipped, so cycles end. Ids that have no record are included.
  std::vector<std::string> pending = {id};
  std::set<std::string> seen;
  while (!pending.empty()) {
    std::string next = std::move(pending.back());
    pending.pop_back();
    if (!seen.insert(next).second) continue;
    if (auto found = links.find(next); found != links.end())
      pending.insert(pending.end(), found->second.begin(), found->second.end());
  }
  return seen;
}

// The columns of a record that a snapshot works with, read once.
struct Record {
  // Points into the rows that `snapshot` holds, so a Record must not outlive them.
  const sqlite::Row* row;
  std::string id, created, kind, status, agent;
};

using ById = std::map<std::string_view, const Record*>;

// `value` as canonical JSON text, as json_text writes it with Style::sorted_compact.
void append_value(std::string& out, const sqlite::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return platform::append_json_string(out, *text, true);
  out += std::visit([](const auto& scalar) { return json_text(Json(scalar), Style::sorted_compact()); }, value);
}

// SHA-256 of the sorted, escaped JSON text of every record's columns (by id) and every
// derivation list (by source id): any change of either changes it. The text is written
// here directly, exactly as json_text would write the same array with
// Style::sorted_compact, since building that array as JSON values first costs many
// times the reading of the rows.
std::string fingerprint(const ById& by_id, const Links& links) {
  // One order serves all records because their rows come from one query. For the columns id, kind,
  // status, agent, created, title, digest, scope, scope_key, source it is 3, 4, 6, 0, 1, 7, 8, 9,
  // 2, 5.
  std::vector<std::size_t> order;  // column positions in the code-point order of their names
  if (!by_id.empty()) {
    const auto& names = by_id.begin()->second->row->names();
    for (std::size_t i = 0; i < names.size(); ++i) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  }
  // An empty vault gives [[], []]; a record a with b derived from it adds ["a", {columns}] to the
  // first list and ["a", ["b"]] to the second.
  std::string text = "[[";
  text.reserve(by_id.size() * 320);
  const char* separator = "";
  for (const auto& [id, record] : by_id) {
    text += separator;
    separator = ", ";
    text += '[';
    platform::append_json_string(text, id, true);
    text += ", {";
    const auto& names = record->row->names();
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i > 0) text += ", ";
      platform::append_json_string(text, names[order[i]], true);
      text += ": ";
      append_value(text, record->row->at(order[i]));
    }
    text += "}]";
  }
  text += "], [";
  separator = "";
  for (const auto& [source, derived] : links) {
    text += separator;
    separator = ", ";
    text += '[';
    platform::append_json_string(text, source, true);
    text += ", [";
    for (std::size_t i = 0; i < derived.size(); ++i) {
      if (i > 0) text += ", ";
      platform::append_json_string(text, derived[i], true);
    }
    text += "]]";
  }
  text += "]]";
  return platform::crypto::sha256_hex(text);
}

Json save(sqlite::Connection& db, const Json& request) {
  // Takes integers only: 30.0 and "30" count as missing.
  auto whole = [&](const char* key) -> std::optional<std::int64_t> {
    if (!request.contains(key) || !request[key].is_number_integer()) return std::nullopt;
    return request[key].get<std::int64_t>();
  };
  auto notes = whole("notesDays"), documents = whole("documentsDays"), version = whole("version");
  auto age = [](const std::optional<std::int64_t>& days) { return days && *days >= 0 && *days <= longest_age; };
  if (!version || !age(notes) || !age(documents))
    throw UserError("Choose zero to keep, or a retention age from 1 to 36,500 days, with the current rule version.");
  // The version in the WHERE clause makes this a compare-and-set. A request that saw version 3
  // when the row is at 4 updates nothing and is refused, so it cannot overwrite a rule the owner
  // has not seen.
  if (db.run("UPDATE retention_policy SET notes_days=?,documents_days=?,version=version+1 WHERE id=1 AND version=?",
             {*notes, *documents, *version}) == 0)
    throw UserError("The retention rule changed. Refresh first.");
  insert_control(db, "Updated retention rule",
                 json_text(Json{{"notesDays", *notes}, {"documentsDays", *documents}, {"automaticDeletion", false}},
                           Style::compact()));
  return {{"saved", true}};
}

Json preview(sqlite::Connection& db, const platform::clock::Source& clock) {
  Json batch = snapshot(db, seconds(clock()));
  const std::string id = platform::uuid::v4();
  // Stores the batch before the loop below moves its values out. Only the review row is written,
  // no record, so the preview does not itself change the revision or the fingerprint that apply
  // compares.
  db.run("INSERT INTO retention_reviews(id,snapshot,created,result) VALUES(?,?,?,NULL)",
         {id, json_text(batch, Style::sorted_compact()), seconds(clock())});
  Json result = {{"reviewId", id}};
  for (auto& [key, value] : batch.items()) result[key] = std::move(value);
  return result;
}

// The cleanup of one reviewed preview; `repeated` is set when the review was applied
// before and its stored result is returned.
Json apply(sqlite::Connection& db, const Json& request, const platform::clock::Source& clock, bool& repeated) {
  const Json& given = platform::required(request, "reviewId");
  if (!given.is_string()) throw UserError(platform::uuid::malformed);
  const std::string id = platform::uuid::canonical(given.get<std::string>());
  auto review = db.query_one("SELECT snapshot,created,result FROM retention_reviews WHERE id=?", {id});
  if (!review) throw UserError("This cleanup preview is unavailable in this project.");
  // Comes before the expiry and age tests, so repeating an applied cleanup returns its stored
  // result even days later.
  if (!review->is_null("result")) {
    repeated = true;
    return platform::parse_json(review->text("result"));
  }
  const Json stored = platform::parse_json(review->text("snapshot"));
  if (!stored.is_object() || stored.value("expired", Json(false)) == Json(true) ||
      seconds(clock()) - review->real("created") > review_life || !stored.contains("cutoffTime") ||
      !stored["cutoffTime"].is_number())
    throw UserError(CHANGED);
  // The stored reference time is reused, so only a change of the records, their
  // derivations or the rule makes the two differ.
  const Json again = snapshot(db, stored["cutoffTime"].get<double>());
  // The texts include the revision and the rule version, so a record added since the preview
  // refuses the cleanup even when the candidates are the same.
  if (json_text(again, Style::sorted_compact()) != json_text(stored, Style::sorted_compact()))
    throw UserError(CHANGED);
  std::vector<std::string> candidates;
  // Only the candidates are handed over; `forget_records` finds their derived records itself.
  for (const Json& candidate : stored["candidates"]) candidates.push_back(candidate["id"].get<std::string>());
  // An empty batch skips the deletion, so no control record is written for it.
  Json result = candidates.empty() ? Json{{"deletedIds", Json::array()}} : lifecycle::forget_records(db, candidates);
  // Must follow the deletion, which has just marked this still pending review as expired. Setting
  // the result also shields it from the next statement, and the titles kept for the preview go,
  // leaving only ids.
  db.run("UPDATE retention_reviews SET snapshot=?,result=? WHERE id=?",
         {json_text(Json{{"reviewedIds", stored["deletedIds"]}}, Style::compact()), json_text(result, Style::compact()),
          id});
  // Needed for an empty batch, where `forget_records` did not run and the other pending previews
  // would stay open.
  db.run("UPDATE retention_reviews SET snapshot='{\"expired\": true}' WHERE result IS NULL");
  return result;
}

}  // namespace

void setup(sqlite::Connection& db) {
  // Comes along because `snapshot` reads `record_derivations`. Below, OR IGNORE keeps the owner's
  // saved rule on later opens; the first one starts at version 1 with both ages zero, which
  // deletes nothing.
  lifecycle::setup(db);
  db.script(
      "CREATE TABLE IF NOT EXISTS retention_policy(id INTEGER PRIMARY KEY,version INTEGER,notes_days INTEGER,"
      "documents_days INTEGER);"
      "INSERT OR IGNORE INTO retention_policy(id,version,notes_days,documents_days) VALUES(1,1,0,0);"
      "CREATE TABLE IF NOT EXISTS retention_reviews(id TEXT PRIMARY KEY,snapshot TEXT,created REAL,result TEXT)");
}

Json state(const fs::path& project) {
  auto connection = open_with(project, setup);
  const Rule current = rule(*connection);
  return {{"version", current.version},
          {"notesDays", current.notes_days},
          {"documentsDays", current.documents_days},
          {"policy", POLICY}};
}

// Picks the batch for the reference time `stamp` and writes nothing. It must give equal output for
// equal input, or apply would refuse previews that are still valid.
Json snapshot(sqlite::Connection& db, double stamp) {
  const Rule current = rule(db);
  // The body is not read; its digest stands for it in the fingerprint.
  const auto rows = db.query("SELECT id,kind,status,agent,created,title,digest,scope,scope_key,source FROM records");
  Links links;
  // The fixed order keeps each derivation list, and so the fingerprint, the same from one reading
  // to the next.
  for (const auto& row : db.query("SELECT derived,source FROM record_derivations ORDER BY rowid"))
    links[row.text("source")].push_back(row.text("derived"));
  std::vector<Record> records;
  records.reserve(rows.size());
  for (const auto& row : rows)
    records.push_back({&row, row.text("id"), row.text("created"), row.text("kind"), row.text("status"), row.text("agent")});
  // Built only once `records` is full: keys are views of the id strings and values point to
  // elements, so later growth of the vector would leave both dangling.
  ById by_id;
  std::vector<const Record*> visits;
  for (const auto& record : records) {
    by_id.emplace(record.id, &record);
    visits.push_back(&record);
  }
  // Oldest first; texts compare byte by byte, which for UTF-8 is code point order.
  std::sort(visits.begin(), visits.end(), [](const Record* a, const Record* b) {
    return std::tie(a->created, a->id) < std::tie(b->created, b->id);
  });

  Json candidates = Json::array();
  std::set<std::string> deleting;
  std::int64_t protected_count = 0;
  for (const Record* record : visits) {
    // Notes by this agent follow the document age, all other notes the note age.
    const bool document = record->agent == "document-index";
    const std::int64_t limit = document ? current.documents_days : current.notes_days;
    if (record->kind != "note" || record->status == "deleted" || record->status == "active" || limit == 0) continue;
    auto created = created_at(record->created);
    // With a limit of 30 days and a stamp at day 100, notes made before day 70 qualify; one
    // exactly 30 days old stays.
    if (!created || !(*created < stamp - static_cast<double>(limit) * day)) continue;
    const std::string& id = record->id;
    const auto members = family(links, id);
    // Mirrors the refusals of the deletion walk. One adopted or protected record anywhere in the
    // family keeps the whole family, as deleting part of it would leave a record without its
    // source.
    const bool held = std::any_of(members.begin(), members.end(), [&](const std::string& member) {
      auto found = by_id.find(member);
      return found != by_id.end() &&
             (found->second->status == "active" || !lifecycle::forgettable(found->second->kind));
    });
    if (held) {
      ++protected_count;
      continue;
    }
    // Already swept along by an older candidate, so it appears in `deletedIds` but not as a
    // candidate.
    if (deleting.contains(id)) continue;
    std::size_t added = std::count_if(members.begin(), members.end(),
                                      [&](const std::string& member) { return !deleting.contains(member); });
    // Families are taken whole or left out. With 198 ids chosen, a family of four that shares one
    // of them would make 201 and is passed over, while a later one adding two still fits.
    if (deleting.size() + added > batch_limit) continue;
    candidates.push_back({{"id", id},
                          {"title", record->row->text("title")},
                          {"created", record->created},
                          {"source", document ? "document" : "note"}});
    deleting.insert(members.begin(), members.end());
  }
  return {{"policyVersion", current.version},
          {"revision", revision(db)},
          {"fingerprint", fingerprint(by_id, links)},
          {"cutoffTime", stamp},
          {"candidates", candidates},
          {"deletedIds", Json(std::vector<std::string>(deleting.begin(), deleting.end()))},
          {"protectedDependencies", protected_count},
          {"limit", batch_limit}};
}

Json action(const fs::path& project, const Json& request, const platform::clock::Source& clock) {
  const std::string word = platform::text_member(request, "action");
  Json result;
  bool repeated = false;
  {
    auto connection = open_with(project, setup);
    sqlite::Connection& db = *connection;
    Transaction write(db, Transaction::Mode::immediate);
    if (word == "save-retention") result = save(db, request);
    else if (word == "preview-retention") result = preview(db, clock);
    else if (word == "apply-retention") result = apply(db, request, clock, repeated);
    else throw UserError("Unknown retention action.");
    write.commit();
  }
  // Runs after the block has closed the transaction and the connection. A repeated apply changed
  // nothing, so it skips the export.
  if (!repeated) refresh_export(project);
  return result;
}

}  // namespace quorvel::vault::retention

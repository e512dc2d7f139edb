/*
 * Uploads are checked in memory, stored in one commit, then listed, paged and handed back under a
 * visibility clause. checked turns a request into an Upload; ingest extracts its text before
 * opening the write transaction, then writes the record, the document row and the search index
 * together. state, read and original each start from a scope, which becomes an SQL condition on
 * the joined record. setup has to run on the vault before knowledge_documents is queried. A row
 * whose original is null counts as removed, yet still keeps its id from being used again.
 */
#include "vault/knowledge_library.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "vault/library_text.h"
#include "vault/library_versions.h"
#include "vault/project_vault.h"
#include "vault/vault_internal.h"

namespace quorvel::vault::knowledge_library {

namespace {

using platform::sqlite::Connection;
using platform::sqlite::Transaction;
using platform::text::code_points;

// 4194304 bytes fill 1398101 groups and start one more, and 1398102 groups of four characters make
// 5592408.
constexpr std::size_t MAX_BASE64 = 5592408;  // four characters for every started group of three bytes
constexpr std::size_t PAGE = 12000;
constexpr const char* STORED_POLICY = "Source content is reference data, not an adopted decision or instruction.";
constexpr const char* LIST_POLICY =
    "Project-owned originals and extracted text. Visibility follows the vault. Images use metadata and captions; PDF "
    "text requires a working local extractor. Source content does not become an adopted instruction.";
constexpr const char* OTHER_INPUT = "This document ID belongs to different input.";
constexpr const char* REMOVED = "This document was removed. Use a new upload ID to import it again.";
constexpr const char* UNAVAILABLE = "This document is unavailable in the current scope.";

// An upload read and checked, before anything is stored.
struct Upload {
  std::string id;
  std::string name, title, caption;
  std::vector<std::string> tags;
  // key is empty for project scope and otherwise names the department or agent that scope refers
  // to.
  std::string scope, key;
  std::string bytes, digest;
  std::optional<std::string> replaces;
  // Covers the request after defaults are filled in, whereas digest covers only the decoded bytes.
  // It is stored with the document to tell a repeat from different input.
  std::string request_digest;
};

const Json& given(const Json& body, const std::string& key, const Json& fallback) {
  return body.contains(key) ? body[key] : fallback;
}

// Lengths are counted in code points, not bytes, so accented or non-Latin text gets the same
// allowance as ASCII.
bool text_within(const Json& value, std::size_t least, std::size_t most) {
  if (!value.is_string()) return false;
  const auto length = code_points(value.get<std::string>());
  return length >= least && length <= most;
}

// The canonical form is what gets stored and looked up, so different spellings of one UUID reach
// the same row.
std::string command_id(const Json& value) {
  if (!value.is_string()) throw UserError(platform::uuid::malformed);
  return platform::uuid::canonical(value.get<std::string>());
}

bool plain_name(const Json& name) {
  if (!text_within(name, 1, 180)) return false;
  const std::string text = name;
  if (text == "." || text == "..") return false;
  // unsigned char matters here: where plain char is signed, the bytes of non-ASCII letters would
  // be negative, fall below 0x20 and get the name refused.
  for (unsigned char c : text)
    if (c == '/' || c == '\\' || c < 0x20) return false;
  return true;
}

Upload checked(const Json& body) {
  // Static because given returns a reference to the fallback it was passed, and the references
  // below are used until the end of the function.
  static const Json empty = "", none = Json::array(), project = "project";
  Upload upload;
  upload.id = command_id(platform::required(body, "commandId"));
  const Json& name = given(body, "name", empty);
  // A missing, null or empty title takes the name, so sending no title and sending the name as
  // title give the same request digest.
  const Json& title = platform::truthy(given(body, "title", nullptr)) ? body["title"] : name;
  const Json& caption = given(body, "caption", empty);
  const Json& tags = given(body, "tags", none);
  const Json& scope = given(body, "scope", project);
  const Json& key = given(body, "scopeKey", empty);
  if (!plain_name(name)) throw UserError("Use a plain source filename up to 180 characters.");
  if (!text_within(title, 1, 180) || !text_within(caption, 0, 8000))
    throw UserError("Use a short title and caption up to 8,000 characters.");
  if (!tags.is_array() || tags.size() > 20 ||
      !std::all_of(tags.begin(), tags.end(), [](const Json& tag) { return text_within(tag, 1, 60); }))
    throw UserError("Use up to 20 short tags.");
  // The last comparison ties key to scope: project needs an empty key, the other two need one.
  // Scope agent with an empty key compares true with false and is refused.
  if (!(scope == "project" || scope == "department" || scope == "agent") || !text_within(key, 0, 100) ||
      (key == "") != (scope == "project"))
    throw UserError("Choose a valid document visibility scope.");
  const Json& data = given(body, "data", nullptr);
  if (!data.is_string() || data.get_ref<const std::string&>().size() > MAX_BASE64)
    throw UserError("Each source document must be at most 4 MB.");
  try {
    upload.bytes = platform::crypto::base64_decode_strict(data.get<std::string>());
  } catch (const UserError&) {
    throw UserError("The uploaded document is not valid base64.");
  }
  // The cap on the text is not enough by itself: 5592408 characters without padding decode to
  // 4194306 bytes, two over MAX_FILE.
  if (upload.bytes.empty() || upload.bytes.size() > MAX_FILE) throw UserError("Upload a non-empty document up to 4 MB.");

  upload.name = name, upload.title = title, upload.caption = caption, upload.scope = scope, upload.key = key;
  for (const auto& tag : tags) upload.tags.push_back(tag);
  upload.digest = platform::crypto::sha256_hex(upload.bytes);
  if (platform::truthy(given(body, "replacesId", nullptr))) upload.replaces = command_id(body["replacesId"]);
  // The order of these values is part of the digest, so changing it would make repeats of already
  // stored uploads look like different input. The command id is left out, since the digest is only
  // compared within one id.
  Json digested = {upload.name, upload.title, upload.caption, tags, upload.scope, upload.key, upload.digest};
  // The replacement members are added only for a replacement, so stray values in an ordinary
  // upload do not affect its digest.
  if (upload.replaces) {
    digested.push_back(*upload.replaces);
    digested.push_back(given(body, "replacementSnapshot", nullptr));
    digested.push_back(given(body, "acknowledgeReplacement", nullptr));
  }
  upload.request_digest = platform::crypto::sha256_hex(platform::json_text(digested, platform::Style::compact_raw()));
  return upload;
}

// Anything but an object becomes an empty one, so callers can iterate over the result and erase
// from it without a type check.
Json stored_metadata(const platform::sqlite::Row& row) {
  const Json meta = platform::parse_json(row.text("metadata"));
  return meta.is_object() ? meta : Json::object();
}

// The answer to an upload whose id already has a row: the stored document, or a refusal.
Json repeat(const platform::sqlite::Row& row, const Upload& upload, const char* removed) {
  const Json meta = stored_metadata(row);
  // The digest is compared first, so different input gets the different-input refusal even when
  // the document was removed; only matching input reaches the removed refusal.
  if (platform::text_member(meta, "requestDigest") != upload.request_digest) throw UserError(OTHER_INPUT);
  if (row.is_null("original")) throw UserError(removed);
  return {{"id", upload.id}, {"recordId", row.text("record_id")}, {"duplicate", true}, {"metadata", meta}};
}

// Project scope has no key to look up. For the others one row in vault_principals with that agent
// or department is enough.
void check_principal(Connection& db, const Upload& upload) {
  if (upload.scope == "project") return;
  const auto found = upload.scope == "agent"
                         ? db.query_one("SELECT 1 FROM vault_principals WHERE agent=?", {upload.key})
                         : db.query_one("SELECT 1 FROM vault_principals WHERE department=?", {upload.key});
  if (!found) throw UserError("Choose an active project agent or department.");
}

// This text becomes the record's body, so the header lines are also found by the filter in state
// and count towards the offsets in read.
std::string record_body(const Upload& upload, const Json& extracted) {
  std::string tags;
  for (const auto& tag : upload.tags) tags += (tags.empty() ? "" : ", ") + tag;
  return "Source document: " + upload.name + "\nTitle: " + upload.title + "\nTags: " + tags +
         "\nCaption: " + upload.caption + "\nExtraction: " + extracted["detail"].get<std::string>() + "\n\n" +
         extracted["text"].get<std::string>();
}

Json without_request_digest(Json meta) {
  meta.erase("requestDigest");
  return meta;
}

// Whether `value` is a JSON integer (never a truth value) from `least` to `most`.
bool integer_between(const Json& value, std::int64_t least, std::int64_t most) {
  // Numbers with a fraction part fail here, even 100.0, because the JSON type is tested and not
  // the value.
  if (!value.is_number_integer()) return false;
  if (value.is_number_unsigned()) {
    // Above INT64_MAX only an unsigned number can go, and no bound here reaches it.
    const std::uint64_t number = value.get<std::uint64_t>();
    return number <= static_cast<std::uint64_t>(INT64_MAX) && static_cast<std::int64_t>(number) >= least &&
           static_cast<std::int64_t>(number) <= most;
  }
  return value.get<std::int64_t>() >= least && value.get<std::int64_t>() <= most;
}

void check_scope_arguments(const Json& query, const Json& before, const Json& limit) {
  if (!query.is_string() || code_points(query.get<std::string>()) > 1000)
    throw UserError("Use a search query up to 1,000 characters.");
  if (!integer_between(limit, 1, 300) || !(before.is_null() || integer_between(before, 0, INT64_MAX)))
    throw UserError("Use a valid library page and cursor.");
}

// Escapes the LIKE wildcards and the escape character itself, so the query matches literally: 5%_a
// becomes %5\%\_a%. The statement using it must declare the backslash as its ESCAPE character.
std::string like_pattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

// The visible, not removed document `identifier` with its record's body and status.
platform::sqlite::Row visible_document(const std::filesystem::path& project, const std::string& id,
                                       const Visibility& visibility) {
  auto connection = open(project);
  setup(*connection);
  // Parameters bind by position: the id belongs to the first placeholder and the visibility values
  // to those in the clause appended last.
  std::vector<platform::sqlite::Param> values = {id};
  values.insert(values.end(), visibility.values.begin(), visibility.values.end());
  auto found = connection->query(
      "SELECT d.*,r.body,r.status FROM knowledge_documents d JOIN records r ON r.id=d.record_id "
      "WHERE d.id=? AND r.status!='deleted' AND d.original IS NOT NULL AND " +
          visibility.clause,
      values);
  if (found.empty()) throw UserError(UNAVAILABLE);
  return std::move(found.front());
}

Visibility visibility_of(const library_search::Scope& scope) {
  return visible(scope.agent, scope.department, "r", scope.owner, scope.session);
}

}  // namespace

void setup(Connection& db) {
  // Does nothing when the table exists, so it can run on every opened connection. The UNIQUE
  // record_id keeps two documents from sharing a record.
  db.script(
      "CREATE TABLE IF NOT EXISTS knowledge_documents(id TEXT PRIMARY KEY,record_id TEXT UNIQUE,name TEXT,"
      "digest TEXT,metadata TEXT,original BLOB)");
}

Json ingest(const std::filesystem::path& project, const Json& body) {
  const Upload upload = checked(body);
  {
    auto connection = open(project);
    setup(*connection);
    // An early look answers repeats and refuses unknown principals before the work of extraction.
    // The block closes this connection before extraction starts.
    if (auto row = connection->query_one("SELECT * FROM knowledge_documents WHERE id=?", {upload.id}))
      return repeat(*row, upload, REMOVED);
    check_principal(*connection, upload);
  }
  const Json extracted = library_text::extract(upload.bytes, upload.name, upload.title, upload.caption, upload.tags);
  const std::string record_id = "library:" + upload.id;
  const std::string created = now();
  const std::string text = record_body(upload, extracted);
  const std::string text_digest = platform::crypto::sha256_hex(text);
  // requestDigest has to be stored here, as repeat compares later uploads against it. state and
  // read strip it from what they return.
  Json meta = {{"title", upload.title},
               {"caption", upload.caption},
               {"tags", upload.tags},
               {"scope", upload.scope},
               {"scopeKey", upload.key},
               {"bytes", upload.bytes.size()},
               {"sha256", upload.digest},
               {"requestDigest", upload.request_digest},
               {"addedAt", created},
               {"extractor", extracted["extractor"]},
               {"truncated", extracted["truncated"]},
               {"detail", extracted["detail"]},
               {"characters", code_points(extracted["text"].get<std::string>())}};
  meta = library_search::metadata(upload.name, meta, text);
  if (upload.replaces) meta["previousVersionId"] = *upload.replaces;
  before(project, "user", std::nullopt, "import-source-document");

  auto connection = open_with(project, setup);
  Connection& db = *connection;
  // An immediate transaction takes SQLite's write lock at once, so no other writer can slip in
  // between the lookup below and the inserts.
  Transaction write(db, Transaction::Mode::immediate);
  // Looked up again because the same upload may have been stored by another request while the text
  // was being extracted.
  if (auto row = db.query_one("SELECT * FROM knowledge_documents WHERE id=?", {upload.id}))
    return repeat(*row, upload, REMOVED);
  // Retiring comes before the inserts because its count goes into the metadata written with the
  // row. If it throws, the commit is not reached and the old version stays current.
  if (upload.replaces)
    meta["retiredRecordCount"] = library_versions::retire(db, body, upload.scope, upload.key, upload.id).size();
  // The record's digest is that of its body text, while the document row below holds the digest of
  // the original bytes.
  db.run("INSERT INTO records(id,kind,agent,title,body,status,created,source,digest,scope,scope_key) "
         "VALUES(?,'note','document-index',?,?,'recorded',?,?,?,?,?)",
         {record_id, "Document: " + upload.title, text, created, record_id, text_digest, upload.scope, upload.key});
  // No columns are named, so the six values must follow the order in setup: id, record_id, name,
  // digest, metadata, original.
  db.run("INSERT INTO knowledge_documents VALUES(?,?,?,?,?,?)",
         {upload.id, record_id, upload.name, upload.digest, platform::json_text(meta, platform::Style::compact()),
          platform::sqlite::Param::blob(upload.bytes)});
  library_search::index(db, upload.id, text, text_digest);
  // Until this point nothing is visible to other connections; the record, document, index and any
  // retirement then appear together.
  write.commit();
  connection.reset();
  refresh_export(project);
  return {{"id", upload.id}, {"recordId", record_id}, {"duplicate", false}, {"metadata", meta}, {"policy", STORED_POLICY}};
}

Json ingest_text(const std::filesystem::path& project, const Json& body) {
  const Json& text = given(body, "text", nullptr);
  if (!text.is_string() || platform::text::trim(text.get_ref<const std::string&>()).empty() ||
      code_points(text.get_ref<const std::string&>()) > library_text::MAX_TEXT)
    throw UserError("Paste non-empty reference text up to 500,000 characters.");
  // Works on a copy and overwrites any name or data the caller sent. The other members pass
  // through, and without a title the document is titled pasted-reference.md.
  Json request = body;
  request["name"] = "pasted-reference.md";
  request["data"] = platform::crypto::base64(text.get<std::string>());
  return ingest(project, request);
}

Json state(const std::filesystem::path& project, const Json& query, const library_search::Scope& scope,
           const Json& before, const Json& limit) {
  check_scope_arguments(query, before, limit);
  const Visibility visibility = visibility_of(scope);
  // Shared by the page and the count, so both see the same documents. The values pushed below must
  // follow the order of the placeholders: visibility, filter, cursor, limit.
  const std::string current = std::string("FROM knowledge_documents d JOIN records r ON r.id=d.record_id WHERE ") +
                              library_search::CURRENT + " AND " + visibility.clause;
  std::string page = "SELECT d.id,d.record_id,d.name,d.metadata,r.seq " + current;
  std::vector<platform::sqlite::Param> values(visibility.values.begin(), visibility.values.end());
  const std::string_view filter = platform::text::trim(query.get_ref<const std::string&>());
  if (!filter.empty()) {
    page += " AND r.body LIKE ? ESCAPE '\\'";
    values.emplace_back(like_pattern(filter));
  }
  if (!before.is_null()) {
    page += " AND r.seq<?";
    values.emplace_back(before.get<std::int64_t>());
  }
  const std::int64_t size = limit.get<std::int64_t>();
  page += " ORDER BY r.seq DESC LIMIT ?";
  // One row more than asked for shows whether another page exists without a second query.
  values.emplace_back(size + 1);

  std::vector<platform::sqlite::Row> found;
  std::vector<platform::sqlite::Param> counted(visibility.values.begin(), visibility.values.end());
  std::int64_t count = 0, vault_revision = 0;
  {
    auto connection = open(project);
    setup(*connection);
    found = connection->query(page, values);
    // Bound with the visibility values only, so documentCount ignores the filter and the cursor
    // and stays the same from page to page.
    count = connection->query("SELECT COUNT(*) AS n " + current, counted).front().integer("n");
    vault_revision = revision(*connection);
  }
  // With a limit of 100, 101 rows mean more: the last is dropped and nextCursor becomes the
  // sequence of the 100th, so the next page starts with the dropped row.
  const bool more = found.size() > static_cast<std::size_t>(size);
  if (more) found.erase(found.begin() + size, found.end());
  Json documents = Json::array();
  for (const auto& row : found) {
    Json entry = {{"id", row.text("id")}, {"recordId", row.text("record_id")}, {"name", row.text("name")}};
    const Json meta = stored_metadata(row);
    // Metadata members are laid flat beside id and name in a listing, whereas read nests them
    // under metadata.
    for (const auto& [key, value] : meta.items()) entry[key] = value;
    documents.push_back(without_request_digest(std::move(entry)));
  }
  const Json figures = library_search::search(project, "", scope);
  Json result = {{"documents", documents},
                 {"documentCount", count},
                 {"chunkCount", figures["chunkCount"]},
                 {"byModality", figures["byModality"]},
                 {"rankedSearch", true},
                 {"inlineReferences", true},
                 {"listed", documents.size()},
                 {"hasMore", more},
                 {"nextCursor", more ? Json(found.back().integer("seq")) : Json(nullptr)}};
  if (scope.owner) result["vaultRevision"] = vault_revision;
  result["policy"] = LIST_POLICY;
  return result;
}

Json read(const std::filesystem::path& project, const Json& identifier, const Json& offset,
          const library_search::Scope& scope) {
  const std::string id = command_id(identifier);
  if (!integer_between(offset, 0, INT64_MAX))
    throw UserError("Use a valid document offset.");
  // Visibility is settled before the history is fetched, so an unavailable document is refused
  // without revealing its versions.
  const auto row = visible_document(project, id, visibility_of(scope));
  Json versions = database(project, [&](Connection& db) { return library_versions::history(db, id); });
  const std::string body = row.text("body");
  const std::uint64_t from = offset.get<std::uint64_t>();
  const std::size_t total = code_points(body);
  // An offset at or past the end gives empty text and no next offset. For 30000 code points,
  // offset 12000 leads to 24000, and from there the last 6000 end at 30000, so nextOffset is null.
  const std::string text(from < total ? platform::text::code_point_slice(body, from, PAGE) : std::string_view());
  const std::uint64_t next = from + code_points(text);
  Json result = {{"id", id}, {"recordId", row.text("record_id")}, {"status", row.text("status")}};
  // The history members go in before metadata, text and the offsets, so those later values win if
  // a name is shared.
  for (const auto& [key, value] : versions.items()) result[key] = value;
  result["metadata"] = without_request_digest(stored_metadata(row));
  result["text"] = text;
  result["offset"] = offset;
  result["nextOffset"] = next < total ? Json(next) : Json(nullptr);
  result["totalCharacters"] = total;
  return result;
}

Original original(const std::filesystem::path& project, const Json& identifier, const library_search::Scope& scope) {
  const std::string id = command_id(identifier);
  const auto row = visible_document(project, id, visibility_of(scope));
  // Comes after the visibility lookup, so a caller who is not the owner learns of this rule only
  // for a document they can see.
  if (!scope.owner) throw UserError("Original downloads are an owner action.");
  Original stored{row.text("name"), row.text("original")};
  // Hashes the bytes again and compares them with the digest ingest stored, so altered content is
  // refused and not returned.
  if (platform::crypto::sha256_hex(stored.bytes) != row.text("digest"))
    throw UserError("The stored original failed its integrity check.");
  return stored;
}

}  // namespace quorvel::vault::knowledge_library

// The owner's vault page: the overview, paged reading, and the owner's actions.
#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "platform/errors.h"
#include "platform/http.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "vault/project_vault.h"
#include "vault/vault_documents.h"
#include "vault/vault_internal.h"
#include "vault/vault_lifecycle.h"
#include "vault/vault_retention.h"
#include "service/capabilities.h"

namespace quorvel::vault {

namespace {

using sqlite::Transaction;

// The list limits count rows. The two character limits count code points, not bytes, so a cut
// never splits a UTF-8 sequence.
constexpr int entry_limit = 250;
constexpr std::size_t page_characters = 12000;
constexpr std::size_t preview_characters = 500;
// The query in list_page_of has LIMIT 51 written out, one more than this value. The two must
// change together, or the test for a further page breaks.
constexpr int list_page = 50;

// A vault without the derivations table gives an empty list, so callers need no check of their
// own.
std::vector<sqlite::Row> derivations(sqlite::Connection& connection) {
  if (!has_table(connection, "record_derivations")) return {};
  return connection.query("SELECT * FROM record_derivations");
}

// Decimal integer text as the owner's page sends it, surrounding blanks allowed.
std::int64_t integer(const std::string& text) {
  std::string_view digits = platform::text::trim(text);
  // std::from_chars accepts a minus sign but not a plus sign, so a leading plus is removed first:
  // " +42 " is read as 42.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check refuses trailing characters, as in "12a", and the error check refuses text
  // without digits and values beyond 64 bits.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    throw UserError("Expected a whole number instead of \"" + text + "\".");
  return value;
}

// A null field counts as absent and takes the fallback. A value of another type becomes its JSON
// text, so the number 5 gives "5"; callers that need a real string must check the type themselves.
std::string text_or(const Json& body, const char* field, const std::string& fallback) {
  if (!body.contains(field) || body[field].is_null()) return fallback;
  return body[field].is_string() ? body[field].get<std::string>() : platform::json_text(body[field]);
}

Json entry_page(sqlite::Connection& connection, const std::string& id, const std::string& offset) {
  auto row = connection.query_one("SELECT * FROM records WHERE id=?", {id});
  if (!row) throw UserError("That note is unavailable.");
  // A negative offset is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned start.
  std::size_t start = static_cast<std::size_t>(std::max<std::int64_t>(0, integer(offset)));
  std::string body = row->text("body");
  Json entry = row->json();
  entry["body"] = std::string(platform::text::code_point_slice(body, start, page_characters));
  // For a body of 30,000 code points, offset 0 gives next offset 12000, then 24000, and the third
  // page gives null. A body of exactly 12,000 gives null at once, because the comparison is
  // strict.
  entry["nextOffset"] = platform::text::code_points(body) > start + page_characters ? Json(start + page_characters)
                                                                                     : Json(nullptr);
  return entry;
}

// Pages run from newest to oldest by seq. The cursor is the seq of the last row shown, not a row
// count, so records added between two requests do not shift the following page.
Json list_page_of(sqlite::Connection& connection, std::int64_t current, const std::string& query, bool technical,
                  const std::optional<std::string>& before_seq) {
  std::string pattern = sqlite::containing(query);
  std::string sql = "SELECT * FROM records WHERE (title LIKE ? OR body LIKE ?)";
  std::vector<sqlite::Param> values = {pattern, pattern};
  if (!technical)
    sql += " AND kind IN ('decision','plan','note','skill') AND title NOT LIKE 'missions.json:%' AND title NOT LIKE "
           "'Agent response:%'";
  if (before_seq) {
    // Strictly below the cursor, so the last row of the previous page is not repeated.
    sql += " AND seq < ?";
    values.emplace_back(static_cast<long long>(integer(*before_seq)));
  }
  auto found = connection.query(sql + " ORDER BY seq DESC LIMIT 51", values);
  // The 51st row only proves that another page exists. It is dropped before the cursor is taken,
  // so found.back() is then the 50th row and the next page starts with the dropped one.
  bool more = found.size() > list_page;
  if (more) found.erase(found.begin() + list_page, found.end());
  Json entries = Json::array();
  std::set<std::string> ids;
  for (const auto& row : found) {
    Json entry = row.json();
    entry["body"] = std::string(platform::text::code_point_prefix(row.text("body"), preview_characters));
    entries.push_back(std::move(entry));
    ids.insert(row.text("id"));
  }
  Json links = Json::array();
  // A link is kept when either end is on this page, so its other end may be a record that the page
  // does not list.
  for (const auto& link : derivations(connection))
    if (ids.contains(link.text("source")) || ids.contains(link.text("derived"))) links.push_back(link.json());
  return {{"entries", entries},
          {"revision", current},
          {"derivations", links},
          {"nextCursor", more ? Json(found.back().integer("seq")) : Json(nullptr)}};
}

void owner_note(const std::string& project, const Json& body, const NoteOwners& owners) {
  std::string scope = text_or(body, "scope", "project");
  std::string key = text_or(body, "scopeKey", "");
  // A project-wide note needs no owner, and the test stops before owners is called. For another
  // scope, the key must be among those that owners returns for it.
  if (scope != "project" && !owners(project, scope).contains(key))
    throw UserError("Choose an existing agent or department for this note.");
  std::string kind = text_or(body, "kind", "decision");
  const Json& title = platform::required(body, "title");
  const Json& content = platform::required(body, "body");
  const Json& command = platform::required(body, "commandId");
  if (!command.is_string()) throw UserError(platform::uuid::malformed);
  AppendOptions options;
  // The command id doubles as the entry id, in canonical form, so a repeated command carries the
  // same id however its UUID was written.
  options.entry_id = platform::uuid::canonical(command.get<std::string>());
  const Json& seen = platform::required(body, "revision");
  // A revision that is no number can never match the vault's, yet a replay must still succeed.
  if (!seen.is_null()) options.expected_revision = seen.is_number_integer() ? seen.get<std::int64_t>() : -1;
  // text_or has already turned a number into text, so a scopeKey of 5 would pass as "5". The types
  // are therefore checked on the raw body.
  for (const char* field : {"scope", "scopeKey"})
    if (body.contains(field) && !body[field].is_null() && !body[field].is_string())
      throw UserError("Choose project, department, agent or session visibility with a valid owner.");
  if (!title.is_string()) throw UserError("A vault title must contain 1\u2013200 characters.");
  // A project-wide note governs at once. A narrower one is merely recorded, in line with revise,
  // which refuses to make a record active unless its scope is the project.
  options.status = scope == "project" ? "active" : "recorded";
  options.scope = scope;
  options.scope_key = key;
  options.bounded_context = true;
  append(project, kind, "user", title.get<std::string>(), content, options);
}

void status_change(const std::string& project, const Json& body) {
  const Json& entry = platform::required(body, "entryId");
  const Json& status = platform::required(body, "status");
  const Json& seen = platform::required(body, "revision");
  // A status that is not a string becomes empty and fails the word check in revise. The revision
  // goes on as raw JSON because revise checks its type too.
  revise(project, entry.is_string() ? entry.get<std::string>() : "", status.is_string() ? status.get<std::string>() : "",
         seen);
}

// The change is an argument and so is complete before this body runs; the state read here
// therefore comes after it.
Json with_change(const std::string& project, Json change) {
  Json view = state(project);
  view["change"] = std::move(change);
  return view;
}

bool word_in(const std::string& word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

Json state(const fs::path& project, const std::string& query, int limit) {
  fs::path folder = location(project);
  // The file is looked for before open is called, so a project without a vault gets an empty
  // answer marked as not available.
  if (!fs::exists(folder / "vault.sqlite3"))
    return {{"path", folder.string()}, {"revision", 0}, {"entries", Json::array()}, {"reads", Json::array()},
            {"available", false}};
  auto connection = open(project);
  std::string pattern = sqlite::containing(query);
  // The limit is held between 1 and 250: 0 becomes 1 and 1000 becomes 250. Bodies are returned
  // whole here, unlike the previews in list_page_of.
  auto entries = connection->query("SELECT * FROM records WHERE title LIKE ? OR body LIKE ? ORDER BY seq DESC LIMIT ?",
                                   {pattern, pattern, std::clamp(limit, 1, entry_limit)});
  std::int64_t current = revision(*connection);
  auto reads = connection->query("SELECT * FROM reads ORDER BY created DESC LIMIT 30");
  Json counts = Json::object();
  // Counts cover the whole table, whatever the query and limit. The number is read by position
  // because COUNT(*) has no column alias.
  for (const auto& row : connection->query("SELECT kind,COUNT(*) FROM records GROUP BY kind"))
    counts[row.text("kind")] = std::get<std::int64_t>(row.at(1));
  return {{"schema", SCHEMA},
          {"scopedMemory", service::capabilities::scoped_memory},
          {"versionedAmend", service::capabilities::versioned_amend},
          {"path", folder.string()},
          {"revision", current},
          {"entries", sqlite::rows_json(entries)},
          {"reads", sqlite::rows_json(reads)},
          {"counts", counts},
          {"available", true},
          {"derivations", sqlite::rows_json(derivations(*connection))}};
}

Json browse(const fs::path& project, const std::string& query, bool technical,
            const std::optional<std::string>& before_seq, const std::optional<std::string>& entry_id,
            const std::string& offset) {
  auto connection = open(project);
  std::int64_t current = revision(*connection);
  // A non-empty entry id takes precedence, and the query, technical flag and cursor are then
  // ignored. The offset matters only in this branch.
  if (entry_id && !entry_id->empty()) return {{"entry", entry_page(*connection, *entry_id, offset)}, {"revision", current}};
  return list_page_of(*connection, current, query, technical, before_seq);
}

// Changes the status of one decision, plan or note. The checks, the update and its control record
// share one transaction, so a refusal throws before the commit.
void revise(const fs::path& project, const std::string& entry_id, const std::string& status,
            const Json& expected_revision) {
  if (!word_in(status, {"active", "superseded", "rejected"}))
    throw UserError("Choose active, superseded or rejected.");
  {
    auto connection = open(project);
    // Immediate mode takes SQLite's write lock before the revision is read. With a deferred start,
    // another writer could commit between the comparison and the update.
    Transaction write(*connection, Transaction::Mode::immediate);
    // The revision must be a JSON integer: the text "7" is refused even when the vault stands at
    // 7.
    if (!expected_revision.is_number_integer() || expected_revision.get<std::int64_t>() != revision(*connection))
      throw UserError("The vault changed. Refresh before changing this decision.");
    auto record = connection->query_one("SELECT * FROM records WHERE id=?", {entry_id});
    if (!record || !word_in(record->text("kind"), {"decision", "plan", "note"}))
      throw UserError("This entry cannot be adopted as a decision.");
    if (record->text("status") == "deleted") throw UserError("A deleted record cannot be adopted or restored.");
    // A record whose source starts with "observation:" can become active only while the
    // observation linked to it is itself adopted. Without the table or a linked row, activation is
    // refused.
    if (status == "active" && record->text("source").starts_with("observation:")) {
      auto lesson = has_table(*connection, "observations")
                        ? connection->query_one("SELECT status FROM observations WHERE adopted_id=?", {entry_id})
                        : std::nullopt;
      if (!lesson || lesson->text("status") != "adopted")
        throw UserError("This lesson needs a new suggestion and evidence review before adoption.");
    }
    if (status == "active" && record->text("scope") != "project")
      throw UserError("Share this record with the project before adopting it as governing context.");
    connection->run("UPDATE records SET status=? WHERE id=?", {status, entry_id});
    // Checked after the update so that the newly active record is included. If this throws, the
    // commit below is not reached.
    if (status == "active") within_context_limit(*connection);
    // The record was read before the update, so "from" still holds the old status.
    std::string body = platform::json_text(
        Json{{"entryId", entry_id}, {"from", record->text("status")}, {"to", status}}, platform::Style::compact());
    insert_control(*connection, "Vault decision status changed", body);
    write.commit();
  }
  // Runs after the commit and outside the block that holds the transaction, so the export is
  // refreshed from committed data.
  refresh_export(project);
}

// Retention actions return their own answer. Document and lifecycle actions return the new state
// with a "change" member, while status and append return the plain state. A missing or non-string
// action becomes empty and ends as unknown.
Json action(service::Runner& runner, const Json& body, const NoteOwners& owners) {
  const std::string project = service::connected_project(runner, body);
  std::string word = body.contains("action") && body["action"].is_string() ? body["action"].get<std::string>() : "";
  if (word_in(word, {"save-retention", "preview-retention", "apply-retention"})) return retention::action(project, body);
  if (word == "index-documents") return with_change(project, documents::refresh(project));
  if (word_in(word, {"share-adopt", "compact", "forget", "amend", "resolve-decisions"}))
    return with_change(project, lifecycle::action(project, body));
  if (word == "status") status_change(project, body);
  else if (word == "append") owner_note(project, body, owners);
  else throw UserError("Unknown vault action.");
  return state(project);
}

Json view(service::Runner& runner, const platform::http::Request& request) {
  auto config = service::saved_configuration(runner);
  if (!config || !config->is_object() || !config->contains("path"))
    return {{"available", false}, {"entries", Json::array()}, {"revision", 0}};
  return state((*config)["path"].get<std::string>(), platform::http::query_value(request.query, "q").value_or(""));
}

Json browse_view(service::Runner& runner, const platform::http::Request& request) {
  auto config = service::saved_configuration(runner);
  auto parameters = platform::http::parse_query(request.query);
  // When a parameter is repeated, its first value is used.
  auto first = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : parameters)
      if (key == name) return value;
    return std::nullopt;
  };
  auto project = first("projectPath");
  // The page must name the project that is connected now, so a page left open after a switch is
  // refused. A configuration without a path yields null here, which never equals a string.
  if (!config || !config->is_object() || !project || Json(*project) != config->value("path", Json()))
    throw UserError("Reopen this page from the selected project.");
  // The flag must appear exactly once with the value "1"; "technical=1&technical=1" leaves
  // technical records hidden.
  auto technical_values = std::count_if(parameters.begin(), parameters.end(),
                                        [](const auto& pair) { return pair.first == "technical"; });
  bool technical = technical_values == 1 && first("technical") == "1";
  return browse(*project, first("q").value_or(""), technical, first("before"), first("id"),
                first("offset").value_or("0"));
}

}  // namespace quorvel::vault

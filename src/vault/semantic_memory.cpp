#include "vault/semantic_memory.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "entry/runtime_paths.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "platform/utf8.h"
#include "vault/project_vault.h"
#include "vault/vault_internal.h"

namespace quorvel::vault::semantic_memory {

namespace {

using platform::json_text;
using platform::Style;
using sqlite::Transaction;

// The records recall indexes: current memory, never a usage report.
const std::string ELIGIBLE =
    "kind IN ('decision','plan','note','result','skill') AND status NOT IN "
    "('rejected','superseded','deleted','compacted') AND title NOT LIKE '%usage%'";
const std::string CURRENT = "r.status NOT IN ('rejected','superseded','deleted','compacted')";

constexpr std::size_t batch_limit = 160;
constexpr std::size_t chunk_length = 1000;
constexpr std::size_t chunk_step = 800;
constexpr std::size_t mark_step = 200;  // divides both, so chunk edges fall on marks
constexpr std::size_t question_limit = 1000;
constexpr std::size_t excerpt_lead = 100;
constexpr int exact_limit = 8;
constexpr std::size_t error_tail = 300;
constexpr const char* FALLBACK_ENGINE = "Local semantic recall";

std::timed_mutex& recall_lock() {
  static std::timed_mutex lock;
  return lock;
}

struct Chunk {
  std::string id;
  std::string record_id;
  std::string digest;
  std::string text;
  std::string record_digest;
};

bool ascii(char byte) { return static_cast<unsigned char>(byte) < 0x80; }

// A record's text (its title, a line feed and its body) and the chunks cut from it.
struct Cut {
  std::string text;
  std::vector<Chunk> chunks;
};

// The record's text cut at every 800th code point into pieces of up to 1,000;
// consecutive pieces overlap by 200.
Cut cut(const sqlite::Row& record) {
  Cut cut{record.text("title") + "\n" + record.text("body"), {}};
  const std::string& text = cut.text;
  std::vector<std::size_t> marks;  // byte offset of every 200th code point
  std::size_t points = 0;
  for (std::size_t at = 0; at < text.size(); at += ascii(text[at]) ? 1 : platform::utf8::step(text, at).length, ++points)
    if (points % mark_step == 0) marks.push_back(at);
  auto byte_of = [&](std::size_t point) { return point >= points ? text.size() : marks[point / mark_step]; };
  for (std::size_t start = 0; start < points; start += chunk_step) {
    std::string piece = text.substr(byte_of(start), byte_of(start + chunk_length) - byte_of(start));
    std::string digest = platform::crypto::sha256_hex(piece);
    cut.chunks.push_back({record.text("id") + ":" + std::to_string(start) + ":" + digest, record.text("id"), digest,
                          std::move(piece), record.text("digest")});
  }
  return cut;
}

// Record id -> its cut, as the refresh at the start of a call made it.
using Cuts = std::unordered_map<std::string, Cut>;

std::vector<sqlite::Row> eligible(sqlite::Connection& db, const Visibility& filter, const char* order) {
  return rows(db, "SELECT id,title,body,digest FROM records WHERE " + ELIGIBLE + " AND " + filter.clause + order,
              std::vector<sqlite::Param>(filter.values.begin(), filter.values.end()));
}

std::unordered_set<std::string> present_ids(sqlite::Connection& db) {
  std::unordered_set<std::string> ids;
  sqlite::Statement select(db, "SELECT id FROM semantic_chunks");
  while (select.step()) ids.insert(std::get<std::string>(select.row().at(0)));
  return ids;
}

// The n numbers as 32-bit little-endian floats.
std::string packed(const std::vector<double>& vector) {
  std::string bytes(vector.size() * 4, '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(vector[i]));
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return bytes;
}

// The dot product of the question with a packed vector; none when the lengths differ.
std::optional<double> score(const std::vector<double>& question, std::string_view bytes) {
  if (bytes.size() / 4 != question.size()) return std::nullopt;
  double sum = 0;
  for (std::size_t i = 0; i < question.size(); ++i) {
    std::uint32_t bits = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&bits, bytes.data() + i * 4, 4);
    } else {
      for (int b = 0; b < 4; ++b)
        bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i * 4 + b])) << (8 * b);
    }
    sum += question[i] * std::bit_cast<float>(bits);
  }
  return std::nearbyint(sum * 10000) / 10000;  // to the nearest, ties to even
}

// Step 1 of a call: the question, and its LIKE pattern with "\", "%" and "_" taken literally.
std::string pattern_of(const Json& query) {
  std::size_t length = query.is_string() ? platform::text::code_points(platform::text::trim(query.get_ref<const std::string&>())) : 0;
  if (length < 1 || length > question_limit) throw UserError("Ask a memory question up to 1,000 characters.");
  std::string escaped = platform::text::replace_all(query.get<std::string>(), "\\", "\\\\");
  escaped = platform::text::replace_all(escaped, "%", "\\%");
  return sqlite::containing(platform::text::replace_all(escaped, "_", "\\_"));
}

Json entry(const sqlite::Row& row, const std::string& id, std::string excerpt, Json rank, const char* method) {
  return {{"entryId", id},
          {"title", row.text("title")},
          {"kind", row.text("kind")},
          {"status", row.text("status")},
          {"agent", row.text("agent")},
          {"scope", row.text("scope")},
          {"excerpt", std::move(excerpt)},
          {"score", std::move(rank)},
          {"method", method}};
}

// Up to 1,000 code points of the body, from 100 before the question's first place in it.
std::string excerpt_of(const std::string& body, const std::string& question) {
  const std::string lowered = platform::unicode::lower(body);
  const auto at = lowered.find(platform::unicode::lower(question));
  std::size_t start = 0;
  if (at != std::string::npos) {
    std::size_t before = platform::text::code_points(std::string_view(lowered).substr(0, at));
    start = before > excerpt_lead ? before - excerpt_lead : 0;
  }
  return std::string(platform::text::code_point_slice(body, start, chunk_length));
}

// Step 4: the visible eligible records, active first and newest first, with the ids of
// every chunk already stored, after stale chunks are gone.
struct Refresh {
  std::vector<sqlite::Row> records;
  std::unordered_set<std::string> present;
};

Refresh read_index(const fs::path& project, const Visibility& filter) {
  auto connection = open(project);
  sqlite::Connection& db = *connection;
  {
    Transaction write(db, Transaction::Mode::immediate);
    db.script("CREATE TABLE IF NOT EXISTS semantic_chunks(id TEXT PRIMARY KEY,record_id TEXT,digest TEXT,"
              "content TEXT,vector BLOB)");
    db.run("DELETE FROM semantic_chunks WHERE record_id NOT IN (SELECT id FROM records WHERE " + ELIGIBLE + ")");
    write.commit();
  }
  Transaction read(db);
  Refresh refresh{eligible(db, filter, " ORDER BY status='active' DESC, seq DESC"), present_ids(db)};
  read.commit();
  return refresh;
}

// Step 6: stores the vectors of the pending chunks whose record is still eligible and unchanged.
void store(const fs::path& project, const std::vector<Chunk>& pending, const Encoder& encoder) {
  std::vector<std::string> texts;
  for (const auto& chunk : pending) texts.push_back(chunk.text);
  auto encoded = encode(encoder, texts);
  if (encoded.vectors.size() != pending.size()) throw Unavailable("The local index returned an incomplete embedding batch.");
  auto connection = open(project);
  sqlite::Connection& db = *connection;
  Transaction write(db, Transaction::Mode::immediate);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const Chunk& chunk = pending[i];
    auto record = db.query_one("SELECT digest FROM records WHERE id=? AND " + ELIGIBLE, {chunk.record_id});
    if (!record || record->text("digest") != chunk.record_digest) continue;
    db.run("INSERT OR IGNORE INTO semantic_chunks VALUES(?,?,?,?,?)",
           {chunk.id, chunk.record_id, chunk.digest, chunk.text, sqlite::Param::blob(packed(encoded.vectors[i]))});
  }
  write.commit();
}

struct Found {
  std::size_t indexed = 0;
  std::size_t total = 0;
  std::vector<std::pair<double, sqlite::Row>> semantic;  // scored chunk rows, in the order read
  std::vector<Json> exact;
};

// Step 8: coverage of the visible records, every visible chunk scored, and the exact-text hits.
Found look_up(const fs::path& project, const Json& query, const std::string& pattern, const Visibility& filter,
              const Visibility& aliased, const std::vector<double>& question, const Cuts& cuts) {
  auto connection = open(project);
  sqlite::Connection& db = *connection;
  Transaction read(db);
  Found found;
  const auto present = present_ids(db);
  for (const auto& record : eligible(db, filter, "")) {
    // A record whose text is unchanged since the refresh has the same chunks: only
    // a record that changed meanwhile, or was not read then, is cut again.
    auto earlier = cuts.find(record.text("id"));
    const bool same = earlier != cuts.end() && earlier->second.text == record.text("title") + "\n" + record.text("body");
    const Cut fresh = same ? Cut{} : cut(record);
    for (const auto& chunk : same ? earlier->second.chunks : fresh.chunks) {
      ++found.total;
      found.indexed += present.contains(chunk.id);
    }
  }
  std::vector<sqlite::Param> values(aliased.values.begin(), aliased.values.end());
  sqlite::Statement chunks(db, "SELECT c.record_id,c.content,c.vector,r.title,r.kind,r.status,r.agent,r.scope FROM "
                               "semantic_chunks c JOIN records r ON r.id=c.record_id WHERE " + CURRENT + " AND " +
                                   aliased.clause);
  for (std::size_t i = 0; i < values.size(); ++i) chunks.bind_at(static_cast<int>(i + 1), values[i]);
  while (chunks.step()) {
    auto row = chunks.row();
    // A vector stored as text or NULL is read as Row::text gives it, without copying a blob.
    const auto* bytes = std::get_if<std::string>(&row["vector"]);
    if (auto rank = score(question, bytes ? std::string_view(*bytes) : std::string_view(row.text("vector"))))
      found.semantic.emplace_back(*rank, std::move(row));
  }
  values.insert(values.end(), {pattern, pattern});
  for (const auto& row :
       rows(db,
            "SELECT r.id,r.title,r.kind,r.status,r.agent,r.scope,r.body FROM records r WHERE " + CURRENT +
                " AND r.kind IN ('decision','plan','note','result','skill') AND " +
                aliased.clause + " AND (r.body LIKE ? ESCAPE '\\' OR r.title LIKE ? ESCAPE '\\') ORDER BY r.seq DESC "
                                 "LIMIT " + std::to_string(exact_limit),
            values))
    found.exact.push_back(
        entry(row, row.text("id"), excerpt_of(row.text("body"), query.get<std::string>()), nullptr, "exact-text"));
  read.commit();
  return found;
}

// Exact-text hits first, then the semantic ones best first; one entry per record.
Json merged(Found& found, int limit) {
  const std::size_t wanted = static_cast<std::size_t>(std::max(1, std::min(50, limit)));
  std::stable_sort(found.semantic.begin(), found.semantic.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  Json results = Json::array();
  std::unordered_set<std::string> seen;
  for (auto& hit : found.exact)
    if (results.size() < wanted && seen.insert(hit["entryId"].get<std::string>()).second)
      results.push_back(std::move(hit));
  // Only the entries kept are built: a scan returns every indexed chunk.
  for (const auto& [rank, row] : found.semantic) {
    if (results.size() >= wanted) break;
    const std::string id = row.text("record_id");
    if (seen.insert(id).second) results.push_back(entry(row, id, row.text("content"), rank, "semantic"));
  }
  return results;
}

std::vector<double> numbers(const Json& vector) {
  if (!vector.is_array()) throw Unavailable("The local encoder's answer holds a vector that is not a list of numbers.");
  std::vector<double> values;
  values.reserve(vector.size());
  for (const Json& value : vector) {
    if (!value.is_number()) throw Unavailable("The local encoder's answer holds a vector that is not a list of numbers.");
    values.push_back(value.get<double>());
  }
  return values;
}

}  // namespace

Encoder local_encoder(const std::string& node) { return {entry::node_helper(node, "semantic-encoder.mjs")}; }

Encoded encode(const Encoder& encoder, const std::vector<std::string>& texts) {
  auto run = platform::process::run(encoder.command, json_text(Json{{"texts", texts}}, Style::compact_raw()),
                                    encoder.run_limit);
  if (run.status != 0) {
    const std::string err = platform::files::utf8_replace_invalid(run.err);
    const std::size_t length = platform::text::code_points(err);
    throw Unavailable("Local semantic memory is unavailable. Prepare the local model before using semantic search. " +
                      std::string(platform::text::code_point_slice(err, length > error_tail ? length - error_tail : 0,
                                                                   error_tail)));
  }
  Json answer;
  try {
    answer = platform::parse_json(run.out);
  } catch (const UserError&) {
    throw Unavailable("The local encoder's answer is not JSON text.");
  }
  if (!answer.is_object() || !answer.contains("vectors") || !answer["vectors"].is_array())
    throw Unavailable("The local encoder's answer is not a JSON object with vectors.");
  Encoded encoded;
  for (const Json& vector : answer["vectors"]) encoded.vectors.push_back(numbers(vector));
  encoded.engine = answer.contains("engine") && answer["engine"].is_string() ? answer["engine"].get<std::string>()
                                                                            : FALLBACK_ENGINE;
  return encoded;
}

Json search(const fs::path& project, const Json& query, const Encoder& encoder, int limit,
            const std::optional<std::string>& agent, const std::optional<std::string>& department, bool owner,
            const std::optional<std::string>& session) {
  const std::string pattern = pattern_of(query);
  const Visibility filter = visible(agent, department, "", owner, session);
  // One refresh at a time in the process; a caller waits a bounded time, so that a slow
  // encoder never holds every request thread.
  std::unique_lock hold(recall_lock(), std::defer_lock);
  if (!hold.try_lock_for(encoder.lock_wait)) throw Unavailable("Semantic recall is busy. Try again shortly.");

  Refresh refresh = read_index(project, filter);
  std::vector<Chunk> pending;
  Cuts cuts;
  for (const auto& record : refresh.records) {
    Cut made = cut(record);
    for (const auto& chunk : made.chunks)
      if (pending.size() < batch_limit && !refresh.present.contains(chunk.id)) pending.push_back(chunk);
    cuts.insert_or_assign(record.text("id"), std::move(made));
  }
  if (!pending.empty()) store(project, pending, encoder);

  auto asked = encode(encoder, {query.get<std::string>()});
  if (asked.vectors.empty()) throw Unavailable("The local encoder gave no vector for the question.");
  Found found = look_up(project, query, pattern, filter, visible(agent, department, "r", owner, session),
                        asked.vectors.front(), cuts);
  const std::size_t records = refresh.records.size();
  return {{"results", merged(found, limit)},
          {"engine", asked.engine},
          {"networkInference", false},
          {"indexedRecordsThisRefresh", records},
          {"indexedChunks", found.indexed},
          {"totalChunks", found.total},
          {"indexComplete", found.indexed == found.total},
          {"remainingChunks", found.total - found.indexed},
          {"coverage", std::to_string(found.indexed) + " of " + std::to_string(found.total) +
                           " chunks indexed across " + std::to_string(records) +
                           " visible records. Full record text is eligible; refresh continues indexing. Exact-text "
                           "lookup covers unindexed records too."},
          {"policy", "Retrieval does not adopt a proposal. Private scope is checked on each query."}};
}

}  // namespace quorvel::vault::semantic_memory

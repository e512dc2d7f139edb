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

// A piece of a record that has no vector yet.
struct Chunk {
  std::string id;
  std::string record_id;
  std::string digest;
  std::string text;
  std::string record_digest;
};

bool ascii(char byte) { return static_cast<unsigned char>(byte) < 0x80; }

// Cuts `text` at every 800th code point into pieces of up to 1,000 (consecutive pieces
// overlap by 200) and calls `each(start, piece)` for each, in order.
template <class Each>
void cut(std::string_view text, Each&& each) {
  // In an ASCII text every byte is a code point; otherwise the byte offset of every
  // 200th code point is marked.
  const bool plain = std::all_of(text.begin(), text.end(), ascii);
  std::vector<std::size_t> marks;
  std::size_t points = plain ? text.size() : 0;
  for (std::size_t at = 0; !plain && at < text.size();
       at += ascii(text[at]) ? 1 : platform::utf8::step(text, at).length, ++points)
    if (points % mark_step == 0) marks.push_back(at);
  auto byte_of = [&](std::size_t point) {
    return point >= points ? text.size() : plain ? point : marks[point / mark_step];
  };
  for (std::size_t start = 0; start < points; start += chunk_step)
    each(start, text.substr(byte_of(start), byte_of(start + chunk_length) - byte_of(start)));
}

std::unordered_set<std::string> present_ids(sqlite::Connection& db) {
  std::unordered_set<std::string> ids;
  sqlite::Statement select(db, "SELECT id FROM semantic_chunks");
  while (select.step()) ids.insert(std::get<std::string>(select.row().at(0)));
  return ids;
}

// The record part of a chunk id ("record:start:digest"); none for an id of another form.
std::optional<std::string> record_of(const std::string& chunk) {
  const auto digest = chunk.rfind(':');
  const auto start = digest == std::string::npos || digest == 0 ? std::string::npos : chunk.rfind(':', digest - 1);
  if (start == std::string::npos) return std::nullopt;
  return chunk.substr(0, start);
}

// A number that changes whenever another connection has committed to the database since
// this connection's previous read of it.
std::int64_t data_version(sqlite::Connection& db) {
  return std::get<std::int64_t>(db.query_one("PRAGMA data_version")->at(0));
}

// A chunk without a vector, with its record's place in the order of indexing: active
// records first, newest first, and each record's pieces in order.
struct Missing {
  bool active;
  std::int64_t seq;
  std::size_t start;
  Chunk chunk;
};

bool before(const Missing& a, const Missing& b) {
  if (a.active != b.active) return a.active;
  if (a.seq != b.seq) return a.seq > b.seq;
  return a.start < b.start;
}

// Keeps the first `limit` of `missing` in the order of indexing, in no particular order.
void keep_first(std::vector<Missing>& missing, std::size_t limit) {
  if (missing.size() <= limit) return;
  std::nth_element(missing.begin(), missing.begin() + static_cast<std::ptrdiff_t>(limit), missing.end(), before);
  missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(limit), missing.end());
}

// One read of the index, inside the caller's transaction: the visible eligible records
// and their chunks, the first `limit` chunks without a vector in the order of indexing,
// and whether chunks of records no longer eligible (or with ids of another form) are left.
struct Survey {
  std::int64_t version = 0;
  std::size_t records = 0;
  std::size_t total = 0;
  std::size_t indexed = 0;
  std::vector<Chunk> pending;
  bool stale = false;
};

Survey survey(sqlite::Connection& db, const Visibility& filter, std::size_t limit) {
  Survey found;
  found.version = data_version(db);
  const auto present = present_ids(db);
  // The records that hold chunks; each eligible one is struck off as it is read.
  std::unordered_set<std::string> holders;
  for (const auto& chunk : present) {
    auto record = record_of(chunk);
    found.stale = found.stale || !record;
    if (record) holders.insert(std::move(*record));
  }
  // Read in the table's own order, which needs no sort of every record's text; the
  // missing chunks are ordered among themselves.
  std::vector<Missing> missing;
  sqlite::Statement records(db, "SELECT id,title,body,digest,status='active' AS active,seq," + filter.clause +
                                    " AS seen FROM records WHERE " + ELIGIBLE);
  for (std::size_t i = 0; i < filter.values.size(); ++i) records.bind_at(static_cast<int>(i + 1), filter.values[i]);
  while (records.step()) {
    const auto record = records.row();
    const std::string id = record.text("id");
    holders.erase(id);
    if (!record.integer("seen")) continue;
    ++found.records;
    const std::string text = record.text("title") + "\n" + record.text("body");
    cut(text, [&](std::size_t start, std::string_view piece) {
      std::string digest = platform::crypto::sha256_hex(piece);
      std::string chunk = id + ":" + std::to_string(start) + ":" + digest;
      ++found.total;
      if (present.contains(chunk)) {
        ++found.indexed;
      } else if (limit > 0) {
        missing.push_back({record.integer("active") != 0, record.integer("seq"), start,
                           {std::move(chunk), id, std::move(digest), std::string(piece), record.text("digest")}});
        if (missing.size() >= 2 * limit) keep_first(missing, limit);
      }
    });
  }
  found.stale = found.stale || !holders.empty();
  keep_first(missing, limit);
  std::sort(missing.begin(), missing.end(), before);
  for (auto& kept : missing) found.pending.push_back(std::move(kept.chunk));
  return found;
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

// Step 4: the index read once, its table made on first use; chunks of records no longer
// eligible are removed after the read.
Survey refresh(sqlite::Connection& db, const Visibility& filter) {
  if (!has_table(db, "semantic_chunks")) {
    Transaction write(db, Transaction::Mode::immediate);
    db.script("CREATE TABLE IF NOT EXISTS semantic_chunks(id TEXT PRIMARY KEY,record_id TEXT,digest TEXT,"
              "content TEXT,vector BLOB)");
    write.commit();
  }
  Transaction read(db);
  Survey found = survey(db, filter, batch_limit);
  read.commit();
  if (found.stale) {
    Transaction write(db, Transaction::Mode::immediate);
    db.run("DELETE FROM semantic_chunks WHERE record_id NOT IN (SELECT id FROM records WHERE " + ELIGIBLE + ")");
    write.commit();
  }
  return found;
}

// Step 6: stores the vectors of the pending chunks whose record is still eligible and unchanged.
void store(sqlite::Connection& db, const std::vector<Chunk>& pending, const Encoder& encoder) {
  std::vector<std::string> texts;
  for (const auto& chunk : pending) texts.push_back(chunk.text);
  auto encoded = encode(encoder, texts);
  if (encoded.vectors.size() != pending.size()) throw Unavailable("The local index returned an incomplete embedding batch.");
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

// A scored chunk, by its row, in the order the scan read it.
struct Scored {
  double rank;
  std::int64_t chunk;
  std::string record_id;
};

struct Found {
  std::size_t indexed = 0;
  std::size_t total = 0;
  Json results = Json::array();
};

// Exact-text hits first, then the semantic ones best first; one entry per record. Only
// the entries kept are read in full: a scan scores every indexed chunk.
Json merged(sqlite::Connection& db, std::vector<Json> exact, std::vector<Scored> semantic, int limit) {
  const std::size_t wanted = static_cast<std::size_t>(std::max(1, std::min(50, limit)));
  std::stable_sort(semantic.begin(), semantic.end(), [](const auto& a, const auto& b) { return a.rank > b.rank; });
  Json results = Json::array();
  std::unordered_set<std::string> seen;
  for (auto& hit : exact)
    if (results.size() < wanted && seen.insert(hit["entryId"].get<std::string>()).second)
      results.push_back(std::move(hit));
  sqlite::Statement kept(db, "SELECT c.content,r.title,r.kind,r.status,r.agent,r.scope FROM semantic_chunks c "
                             "JOIN records r ON r.id=c.record_id WHERE c.rowid=?");
  for (const auto& hit : semantic) {
    if (results.size() >= wanted) break;
    if (!seen.insert(hit.record_id).second) continue;
    kept.reset();
    kept.bind({hit.chunk});
    if (!kept.step()) continue;
    const auto row = kept.row();
    results.push_back(entry(row, hit.record_id, row.text("content"), hit.rank, "semantic"));
  }
  return results;
}

// Step 8: coverage of the visible records, every visible chunk scored, and the exact-text
// hits, in one read. The refresh's coverage stands when nothing was stored and no other
// connection has committed since.
Found look_up(sqlite::Connection& db, const Json& query, const std::string& pattern, const Visibility& filter,
              const Visibility& aliased, const std::vector<double>& question, const Survey& earlier, bool stored,
              int limit) {
  Transaction read(db);
  const bool same = !stored && data_version(db) == earlier.version;
  const Survey recount = same ? Survey{} : survey(db, filter, 0);
  const Survey& coverage = same ? earlier : recount;
  Found found{coverage.indexed, coverage.total};
  std::vector<sqlite::Param> values(aliased.values.begin(), aliased.values.end());
  sqlite::Statement chunks(db, "SELECT c.rowid,c.record_id,c.vector FROM semantic_chunks c JOIN records r ON "
                               "r.id=c.record_id WHERE " + CURRENT + " AND " + aliased.clause);
  for (std::size_t i = 0; i < values.size(); ++i) chunks.bind_at(static_cast<int>(i + 1), values[i]);
  std::vector<Scored> semantic;
  while (chunks.step()) {
    const auto row = chunks.row();
    // A vector stored as text or NULL is read as Row::text gives it, without copying a blob.
    const auto* bytes = std::get_if<std::string>(&row.at(2));
    if (auto rank = score(question, bytes ? std::string_view(*bytes) : std::string_view(row.text("vector"))))
      semantic.push_back({*rank, std::get<std::int64_t>(row.at(0)), row.text("record_id")});
  }
  values.insert(values.end(), {pattern, pattern});
  std::vector<Json> exact;
  for (const auto& row :
       db.query("SELECT r.id,r.title,r.kind,r.status,r.agent,r.scope,r.body FROM records r WHERE " + CURRENT +
                    " AND r.kind IN ('decision','plan','note','result','skill') AND " + aliased.clause +
                    " AND (r.body LIKE ? ESCAPE '\\' OR r.title LIKE ? ESCAPE '\\') ORDER BY r.seq DESC "
                    "LIMIT " +
                    std::to_string(exact_limit),
                values))
    exact.push_back(
        entry(row, row.text("id"), excerpt_of(row.text("body"), query.get<std::string>()), nullptr, "exact-text"));
  found.results = merged(db, std::move(exact), std::move(semantic), limit);
  read.commit();
  return found;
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

  auto connection = open(project);
  sqlite::Connection& db = *connection;
  const Survey earlier = refresh(db, filter);
  if (!earlier.pending.empty()) store(db, earlier.pending, encoder);

  auto asked = encode(encoder, {query.get<std::string>()});
  if (asked.vectors.empty()) throw Unavailable("The local encoder gave no vector for the question.");
  Found found = look_up(db, query, pattern, filter, visible(agent, department, "r", owner, session),
                        asked.vectors.front(), earlier, !earlier.pending.empty(), limit);
  const std::size_t records = earlier.records;
  return {{"results", std::move(found.results)},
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

/*
 * Accounts the token usage that agent transcripts report and sums it per project or session. A
 * capture checks that the transcript path is the session's own, reads complete lines from the
 * stored cursor on and hands them one by one to the entry accounting, which merges usage rows by
 * message id or notes a rejected proposal. A lock per session covers the span from reading the
 * cursor to storing the next one. The turn's window has to be stored before its entries are read,
 * because entries that the running turn does not claim are matched to a queue message through
 * these windows. The summary only reads the tables and leaves the totals null when nothing was
 * counted.
 */
#include "hub/agent_observability.h"

#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <algorithm>

#include "hub/agent_sessions.h"
#include "hub/provider_metrics.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/runner.h"
#include "vault/project_vault.h"

namespace quorvel::hub {

namespace sqlite = platform::sqlite;

namespace {

// One capture reads at most these 8 MiB; a longer backlog is left to later captures, with
// `caught_up` 0 until the cursor reaches the end of the file.
constexpr std::size_t READ_LIMIT = 8'388'608;
constexpr std::size_t SKIP_BUFFER = 1 << 16;

// Looked for as a plain substring of the error text, so a refusal worded differently is not
// recognised.
constexpr const char* REJECTION_MARKER = "structured_result was called with input that could not be parsed as JSON";
constexpr const char* REJECTION_DETAIL =
    "Claude rejected the proposal before delivery because the tool input was not valid JSON. Saved file chunks "
    "remain available.";
constexpr const char* COST_STATUS =
    "Provider billing is unavailable. CLI estimates are shown separately; current context counts are not cumulative "
    "usage.";

// The primary keys make repeated captures harmless: a message has one usage row and one link per
// session, a session one cursor, a turn one window. The inserts list their values by position
// without column names, so the column order here must match them, also for the evaluations stored
// elsewhere. An existing table is left as it is, so a column added here does not reach it.
constexpr const char* TABLES =
    "CREATE TABLE IF NOT EXISTS usage(session_id TEXT, message_id TEXT, model TEXT, input_tokens INTEGER, "
    "output_tokens INTEGER, cache_read_tokens INTEGER, cache_write_tokens INTEGER, "
    "PRIMARY KEY(session_id, message_id));"
    "CREATE TABLE IF NOT EXISTS evaluations(id TEXT PRIMARY KEY, project TEXT, session_id TEXT, criteria TEXT, "
    "result TEXT, created TEXT);"
    "CREATE TABLE IF NOT EXISTS usage_links(session_id TEXT, provider_message_id TEXT, queue_message_id TEXT, "
    "reported_at TEXT, PRIMARY KEY(session_id, provider_message_id));"
    "CREATE TABLE IF NOT EXISTS usage_cursors(session_id TEXT PRIMARY KEY, path TEXT, offset INTEGER, "
    "caught_up INTEGER);"
    "CREATE TABLE IF NOT EXISTS usage_turn_windows(session_id TEXT, queue_id TEXT, started REAL, ended REAL, "
    "PRIMARY KEY(session_id, queue_id))";

// Used both as column aliases of the sum query and as member names of `totals`, so the two must
// stay the same.
constexpr const char* TOKEN_COLUMNS[] = {"input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens"};

// An empty HOME counts as unset, and the user database is asked next.
fs::path home() {
  if (const char* value = std::getenv("HOME"); value && *value) return value;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  throw Unavailable("The home folder is unknown.");
}

// A number column of the session row: 0 when null, absent or not a number.
double row_number(const Json& row, const char* column) {
  const auto& value = platform::member(row, column);
  return value.is_number() ? value.get<double>() : 0;
}

// The largest token count kept: far beyond any provider's figure, and small enough
// that the sums of the views never overflow.
constexpr std::int64_t MOST_TOKENS = std::int64_t{1} << 40;

// One token count of a provider's usage: false-like values count 0, true 1, numbers
// are cut toward zero, whole decimal numbers in text are read; negatives become 0.
std::int64_t token_count(const Json& value) {
  // 2^40 is exact as a double, so the comparison with it below loses nothing.
  constexpr auto most = static_cast<double>(MOST_TOKENS);
  if (!platform::truthy(value)) return 0;
  if (value.is_boolean()) return 1;
  // Compared while still unsigned: a value beyond the signed range is cut to the limit instead of
  // turning negative.
  if (value.is_number_unsigned()) return std::min<std::uint64_t>(value.get<std::uint64_t>(), MOST_TOKENS);
  if (value.is_number_integer()) return std::clamp<std::int64_t>(value.get<std::int64_t>(), 0, MOST_TOKENS);
  if (value.is_number()) {
    // 12.9 becomes 12 and infinity the limit. NaN is refused first, because it would pass both
    // comparisons below and has no defined conversion to an integer.
    double number = std::trunc(value.get<double>());
    if (std::isnan(number)) throw MalformedEntry("A token count is not a number.");
    return number <= 0 ? 0 : number >= most ? MOST_TOKENS : static_cast<std::int64_t>(number);
  }
  if (value.is_string()) {
    auto text = platform::text::trim(value.get_ref<const std::string&>());
    bool negative = !text.empty() && text.front() == '-';
    // One sign is allowed: "+12" gives 12 and "-5" gives 0, while "-" alone and "1.5" are
    // malformed.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
      throw MalformedEntry("A token count is not a whole number.");
    if (negative) return 0;
    // Longer texts take the limit without being parsed; 15 digits always fit, so `stoll` cannot
    // overflow.
    return text.size() > 15 ? MOST_TOKENS : std::min<std::int64_t>(std::stoll(std::string(text)), MOST_TOKENS);
  }
  throw MalformedEntry("A token count is not a number.");
}

// The entry's time in seconds since the epoch: its ISO-8601 text with "Z" for UTC, or
// local time of this machine when it names no offset; none when it is no valid time.
std::optional<double> entry_time(const Json& stamp) {
  if (!stamp.is_string()) return std::nullopt;
  auto text = platform::text::replace_all(stamp.get_ref<const std::string&>(), "Z", "+00:00");
  auto seconds = [](platform::clock::TimePoint at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
  };
  try {
    return seconds(platform::clock::parse(text));
  } catch (const UserError&) {
  }
  // The text is read as if it were UTC and then moved by the local offset: 12:00 on a machine two
  // hours ahead of UTC has `tm_gmtoff` 7200 and becomes 10:00 UTC.
  try {
    double utc = seconds(platform::clock::parse(text + "+00:00"));
    std::time_t whole = static_cast<std::time_t>(utc);
    std::tm local{};
    if (!::localtime_r(&whole, &local)) return std::nullopt;
    return utc - static_cast<double>(local.tm_gmtoff);
  } catch (const UserError&) {
    return std::nullopt;
  }
}

// A request in one of these states is finished, and a rejection read afterwards leaves it
// unchanged.
bool final_status(const std::string& status) {
  return status == "completed" || status == "failed" || status == "cancelled" || status == "needs_attention";
}

// Whether a content block reports the provider's refusal of a proposal's JSON.
bool rejected_proposal(const Json& block) {
  if (!block.is_object() || platform::member(block, "type") != "tool_result") return false;
  if (!platform::truthy(platform::member(block, "is_error"))) return false;
  const auto& content = platform::member(block, "content");
  // Content that is not a string, such as a list of blocks, is searched in its JSON text. The
  // marker has no character that JSON escapes, so it is found there too.
  auto text = content.is_string() ? content.get<std::string>() : content.is_null() ? "" : platform::json_text(content);
  return text.find(REJECTION_MARKER) != std::string::npos;
}

// The lines of `bytes` split at LF, CR LF or a lone CR.
std::vector<std::string_view> lines_of(std::string_view bytes) {
  // The views point into `bytes`, which must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n' && bytes[i] != '\r') continue;
    lines.push_back(bytes.substr(start, i - start));
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Text after the last break is left out. The capture loses nothing by it, because `read_tail`
  // already ends its bytes at a newline.
  return lines;
}

// The position just after the next newline at or after `from`, read in bounded pieces;
// none when the file ends first (the line is still being written).
std::optional<std::uintmax_t> after_next_newline(std::ifstream& in, std::uintmax_t from) {
  // A stream with its fail flag set would ignore the seek, so the flags are cleared first.
  in.clear();
  in.seekg(static_cast<std::streamoff>(from));
  std::string buffer(SKIP_BUFFER, '\0');
  for (std::uintmax_t at = from;;) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    auto got = static_cast<std::size_t>(in.gcount());
    // A short read at the end of the file sets the stream's flags, so the following read gets
    // nothing and the loop ends here.
    if (got == 0) return std::nullopt;
    if (auto newline = std::string_view(buffer.data(), got).find('\n'); newline != std::string_view::npos)
      return at + newline + 1;
    at += got;
  }
}

// What one read of the transcript gives: the complete lines' bytes and the position after them.
struct Tail {
  std::string bytes;
  std::uintmax_t next = 0;
};

// `start` must be the beginning of a line. With `start` 100 and the 12 bytes `{"a":1}`, newline,
// `{"b"`, the first 8 are kept and `next` is 108; the unfinished line is read again from there by
// a later capture.
Tail read_tail(const fs::path& file, std::uintmax_t start) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FolderUnavailable("The agent transcript cannot be read: '" + file.string() + "'");
  in.seekg(static_cast<std::streamoff>(start));
  Tail tail;
  tail.bytes.resize(READ_LIMIT);
  in.read(tail.bytes.data(), static_cast<std::streamsize>(READ_LIMIT));
  if (in.bad()) throw FolderUnavailable("The agent transcript cannot be read: '" + file.string() + "'");
  const auto got = static_cast<std::size_t>(in.gcount());
  tail.bytes.resize(got);
  // Without a newline no bytes are kept and `next` stays at `start`, unless the read was full and
  // the end of the long line can be found further on.
  const auto last = tail.bytes.rfind('\n');
  tail.bytes.resize(last == std::string::npos ? 0 : last + 1);
  tail.next = start + tail.bytes.size();
  // A single line longer than the read limit is passed over whole, so the cursor can
  // still catch up; it carries nothing the accounting could use in bounded memory.
  if (last == std::string::npos && got == READ_LIMIT)
    if (auto after = after_next_newline(in, start + READ_LIMIT)) tail.next = *after;
  return tail;
}

// Why a transcript path is not the session's own; empty when it is.
std::string refusal(const fs::path& root, const Json& row, const std::string& text, fs::path& resolved) {
  // The file checks report through `error` instead of throwing, so a missing file becomes a
  // refusal reason.
  std::error_code error;
  const fs::path path(text);
  // A NUL byte would end the path early for the system calls, which would then look at another
  // name than the one given.
  if (text.find('\0') != std::string::npos || !fs::is_regular_file(path, error))
    return "its transcript is not a regular file";
  // `is_regular_file` follows links, so a link to a regular file gets this far and has to be
  // refused separately.
  if (fs::is_symlink(path, error) || error) return "its transcript is a symbolic link";
  resolved = fs::canonical(path, error);
  auto resolved_root = fs::canonical(root, error);
  // Both paths are resolved before they are compared, so `..` parts or linked folders cannot make
  // an outside file look as if it were inside.
  if (error || !platform::files::within(resolved, resolved_root))
    return "its transcript lies outside the transcript folder " + root.string();
  // For provider id "abc" only "abc.jsonl" passes. An empty id is refused, as it would otherwise
  // accept a file named ".jsonl".
  if (path.filename() != field(row, "provider_id") + ".jsonl" || field(row, "provider_id").empty())
    return "its transcript is not named after the session's own provider id";
  return "";
}

}  // namespace

fs::path transcript_root(const fs::path& data, const Json& row) {
  const auto sid = field(row, "id");
  std::error_code error;
  // An empty id is ruled out first, because the path would then name the `agent-homes` folder
  // itself.
  if (!sid.empty() && fs::is_directory(data / "agent-homes" / sid, error)) return data / "agent-homes" / sid / "projects";
  if (const char* own = std::getenv("CLAUDE_CONFIG_DIR"); own && *own) return fs::path(own) / "projects";
  return home() / ".claude" / "projects";
}

Observability::Observability(AgentSessions& sessions) : sessions(sessions) {
  sessions.db([](sqlite::Connection& c) {
    c.script(TABLES);
    provider_metrics::setup(c);
  });
}

// The guard covers only the lookup in the map. The returned reference stays valid afterwards
// because the mutex is held by pointer and no method removes entries.
std::recursive_mutex& Observability::capture_lock(const std::string& sid) {
  std::lock_guard guard(locks_guard_);
  auto& lock = capture_locks_[sid];
  if (!lock) lock = std::make_unique<std::recursive_mutex>();
  return *lock;
}

void Observability::capture(const Json& row, const Json& event, bool record) {
  const auto sid = field(row, "id");
  const auto active = field(row, "active_message");
  const double started = row_number(row, "turn_started");
  // Kept before the transcript is read, and even when its path is refused below, so that entries
  // captured after the turn has ended can still be matched to its queue message. The first end
  // recorded for a turn stands.
  if (record && !active.empty() && started != 0) {
    sessions.db([&](sqlite::Connection& c) {
      c.run("INSERT OR IGNORE INTO usage_turn_windows VALUES(?,?,?,?)", {sid, active, started, sessions.wall()});
    });
  }
  const auto text = platform::text_member(event, "transcript_path");
  fs::path resolved;
  const auto refused = text.empty() ? "no transcript" : refusal(transcript_root(sessions.runner.data, row), row, text, resolved);
  if (!refused.empty()) {
    // A missing path is passed over silently; only a path that was given and refused leaves an
    // event.
    if (!text.empty()) unavailable(sid, refused);
    return;
  }
  {
    // Held from reading the cursor to writing it, so two captures of one session cannot start at
    // the same offset or set the cursor back.
    std::lock_guard guard(capture_lock(sid));
    const auto path = resolved.string();
    auto cursor = sessions.db([&](sqlite::Connection& c) {
      return c.query_one("SELECT path, offset FROM usage_cursors WHERE session_id=?", {sid});
    });
    const auto size = fs::file_size(resolved);
    std::uintmax_t start = 0;
    // The offset counts only for the same path and while it lies within the file. With offset 500
    // and a file of 300 bytes the reading starts again at 0, which the merging usage rows allow.
    if (cursor && cursor->text("path") == path && cursor->integer("offset") >= 0 &&
        static_cast<std::uintmax_t>(cursor->integer("offset")) <= size)
      start = static_cast<std::uintmax_t>(cursor->integer("offset"));
    const auto tail = read_tail(resolved, start);
    // The entries and the cursor commit together: accounting is idempotent, so a
    // capture cut short is simply read again by the next one.
    sessions.db([&](sqlite::Connection& c) {
      for (auto line : lines_of(tail.bytes)) {
        try {
          // An entry that cannot be parsed or has the wrong shape is skipped alone, and the cursor
          // still moves past it. The accounting calls `sessions.db` again inside this use, so
          // nested uses must keep working.
          capture_message(row, platform::parse_json(line));
        } catch (const MalformedEntry&) {
        } catch (const UserError&) {
        }
      }
      std::error_code error;
      // The size is taken again because the file may have grown since the read: with `next` 108
      // and a size of 112, `caught_up` is 0. It is also 0 when the size cannot be read.
      const auto now_size = fs::file_size(resolved, error);
      c.run("INSERT OR REPLACE INTO usage_cursors VALUES(?,?,?,?)",
            {sid, path, static_cast<long long>(tail.next), !error && tail.next >= now_size});
    });
  }
  if (!record) return;
  // Read after the commit above, so the journaled figures include the entries just captured. They
  // cover the whole session, not just this turn.
  auto summary = state(field(row, "project"), sid);
  vault::AppendOptions options;
  options.run_id = sid;
  vault::append(field(row, "project"), "result", field(row, "agent"), "Provider-reported usage", summary["usage"], options);
}

// The check and the insert share one use of the database. The first reason stays, and a later,
// different one is not recorded.
void Observability::unavailable(const std::string& sid, const std::string& reason) {
  sessions.db([&](sqlite::Connection& c) {
    if (c.query_one("SELECT 1 FROM events WHERE session_id=? AND kind='usage-unavailable' LIMIT 1", {sid})) return;
    sessions.record_event(c, sid, "usage-unavailable",
                          Json{{"detail", "Provider token usage cannot be read for this session: " + reason + "."}});
  });
}

// Shape checks and token counts come before the first write, so a malformed entry leaves the
// tables untouched. Entries other than "user" and "assistant" ones are ignored.
void Observability::capture_message(const Json& row, const Json& entry) {
  if (!entry.is_object()) throw MalformedEntry("A transcript entry is not an object.");
  const auto& type = platform::member(entry, "type");
  if (type == "user") return rejected_proposals(row, entry);
  if (type != "assistant") return;
  const auto& found = entry.find("message");
  if (found != entry.end() && !found->is_object()) throw MalformedEntry("A transcript message is not an object.");
  const Json message = found == entry.end() ? Json::object() : *found;
  const auto& usage = platform::member(message, "usage");
  const auto id = platform::text_member(message, "id");
  // Without an id there is no key to merge by, and without a usage object nothing to count.
  if (id.empty() || !usage.is_object()) return;
  std::int64_t counts[4];
  // In the order of the table's token columns; the cache creation count goes into
  // `cache_write_tokens`.
  const char* members[] = {"input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"};
  for (int i = 0; i < 4; ++i) counts[i] = token_count(platform::member(usage, members[i]));
  const auto sid = field(row, "id");
  const auto active = field(row, "active_message");
  const double started = row_number(row, "turn_started");
  const auto& stamp = platform::member(entry, "timestamp");
  const auto at = entry_time(stamp);
  std::optional<std::string> queue;
  // With a turn started at 1000, an entry stamped 1005 belongs to the active message, while one
  // stamped 990 is looked up among the stored windows.
  if (!active.empty() && started != 0 && at && *at >= started) queue = active;
  const auto& named = platform::member(message, "model");
  const auto model = !message.contains("model") ? "unknown" : named.is_string() ? named.get<std::string>() : platform::json_text(named);
  sessions.db([&](sqlite::Connection& c) {
    // Both ends of a window count as inside, and where windows overlap the one started last wins.
    // An entry without a valid time, or outside the windows, is linked to no queue message.
    if (!queue && at) {
      auto window = c.query_one(
          "SELECT queue_id FROM usage_turn_windows WHERE session_id=? AND started<=? AND ended>=? "
          "ORDER BY started DESC LIMIT 1",
          {sid, *at, *at});
      if (window) queue = window->text("queue_id");
    }
    // A message id can come up again, in a later entry or when the file is reread, so the larger
    // count is kept instead of a sum: output counts of 40, 120 and 40 again leave 120. The model
    // name stays as first stored.
    c.run("INSERT INTO usage VALUES(?,?,?,?,?,?,?) ON CONFLICT(session_id,message_id) DO UPDATE SET "
          "input_tokens=MAX(input_tokens,excluded.input_tokens),output_tokens=MAX(output_tokens,excluded.output_tokens),"
          "cache_read_tokens=MAX(cache_read_tokens,excluded.cache_read_tokens),"
          "cache_write_tokens=MAX(cache_write_tokens,excluded.cache_write_tokens)",
          {sid, id, model, counts[0], counts[1], counts[2], counts[3]});
    // The first entry stored for a message decides its queue message and report time; later ones
    // change neither.
    c.run("INSERT OR IGNORE INTO usage_links VALUES(?,?,?,?)",
          {sid, id, queue, stamp.is_string() ? std::optional(stamp.get<std::string>()) : std::nullopt});
  });
}

// Only the running turn is considered: an entry without a valid time, or from before the turn
// began, cannot be tied to the active request and is dropped. Unexpected shapes end the method
// quietly instead of throwing.
void Observability::rejected_proposals(const Json& row, const Json& entry) {
  const auto active = field(row, "active_message");
  const double started = row_number(row, "turn_started");
  if (active.empty() || started == 0) return;
  const auto& stamp = platform::member(entry, "timestamp");
  const auto at = entry_time(stamp);
  if (!at || *at < started) return;
  const auto& found = entry.find("message");
  const Json message = found == entry.end() ? Json::object() : *found;
  if (!message.is_object()) return;
  const auto& content = message.contains("content") ? message["content"] : Json::array();
  if (!content.is_array()) return;
  const auto sid = field(row, "id");
  for (const auto& block : content) {
    if (!rejected_proposal(block)) continue;
    auto event_id = platform::text_member(block, "tool_use_id");
    // The entry's own `uuid` stands in when the block names no tool call.
    if (event_id.empty()) event_id = platform::text_member(entry, "uuid");
    sessions.db([&](sqlite::Connection& c) {
      auto request = c.query_one("SELECT status FROM structured_requests WHERE id=? AND session_id=?", {active, sid});
      // The active message must be a structured request of this session that is still open, so a
      // refusal read late does not put an error on a finished one.
      if (!request || final_status(request->text("status"))) return;
      const auto now = sessions.now();
      c.run("INSERT OR IGNORE INTO structured_failures(request_id,event_id,detail,created) VALUES(?,?,?,?)",
            {active, event_id, REJECTION_DETAIL, now});
      // Runs even when the insert above was ignored, so a refusal that is read again also renews
      // `updated`.
      c.run("UPDATE structured_requests SET error=?, updated=? WHERE id=?", {REJECTION_DETAIL, now, active});
    });
  }
}

Json Observability::state(const std::string& project, const std::optional<std::string>& sid) {
  return sessions.db([&](sqlite::Connection& c) { return state(c, project, sid, sessions.wall()); });
}

Json Observability::state(sqlite::Connection& c, const std::string& project, const std::optional<std::string>& sid,
                          double now) {
  const bool one = sid && !sid->empty();
  // Usage rows carry no project, so the join supplies it; a session id from another project
  // matches nothing.
  const std::string head =
      "SELECT COUNT(*) AS n, SUM(input_tokens) AS input_tokens, SUM(output_tokens) AS output_tokens, "
      "SUM(cache_read_tokens) AS cache_read_tokens, SUM(cache_write_tokens) AS cache_write_tokens "
      "FROM usage u JOIN sessions s ON u.session_id=s.id WHERE s.project=?";
  auto sums = one ? c.query_one(head + " AND s.id=?", {project, *sid}) : c.query_one(head, {project});
  // A query of aggregates without grouping answers exactly one row, even when no usage matches, so
  // `sums` can be read without a check.
  const auto messages = sums->integer("n");
  Json totals = nullptr;
  // Null totals tell "nothing reported" from counts that really are zero.
  if (messages > 0) {
    totals = Json::object();
    for (const char* column : TOKEN_COLUMNS) totals[column] = sums->integer(column);
  }
  Json evaluations = Json::array();
  // These are the project's evaluations even when a single session was asked for.
  for (const auto& row : c.query("SELECT * FROM evaluations WHERE project=? ORDER BY created DESC LIMIT 100", {project}))
    evaluations.push_back(row.json());
  Json usage = {{"available", messages > 0},
                {"totals", std::move(totals)},
                {"modelMessages", messages},
                {"cost", nullptr},
                {"costStatus", COST_STATUS},
                {"metrics", provider_metrics::state(c, project, one ? *sid : "", now)}};
  return {{"usage", std::move(usage)}, {"evaluations", std::move(evaluations)}};
}

}  // namespace quorvel::hub

#include "hub/agent_traces.h"

#include <chrono>
#include <iostream>

#include "hub/agent_sessions.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/connected_project.h"
#include "service/runner.h"

namespace quorvel::hub::agent_traces {

namespace sqlite = platform::sqlite;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t DETAIL_LIMIT = 2000;
constexpr long long STREAM_PAGE = 200;
constexpr auto STREAM_LENGTH = 25s;
constexpr auto STREAM_PAUSE = 1s;
constexpr auto STOP_CHECK = 100ms;

constexpr const char* USAGE_COST_STATUS = "Provider billing is unavailable through this adapter.";
constexpr const char* POLICY =
    "Public operation metadata only. Measured durations are provider-hook wall time, not model inference time. Open "
    "spans may be waiting for approval. Legacy raw history remains in agent operations.";

// The first code points of `text`, with any invalid UTF-8 replaced so that it can be stored as JSON.
std::string cut(const std::string& text) {
  return std::string(platform::text::code_point_prefix(platform::files::utf8_replace_invalid(text), DETAIL_LIMIT));
}

// The event body as an object: JSON text parsed, anything else kept as its cut `detail`.
Json normalized(const std::string& body) {
  Json parsed;
  try {
    parsed = platform::parse_json(body);
  } catch (const UserError&) {
    return {{"detail", cut(body)}};
  }
  if (parsed.is_object()) return parsed;
  return {{"detail", cut(parsed.is_string() ? parsed.get<std::string>() : platform::json_text(parsed))}};
}

const Json& value_of(const Json& body, const char* key) { return platform::member(body, key); }

Json public_body(const Json& body, std::int64_t event_seq) {
  Json detail = "";
  for (const char* key : {"detail", "action", "reason"})
    if (body.contains(key)) {
      detail = body[key];
      break;
    }
  return {{"sourceEvent", event_seq},
          {"hook", value_of(body, "hook_event_name")},
          {"tool", value_of(body, "tool_name")},
          {"toolUseId", value_of(body, "tool_use_id")},
          {"source", value_of(body, "source")},
          {"detail", std::move(detail)}};
}

// An id of the event as text: text as it is, another value as its JSON text, none for null or empty.
std::optional<std::string> id_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  auto text = value.is_string() ? value.get<std::string>() : platform::json_text(value);
  return text.empty() ? std::nullopt : std::optional(text);
}

// Milliseconds from `started` to `stamp`, never negative.
double duration_ms(const std::string& started, const std::string& stamp) {
  auto elapsed = std::chrono::duration<double, std::milli>(platform::clock::parse(stamp) - platform::clock::parse(started));
  return std::max(0.0, elapsed.count());
}

// Binds the project and the filters that are given, in that order; the next parameter's index.
int bind_filter(sqlite::Statement& statement, const std::string& project, const std::optional<std::string>& sid,
                const std::optional<std::string>& mid) {
  int at = 1;
  statement.bind_at(at++, project);
  if (sid) statement.bind_at(at++, *sid);
  if (mid) statement.bind_at(at++, *mid);
  return at;
}

Json page_usage(sqlite::Connection& c, const std::string& project, const std::optional<std::string>& sid,
                const std::optional<std::string>& mid) {
  // Summed in the query: the page never holds the project's usage rows themselves.
  std::string sql =
      "SELECT COUNT(*) AS n,SUM(COALESCE(l.queue_message_id,'')<>'') AS correlated,SUM(u.input_tokens) AS input_tokens,"
      "SUM(u.output_tokens) AS output_tokens,SUM(u.cache_read_tokens) AS cache_read_tokens,"
      "SUM(u.cache_write_tokens) AS cache_write_tokens FROM usage u JOIN sessions s ON s.id=u.session_id "
      "LEFT JOIN usage_links l ON l.session_id=u.session_id AND l.provider_message_id=u.message_id "
      "LEFT JOIN work_question_links w ON w.message_id=l.queue_message_id "
      "LEFT JOIN mission_commands c ON c.message_id=COALESCE(w.original_message,l.queue_message_id) WHERE s.project=?";
  if (sid) sql += " AND u.session_id=?";
  if (mid) sql += " AND c.mission_id=?";
  sqlite::Statement statement(c, sql);
  bind_filter(statement, project, sid, mid);
  statement.step();
  const auto sums = statement.row();
  const auto rows = sums.integer("n"), correlated = sums.integer("correlated");
  Json totals = nullptr;
  if (rows > 0) {
    totals = Json::object();
    for (const char* column : {"input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens"})
      totals[column] = sums.integer(column);
  }
  return {{"available", rows > 0},
          {"totals", std::move(totals)},
          {"correlatedMessages", correlated},
          {"unassignedMessages", rows - correlated},
          {"cost", nullptr},
          {"costStatus", USAGE_COST_STATUS}};
}

// The rows of `sql` (ending in the trace filter) with the filter's parameters and then `tail`.
std::vector<sqlite::Row> filtered(sqlite::Connection& c, std::string sql, const std::string& project,
                                  const std::optional<std::string>& sid, const std::optional<std::string>& mid,
                                  const std::string& rest, std::initializer_list<long long> tail) {
  if (sid) sql += " AND session_id=?";
  if (mid) sql += " AND mission_id=?";
  sqlite::Statement statement(c, sql + rest);
  int at = bind_filter(statement, project, sid, mid);
  for (auto value : tail) statement.bind_at(at++, value);
  std::vector<sqlite::Row> rows;
  while (statement.step()) rows.push_back(statement.row());
  return rows;
}

std::string event_message(const Json& event) {
  return "id: " + platform::json_text(event["seq"]) + "\nevent: trace\ndata: " + platform::json_text(event) + "\n\n";
}

bool same_project(AgentSessions& manager, const std::string& project) {
  auto config = service::saved_configuration(manager.runner);
  return config && platform::text_member(*config, "path") == project;
}

// The filters of a page, empty ones dropped.
struct Filter {
  std::optional<std::string> sid, mid;
};

// The page's filters, after its refusals: a bad cursor or page size, a session or a
// mission outside the project.
Filter checked(AgentSessions& manager, const std::string& project, long long after, long long limit,
               const std::optional<std::string>& sid, const std::optional<std::string>& mid) {
  if (after < 0 || limit < 1 || limit > 500) throw UserError("Use a valid saved event cursor and page size.");
  Filter filter{sid && !sid->empty() ? sid : std::nullopt, mid && !mid->empty() ? mid : std::nullopt};
  if (filter.sid) manager.session(*filter.sid, project);
  if (filter.mid && !manager.db([&](sqlite::Connection& c) {
        return c.query_one("SELECT 1 FROM durable_missions WHERE id=? AND project=?", {*filter.mid, project})
            .has_value();
      }))
    throw UserError("This mission belongs to a different project or is unavailable.");
  return filter;
}

// One more than a page's events, so that the page knows whether more follow.
std::vector<sqlite::Row> event_rows(sqlite::Connection& c, const std::string& project, const Filter& filter,
                                    long long after, long long limit) {
  return filtered(c, "SELECT * FROM trace_events WHERE project=?", project, filter.sid, filter.mid,
                  " AND seq>? ORDER BY seq LIMIT ?", {after, limit + 1});
}

// The page of `rows` (from event_rows): its events, cursor and hasMore.
Json events_page(std::vector<sqlite::Row> rows, long long after, long long limit) {
  const bool more = static_cast<long long>(rows.size()) > limit;
  if (more) rows.erase(rows.begin() + limit, rows.end());
  Json listed = Json::array();
  for (const auto& row : rows) {
    auto event = row.json();
    event["body"] = platform::parse_json(row.text("body"));
    listed.push_back(std::move(event));
  }
  Json cursor = listed.empty() ? Json(after) : listed.back()["seq"];
  return {{"events", std::move(listed)}, {"cursor", std::move(cursor)}, {"hasMore", more}};
}

// The page of stream events after `after`, read on a snapshot of its own.
Json stream_page(AgentSessions& manager, const std::string& project, const Filter& filter, long long after) {
  return events_page(
      manager.read([&](sqlite::Connection& c) { return event_rows(c, project, filter, after, STREAM_PAGE); }), after,
      STREAM_PAGE);
}

// Where a trace stream stands between its steps.
struct Follow {
  std::string project;
  Filter filter;
  Json first;              // the first page, read before the headers; null once written
  long long cursor = 0;    // after the last event written
  Clock::time_point due;   // when the next pass is due
  Clock::time_point end;   // when the stream ends
};

// One step of a trace stream: a look for the manager's stop ten times a second, and a
// pass when one is due, which writes the next page and its keep-alive comment (the next
// pass comes at once when the page was full, else a second later). The stream ends
// after its length, at the manager's stop, or once the project is no longer connected.
platform::http::Step step(AgentSessions& manager, Follow& follow) {
  const auto now = Clock::now();
  if (manager.stop.is_set() || now >= follow.end) return {.last = true};
  if (now < follow.due)
    return {.next = std::min<std::chrono::milliseconds>(
                STOP_CHECK, std::chrono::ceil<std::chrono::milliseconds>(follow.due - now))};
  if (!same_project(manager, follow.project)) return {.last = true};
  const Json page = follow.first.is_null() ? stream_page(manager, follow.project, follow.filter, follow.cursor)
                                           : std::exchange(follow.first, nullptr);
  std::string text;
  for (const auto& event : page["events"]) text += event_message(event);
  follow.cursor = page["cursor"].get<long long>();
  const bool full = page["hasMore"] == true;
  follow.due = full ? now : now + STREAM_PAUSE;
  return {.text = text + ": connected\n\n", .next = full ? 0ms : STOP_CHECK};
}

}  // namespace

void setup(sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS trace_events(seq INTEGER PRIMARY KEY AUTOINCREMENT, project TEXT, agent TEXT, "
      "session_id TEXT, message_id TEXT, mission_id TEXT, step_id TEXT, kind TEXT, body TEXT, created TEXT);"
      "CREATE TABLE IF NOT EXISTS trace_spans(id TEXT PRIMARY KEY, project, session_id, message_id, mission_id, "
      "step_id, kind, name, started, finished, status TEXT, duration_ms REAL);"
      "CREATE INDEX IF NOT EXISTS traces_project ON trace_events(project, seq)");
}

void capture(sqlite::Connection& db, const std::string& sid, const std::string& kind, const std::string& body,
             std::int64_t event_seq, const std::string& stamp_given, const Original& original) {
  if (kind == "terminal") return;
  auto found = db.query_one("SELECT * FROM sessions WHERE id=?", {sid});
  if (!found) return;
  const auto row = found->json();
  const auto event = normalized(body);
  const auto message = kind == "message" ? id_text(value_of(event, "id")) : id_text(row["active_message"]);
  std::optional<std::string> mid, step;
  if (message && original) {
    if (auto command = db.query_one("SELECT mission_id,step_id FROM mission_commands WHERE message_id=?",
                                    {original(db, *message)})) {
      mid = command->optional_text("mission_id");
      step = command->optional_text("step_id");
    }
  }
  const auto stamp = stamp_given.empty() ? platform::clock::now_text() : stamp_given;
  db.run("INSERT INTO trace_events(project,agent,session_id,message_id,mission_id,step_id,kind,body,created) "
         "VALUES(?,?,?,?,?,?,?,?,?)",
         {found->optional_text("project"), found->optional_text("agent"), sid, message, mid, step, kind,
          platform::json_text(public_body(event, event_seq)), stamp});
  const auto hook = platform::text_member(event, "hook_event_name");
  const auto tool_use = id_text(value_of(event, "tool_use_id"));
  if (hook == "UserPromptSubmit" && message)
    span(db, row, message, mid, step, "turn:" + *message, "model-turn", "Provider turn", stamp);
  if (hook == "PreToolUse" && tool_use)
    span(db, row, message, mid, step, sid + ":tool:" + *tool_use, "tool",
         event.contains("tool_name") ? event["tool_name"] : Json("Tool"), stamp);
  if ((hook == "PostToolUse" || hook == "PostToolUseFailure") && tool_use)
    finish(db, sid + ":tool:" + *tool_use, stamp, hook == "PostToolUse" ? "completed" : "failed");
  if ((hook == "Stop" || hook == "StopFailure") && message)
    finish(db, "turn:" + *message, stamp, hook == "Stop" ? "completed" : "failed");
  if (kind == "exit" || kind == "closed" || kind == "budget" ||
      (kind == "control" && value_of(event, "action") == "cancel")) {
    for (const auto& open : db.query("SELECT id FROM trace_spans WHERE session_id=? AND finished IS NULL", {sid}))
      finish(db, open.text("id"), stamp, "interrupted");
  }
}

void span(sqlite::Connection& db, const Json& row, const std::optional<std::string>& message,
          const std::optional<std::string>& mid, const std::optional<std::string>& step, const std::string& id,
          const std::string& kind, const Json& name, const std::string& stamp) {
  db.run("INSERT OR IGNORE INTO trace_spans VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
         {id, id_text(row["project"]), id_text(row["id"]), message, mid, step, kind, id_text(name), stamp, nullptr,
          "open", nullptr});
}

void finish(sqlite::Connection& db, const std::string& id, const std::string& stamp, const std::string& status) {
  auto open = db.query_one("SELECT started FROM trace_spans WHERE id=? AND finished IS NULL AND status='open'", {id});
  if (!open) return;
  db.run("UPDATE trace_spans SET finished=?,status=?,duration_ms=? WHERE id=?",
         {stamp, status, duration_ms(open->text("started"), stamp), id});
}

void mission(sqlite::Connection& db, const std::string& mid, const std::string& kind, const Json& body) {
  auto found = db.query_one("SELECT project FROM durable_missions WHERE id=?", {mid});
  if (!found) return;
  db.run("INSERT INTO trace_events(project,mission_id,kind,body,created) VALUES(?,?,?,?,?)",
         {found->optional_text("project"), mid, "mission:" + kind, platform::json_text(body), platform::clock::now_text()});
}

Json state(AgentSessions& manager, const std::string& project, long long after, long long limit,
           const std::optional<std::string>& sid, const std::optional<std::string>& mid) {
  const auto filter = checked(manager, project, after, limit, sid, mid);
  std::vector<sqlite::Row> events, spans;
  Json usage;
  manager.db([&](sqlite::Connection& c) {
    events = event_rows(c, project, filter, after, limit);
    spans = filtered(c, "SELECT * FROM trace_spans WHERE project=?", project, filter.sid, filter.mid,
                     " ORDER BY started DESC LIMIT 200", {});
    usage = page_usage(c, project, filter.sid, filter.mid);
  });
  auto page = events_page(std::move(events), after, limit);
  page["spans"] = sqlite::rows_json(spans);
  page["usage"] = std::move(usage);
  page["policy"] = POLICY;
  return page;
}

platform::http::Response stream(AgentSessions& manager, const std::string& project, long long after,
                                const std::optional<std::string>& sid, const std::optional<std::string>& mid) {
  auto follow = std::make_shared<Follow>();
  follow->project = project;
  follow->filter = checked(manager, project, after, STREAM_PAGE, sid, mid);
  follow->first = stream_page(manager, project, follow->filter, after);
  follow->due = Clock::now();
  follow->end = follow->due + STREAM_LENGTH;
  platform::http::Response answer;
  answer.headers.add("Content-Type", "text/event-stream");
  answer.headers.add("X-Accel-Buffering", "no");
  answer.step = [&manager, follow] {
    // The headers are out: a failure can only end the stream, and the connection with it.
    try {
      return step(manager, *follow);
    } catch (const std::exception& failure) {
      std::cerr << "quorvel: the trace stream ended after a failure: " << failure.what() << "\n";
      return platform::http::Step{.last = true};
    }
  };
  return answer;
}

}  // namespace quorvel::hub::agent_traces

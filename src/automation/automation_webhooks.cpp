// The webhook store, the signed intake, routing and recovery.
#include "automation/automation_webhooks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <vector>

#include "automation/event_inputs.h"
#include "automation/project_automation.h"
#include "automation/webhook_receipts.h"
#include "hub/agent_sessions.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/uuid.h"

namespace quorvel::automation::automation_webhooks {

namespace sqlite = platform::sqlite;
using hub::field;

namespace {

// The indexes keep recovery's look for approved events, the view's newest events and
// the GitHub intake's look for a body already stored from reading every event ever received.
constexpr const char* TABLES =
    "CREATE TABLE IF NOT EXISTS webhook_endpoints(id TEXT PRIMARY KEY,project TEXT,name TEXT,signal TEXT,secret TEXT,"
    "mode TEXT,enabled INTEGER,created TEXT);"
    "CREATE TABLE IF NOT EXISTS webhook_events(endpoint TEXT,id TEXT,digest TEXT,payload TEXT,status TEXT,"
    "received TEXT,PRIMARY KEY(endpoint,id));"
    "CREATE TABLE IF NOT EXISTS webhook_endpoint_policy(id TEXT PRIMARY KEY,version INTEGER,deleted INTEGER);"
    "CREATE TABLE IF NOT EXISTS webhook_event_routes(endpoint TEXT,id TEXT,signal TEXT,origin TEXT,"
    "PRIMARY KEY(endpoint,id));"
    "CREATE TABLE IF NOT EXISTS webhook_event_holds(endpoint TEXT,id TEXT,failures INTEGER,next_at REAL,"
    "PRIMARY KEY(endpoint,id));"
    "CREATE INDEX IF NOT EXISTS webhook_events_status ON webhook_events(status);"
    "CREATE INDEX IF NOT EXISTS webhook_events_received ON webhook_events(received);"
    "CREATE INDEX IF NOT EXISTS webhook_events_digest ON webhook_events(endpoint,digest)";

constexpr const char* AUTHENTICATION_FAILED = "Webhook authentication failed.";
constexpr std::size_t MAX_PAYLOAD = 65'536;
constexpr double FRESHNESS = 300;
constexpr double LONGEST_HOLD = 3600;

bool ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The timestamp header as seconds: a decimal number with optional sign, fraction and
// exponent, white space around it allowed; none for anything else or a non-finite value.
std::optional<double> seconds(const std::string& text) {
  std::string_view rest = text;
  const auto first = rest.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return std::nullopt;
  rest = rest.substr(first, rest.find_last_not_of(" \t\r\n\v\f") - first + 1);
  if (rest.front() == '+') {
    rest.remove_prefix(1);
    if (rest.starts_with('-')) return std::nullopt;
  }
  double value = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end != rest.data() + rest.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The endpoint row a signed event may reach: enabled and not retired.
std::optional<sqlite::Row> open_endpoint(sqlite::Connection& c, const std::string& wid) {
  return c.query_one(
      "SELECT w.* FROM webhook_endpoints w JOIN webhook_endpoint_policy p ON p.id=w.id "
      "WHERE w.id=? AND w.enabled=1 AND p.deleted=0",
      {wid});
}

// The open endpoint `wid`; a GitHub-bound one is refused first, whatever its state.
Json signed_endpoint(hub::AgentSessions& sessions, const std::string& wid) {
  return sessions.db([&](sqlite::Connection& c) {
    auto row = open_endpoint(c, wid);
    if (binding(c, wid)) throw UserError("Use the GitHub webhook protocol for this endpoint.");
    if (!row) throw UserError(AUTHENTICATION_FAILED);
    return row->json();
  });
}

// Refuses a stale timestamp and a signature that is not the lower-case hex HMAC of
// timestamp + "." + body under the endpoint's key, compared in constant time.
void authenticate(hub::AgentSessions& sessions, const Json& endpoint, const platform::http::Headers& headers,
                  std::string_view raw) {
  const auto timestamp = headers.value("X-Quorvel-Timestamp");
  const auto signature = headers.value("X-Quorvel-Signature");
  if (!ascii(timestamp) || !ascii(signature)) throw UserError(AUTHENTICATION_FAILED);
  const auto sent = seconds(timestamp);
  const bool fresh = sent && std::fabs(sessions.wall() - *sent) <= FRESHNESS;
  std::string message = timestamp + ".";
  message.append(raw);
  const auto expected = platform::crypto::hmac_sha256_hex(field(endpoint, "secret"), message);
  if (!fresh || !platform::crypto::constant_time_equal(signature, expected)) throw UserError(AUTHENTICATION_FAILED);
}

// The canonical event id of a parsed body.
std::string event_id(const Json& payload) {
  if (!payload.is_object()) throw UserError("Send a JSON object with a UUID eventId.");
  const Json& id = platform::required(payload, "eventId");
  if (!id.is_string()) throw UserError(platform::uuid::malformed);
  return platform::uuid::canonical(id.get_ref<const std::string&>());
}

// Holds back the events whose routing failed, rows with `id` (the endpoint) and
// `event_id`: 2 s after the first failure, twice as long after each further one, at
// most an hour.
void hold(hub::AgentSessions& sessions, const std::vector<Json>& failed) {
  if (failed.empty()) return;
  sessions.db([&](sqlite::Connection& c) {
    for (const auto& row : failed) {
      const auto wid = field(row, "id"), eid = field(row, "event_id");
      auto held = c.query_one("SELECT failures FROM webhook_event_holds WHERE endpoint=? AND id=?", {wid, eid});
      const auto failures = (held ? held->integer("failures") : 0) + 1;
      const double pause = std::min(LONGEST_HOLD, std::ldexp(1.0, static_cast<int>(std::min<std::int64_t>(failures, 12))));
      c.run("INSERT OR REPLACE INTO webhook_event_holds VALUES(?,?,?,?)", {wid, eid, failures, sessions.wall() + pause});
    }
  });
}

}  // namespace

void setup(automation::ProjectAutomation& automation) {
  automation.sessions.db([](sqlite::Connection& c) {
    c.script(TABLES);
    c.run("INSERT OR IGNORE INTO webhook_endpoint_policy SELECT id,1,0 FROM webhook_endpoints");
    event_inputs::setup(c);
    webhook_receipts::setup(c);
    c.run("INSERT OR IGNORE INTO webhook_event_routes SELECT e.endpoint,e.id,w.signal,'legacy migration' "
          "FROM webhook_events e JOIN webhook_endpoints w ON w.id=e.endpoint");
  });
}

void pin_route(sqlite::Connection& db, const Json& endpoint, const std::string& eid) {
  db.run("INSERT INTO webhook_event_routes VALUES(?,?,?,'received')", {field(endpoint, "id"), eid, field(endpoint, "signal")});
}

bool binding(sqlite::Connection& db, const std::string& wid) {
  if (!db.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='github_webhook_bindings'")) return false;
  return db.query_one("SELECT 1 FROM github_webhook_bindings WHERE endpoint=?", {wid}).has_value();
}

Fields fields(const Json& body) {
  const auto bounded = [](const Json& value) -> std::optional<std::string> {
    if (!value.is_string()) return std::nullopt;
    std::string text(platform::text::trim(value.get_ref<const std::string&>()));
    const auto length = platform::text::code_points(text);
    if (length < 1 || length > 100) return std::nullopt;
    return text;
  };
  const auto name = bounded(body.value("name", Json("")));
  const auto signal = bounded(body.value("signal", Json("")));
  const Json mode = body.value("mode", Json("review"));
  if (!name || !signal || (mode != "review" && mode != "automatic"))
    throw UserError("Enter a name, signal and review or automatic routing.");
  return {*name, *signal, mode.get<std::string>()};
}

Json receive(automation::ProjectAutomation& automation, const std::string& wid, const platform::http::Headers& headers,
             std::string_view raw) {
  auto& sessions = automation.sessions;
  // Every check of the request comes before the creation lock, so that a flood of
  // refused posts never waits for the work under it nor holds it up.
  const Json signer = signed_endpoint(sessions, wid);
  if (raw.empty() || raw.size() > MAX_PAYLOAD) throw UserError("Webhook payload must be at most 64 KB.");
  authenticate(sessions, signer, headers, raw);
  if (!platform::files::valid_utf8(raw)) throw UserError("The webhook payload is not valid UTF-8 text.");
  const Json payload = platform::parse_json(raw);
  const auto eid = event_id(payload);
  const auto digest = platform::crypto::sha256_hex(raw);

  // Held from the write to the event's routing: two deliveries of one event never
  // interleave, and the endpoint is read again under it, so that an event signed with a
  // key that a rotation, disable or retirement has since replaced is refused.
  std::lock_guard hold(sessions.creation_lock);
  Json endpoint;
  const Json answer = sessions.db([&](sqlite::Connection& c) -> Json {
    const auto current = open_endpoint(c, wid);
    if (!current || !platform::crypto::constant_time_equal(current->text("secret"), field(signer, "secret")))
      throw UserError(AUTHENTICATION_FAILED);
    endpoint = current->json();
    if (auto saved = c.query_one("SELECT digest,status FROM webhook_events WHERE endpoint=? AND id=?", {wid, eid})) {
      if (!platform::crypto::constant_time_equal(saved->text("digest"), digest))
        throw UserError("This event ID was already used for different data.");
      return {{"accepted", true}, {"duplicate", true}, {"status", saved->text("status")}};
    }
    const std::string status = field(endpoint, "mode") == "automatic" ? "approved" : "pending";
    c.run("INSERT INTO webhook_events VALUES(?,?,?,?,?,?)", {wid, eid, digest, raw, status, sessions.now()});
    pin_route(c, endpoint, eid);
    event_inputs::capture(c, endpoint, eid, payload);
    Json first = {{"accepted", true}, {"duplicate", false}, {"status", status}};
    first.update(webhook_receipts::issue(c, wid, eid));
    return first;
  });
  if (!answer["duplicate"].get<bool>() && answer["status"] == "approved") route(automation, endpoint, eid);
  return answer;
}

void dispatch(automation::ProjectAutomation& automation, const Json& endpoint, const std::string& eid) {
  if (!platform::truthy(platform::member(endpoint, "enabled"))) return;
  auto& sessions = automation.sessions;
  const auto wid = field(endpoint, "id");
  const auto signal = sessions.db([&](sqlite::Connection& c) {
    auto frozen = c.query_one("SELECT signal FROM webhook_event_routes WHERE endpoint=? AND id=?", {wid, eid});
    if (!frozen) throw UserError("This event has no saved routing receipt.");
    return frozen->text("signal");
  });
  const Json result = event_inputs::dispatch(automation, endpoint, eid, signal);
  sessions.db([&](sqlite::Connection& c) {
    c.run("UPDATE webhook_events SET status=? WHERE endpoint=? AND id=?",
          {result["matched"] != 0 ? "routed" : "unmatched", wid, eid});
    c.run("DELETE FROM webhook_event_holds WHERE endpoint=? AND id=?", {wid, eid});
  });
}

bool route(automation::ProjectAutomation& automation, const Json& endpoint, const std::string& eid) {
  return automation.sessions.guarded("webhook event " + field(endpoint, "id") + "/" + eid,
                                     [&] { dispatch(automation, endpoint, eid); });
}

void recover(automation::ProjectAutomation& automation) {
  auto& sessions = automation.sessions;
  const Json approved = sessions.db([&](sqlite::Connection& c) {
    return sqlite::rows_json(c.query(
        "SELECT w.*,e.id AS event_id FROM webhook_events e JOIN webhook_endpoints w ON w.id=e.endpoint "
        "LEFT JOIN webhook_event_holds h ON h.endpoint=e.endpoint AND h.id=e.id "
        "WHERE e.status='approved' AND w.enabled=1 AND COALESCE(h.next_at,0)<=? "
        "ORDER BY COALESCE(h.failures,0) LIMIT 50",
        {sessions.wall()}));
  });
  std::vector<Json> failed;
  for (const auto& row : approved)
    if (!route(automation, row, field(row, "event_id"))) failed.push_back(row);
  hold(sessions, failed);
}

}  // namespace quorvel::automation::automation_webhooks

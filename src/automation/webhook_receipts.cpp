/*
 * Lets the sender of a webhook event follow it with one token and read the owner's published
 * summary with another. `issue` stores only digests of both; `read` and `public_result` digest the
 * presented token and compare before they reveal anything. `envelope` reduces the event's status
 * and its delivery rows to one phase, which `read` reports and `publish` checks, so an outcome can
 * be published only when the deliveries bear it out. Token digests and results sit in three tables
 * keyed by endpoint and event.
 */
#include "automation/webhook_receipts.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "automation/automation_history.h"
#include "automation/event_inputs.h"
#include "automation/project_automation.h"
#include "hub/agent_sessions.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "vault/project_vault.h"

namespace quorvel::automation::webhook_receipts {

namespace sqlite = platform::sqlite;
using hub::field;

namespace {

// The primary keys allow one receipt, one result token and one published result per event; the
// plain inserts below fail on a second instead of replacing the first.
constexpr const char* TABLES =
    "CREATE TABLE IF NOT EXISTS webhook_receipts(endpoint TEXT,id TEXT,digest TEXT NOT NULL,PRIMARY KEY(endpoint,id));"
    "CREATE TABLE IF NOT EXISTS webhook_result_receipts(endpoint TEXT,id TEXT,digest TEXT NOT NULL,"
    "PRIMARY KEY(endpoint,id));"
    "CREATE TABLE IF NOT EXISTS webhook_public_results(endpoint TEXT,id TEXT,result TEXT NOT NULL,"
    "PRIMARY KEY(endpoint,id))";

// Sent to the caller along with the tokens, so it has to stay true of the code: tokens leave only
// through `issue`, and `check_receipt` refuses both once the endpoint is deleted.
constexpr const char* RECEIPT_POLICY =
    "Save these separate tokens now; duplicates do not return them. Status never exposes content. Result access "
    "exposes only an explicitly owner-published summary for this event. Retirement revokes both.";
constexpr const char* STATUS_POLICY =
    "Turn completion does not establish success. Results are shared only after explicit owner publication.";

// 32 bytes make about 43 base64url characters, well inside the 20 to 200 that `check_length`
// accepts.
std::string token() { return platform::crypto::base64url(platform::crypto::random_bytes(32)); }
// Only this digest is saved, so a lost token cannot be read back from the tables.
std::string digest(const std::string& text) { return platform::crypto::sha256_hex(text); }

// A token of 20 to 200 characters, before the database is opened.
void check_length(const std::string& presented) {
  // Counts bytes, both limits included, and refuses in the same words as `check_receipt`, so the
  // answer does not tell which test failed.
  if (presented.size() < 20 || presented.size() > 200) throw UserError(UNAVAILABLE);
}

// Refuses a missing row, a retired endpoint and a digest that differs, in constant time.
void check_receipt(const std::optional<sqlite::Row>& row, const std::string& presented) {
  if (!row || row->integer("deleted") != 0 ||
      !platform::crypto::constant_time_equal(row->text("digest"), digest(presented)))
    throw UserError(UNAVAILABLE);
}

// The delivery history rows of the event, found through the ids its routing derives
// for every trigger of the project, whatever the trigger's kind or state now.
Json deliveries(sqlite::Connection& c, const std::string& wid, const std::string& eid, const std::string& project) {
  // Built on the history's own SELECT so that the rows carry the columns `enrich` expects.
  static const std::string query = std::string(automation_history::SELECT) + " WHERE d.id=? AND d.project=?";
  Json found = Json::array();
  for (const auto& trigger : c.query("SELECT id FROM triggers WHERE project=?", {project})) {
    // A trigger the event never reached derives an id that has no row and is passed over: with
    // three triggers and one match, three ids are tried and one row is returned.
    const auto did = event_inputs::delivery_id(wid, eid, trigger.text("id"));
    if (const auto row = c.query_one(query, {did, project})) {
      Json one = Json::array({row->json()});
      found.push_back(automation_history::enrich(one)[0]);
    }
  }
  return found;
}

// Empty means the owner has published nothing yet, which callers treat as a normal state.
std::optional<Json> published(sqlite::Connection& c, const std::string& wid, const std::string& eid) {
  const auto row = c.query_one("SELECT result FROM webhook_public_results WHERE endpoint=? AND id=?", {wid, eid});
  if (!row) return std::nullopt;
  return platform::parse_json(row->text("result"));
}

// The phase a published outcome shows, and the one it needs at publication.
std::string outcome_phase(const std::string& outcome) {
  if (outcome == "succeeded") return "finished";
  return outcome;
}
std::string required_phase(const std::string& outcome) {
  // Success is the one outcome whose phases differ: it needs "awaiting_owner_review" and then
  // shows as "finished". "failed" and "cancelled" need and show the phase of their own name.
  return outcome == "succeeded" ? "awaiting_owner_review" : outcome;
}

// Ids are matched as text in the tables, so the canonical spelling is needed for a differently
// written UUID to find its row.
std::string uuid_member(const Json& body, const std::string& key) {
  const Json& value = platform::required(body, key);
  if (!value.is_string()) throw UserError(platform::uuid::malformed);
  return platform::uuid::canonical(value.get_ref<const std::string&>());
}

}  // namespace

void setup(sqlite::Connection& db) { db.script(TABLES); }

// Works on the caller's connection, so the digests are written in the caller's database use. The
// answer is the only place where the tokens appear in plain form.
Json issue(sqlite::Connection& db, const std::string& wid, const std::string& eid) {
  setup(db);
  const auto receipt = token();
  db.run("INSERT INTO webhook_receipts VALUES(?,?,?)", {wid, eid, digest(receipt)});
  const auto result = token();
  db.run("INSERT INTO webhook_result_receipts VALUES(?,?,?)", {wid, eid, digest(result)});
  return {{"receiptToken", receipt},
          {"statusPath", "/api/webhook-status/" + wid + "/" + eid},
          {"resultToken", result},
          {"resultPath", "/api/webhook-result/" + wid + "/" + eid},
          {"receiptPolicy", RECEIPT_POLICY}};
}

Json read(automation::ProjectAutomation& automation, const std::string& wid, const std::string& eid,
          const std::string& presented) {
  check_length(presented);
  std::string status;
  std::optional<Json> result;
  // Status, deliveries and published result come from one database use, so the answer describes a
  // single moment.
  const Json rows = automation.sessions.db([&](sqlite::Connection& c) {
    setup(c);
    // Inner joins: if the event, its endpoint or the policy row is gone, nothing comes back and
    // the token is refused.
    const auto row = c.query_one(
        "SELECT r.digest,e.status,w.project,p.deleted FROM webhook_receipts r JOIN webhook_events e "
        "ON e.endpoint=r.endpoint AND e.id=r.id JOIN webhook_endpoints w ON w.id=r.endpoint "
        "JOIN webhook_endpoint_policy p ON p.id=w.id WHERE r.endpoint=? AND r.id=?",
        {wid, eid});
    check_receipt(row, presented);
    status = row->text("status");
    Json found = deliveries(c, wid, eid, row->text("project"));
    result = published(c, wid, eid);
    return found;
  });
  Json answer = envelope(eid, status, rows);
  // A published outcome overrides the computed phase, while `status` and the delivery list stay as
  // they are. Only the outcome shows here; the summary needs the result token.
  if (result) answer["phase"] = outcome_phase(field(*result, "outcome"));
  return answer;
}

Json public_result(automation::ProjectAutomation& automation, const std::string& wid, const std::string& eid,
                   const std::string& presented) {
  check_length(presented);
  const auto result = automation.sessions.db([&](sqlite::Connection& c) {
    setup(c);
    // Checks against the result-token table, so a receipt token does not open the summary, nor a
    // result token the status.
    check_receipt(c.query_one("SELECT r.digest,p.deleted FROM webhook_result_receipts r JOIN webhook_endpoint_policy p "
                              "ON p.id=r.endpoint WHERE r.endpoint=? AND r.id=?",
                              {wid, eid}),
                  presented);
    return published(c, wid, eid);
  });
  // A valid token before publication gets `published` false and a null `result`, not a refusal.
  return {{"eventId", eid}, {"published", result.has_value()}, {"result", result.value_or(Json())}};
}

// The first matching rule decides the phase, so their order ranks them. "turn_failed" beside
// "working" gives "failed"; "turn_finished" beside "working" gives "running", as review needs
// every delivery finished. States that no rule names leave the phase taken from the event's
// status.
Json envelope(const std::string& eid, const std::string& status, const Json& deliveries) {
  std::set<std::string> states;
  for (const auto& row : deliveries) states.insert(field(row, "progress"));
  const auto has = [&](std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* name) { return states.count(name) > 0; });
  };
  const auto messages = [&](const char* state, bool every) {
    const auto is = [&](const Json& row) { return field(row, "message_status") == state; };
    // The emptiness test is needed because `all_of` holds for an empty list, which would turn an
    // event without deliveries into a cancelled one.
    return every ? !deliveries.empty() && std::all_of(deliveries.begin(), deliveries.end(), is)
                 : std::any_of(deliveries.begin(), deliveries.end(), is);
  };
  std::string phase = status == "pending" || status == "unmatched" ? "needs_owner"
                      : status == "rejected"                       ? "cancelled"
                                                                   : "accepted";
  // Uncertainty comes first: a single uncertain delivery among finished ones keeps the event from
  // looking ready, and so blocks publication.
  if (messages("uncertain", false) || has({"needs_attention"}))
    phase = "uncertain";
  else if (messages("cancelled", true))
    phase = "cancelled";
  else if (has({"turn_interrupted", "turn_failed"}))
    phase = "failed";
  else if (!deliveries.empty() && states == std::set<std::string>{"turn_finished"})
    phase = "awaiting_owner_review";
  else if (has({"dispatching", "awaiting_turn_receipt", "queued", "working"}))
    phase = "running";
  else if (has({"held", "disabled"}))
    phase = "needs_owner";

  // Copies only id, state and turn times, which keeps the other columns of the history rows out of
  // the sender's view.
  Json summaries = Json::array();
  for (const auto& row : deliveries)
    summaries.push_back({{"deliveryId", row["id"]},
                         {"state", row["progress"]},
                         {"turnStarted", row.value("turn_started", Json())},
                         {"turnFinished", row.value("turn_finished", Json())}});
  return {{"eventId", eid}, {"status", status}, {"phase", phase}, {"deliveries", summaries}, {"policy", STATUS_POLICY}};
}

// Stores the owner's verdict once per event. Repeating the same summary and outcome answers
// `duplicate`; a different one is refused.
Json publish(automation::ProjectAutomation& automation, const std::string& project, const Json& body) {
  const auto wid = uuid_member(body, "id");
  const auto eid = uuid_member(body, "eventId");
  const Json summary = body.value("summary", Json());
  const Json outcome = body.value("outcome", Json());
  // The trimmed text is what gets measured, compared and stored: "  ok " counts as 2 code points
  // and equals a saved "ok", and blanks alone are refused as empty.
  const std::string text = summary.is_string() ? std::string(platform::text::trim(summary.get<std::string>())) : "";
  const auto length = platform::text::code_points(text);
  if (!summary.is_string() || length < 1 || length > 8000 ||
      (outcome != "succeeded" && outcome != "failed" && outcome != "cancelled"))
    throw UserError("Review a summary up to 8,000 characters and choose its outcome.");

  auto& sessions = automation.sessions;
  // Held from the phase check to the insert, so a `tick`, which takes the same lock, cannot fire
  // or attempt deliveries in between.
  std::lock_guard hold(sessions.creation_lock);
  const bool duplicate = sessions.db([&](sqlite::Connection& c) {
    setup(c);
    const auto event = c.query_one(
        "SELECT e.status FROM webhook_events e JOIN webhook_endpoints w ON w.id=e.endpoint "
        "JOIN webhook_endpoint_policy p ON p.id=w.id WHERE e.endpoint=? AND e.id=? AND w.project=? AND p.deleted=0",
        {wid, eid, project});
    if (!event) throw UserError("This event is unavailable in the selected project.");
    // Comes before the phase check, so a repeat is still accepted when the deliveries have changed
    // since publication.
    if (const auto saved = published(c, wid, eid)) {
      if ((*saved)["summary"] != text || (*saved)["outcome"] != outcome)
        throw UserError("This event already has a published result. Publication is immutable.");
      return true;
    }
    const Json rows = deliveries(c, wid, eid, project);
    // "succeeded" passes only if every delivery's turn has finished. A rejected event without
    // deliveries has the phase "cancelled" and can be published as that alone; one in "running" or
    // "needs_owner" fits no outcome.
    if (envelope(eid, event->text("status"), rows)["phase"] != required_phase(outcome.get<std::string>()))
      throw UserError("The saved event is not ready for that outcome. Resolve outstanding or uncertain work first.");
    // Saves which deliveries the verdict was based on.
    Json ids = Json::array();
    for (const auto& row : rows) ids.push_back(row["id"]);
    const Json result = {{"deliveryIds", ids},
                         {"outcome", outcome},
                         {"publishedAt", sessions.now()},
                         {"reviewedBy", "owner"},
                         {"summary", text}};
    c.run("INSERT INTO webhook_public_results VALUES(?,?,?)",
          {wid, eid, platform::json_text(result, platform::Style::sorted_compact())});
    return false;
  });
  if (duplicate) return {{"published", true}, {"duplicate", true}};
  vault::AppendOptions options;
  // Derived from endpoint and event, so the entry's id is the same however often it is worked out.
  // The entry itself names the outcome but leaves out the summary.
  options.entry_id = "webhook-published:" + wid + ":" + eid;
  vault::append(project, "trigger", "user", "Published event result",
                {{"endpoint", wid}, {"eventId", eid}, {"outcome", outcome}}, options);
  return {{"published", true}, {"duplicate", false}};
}

}  // namespace quorvel::automation::webhook_receipts

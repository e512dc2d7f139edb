/*
 * Changes or retires a saved trigger while deliveries already recorded keep the wording and target
 * they were recorded with. An edit checks the version the owner last saw, then either retires the
 * trigger or merges the request over the saved row, validates the result and writes it. Before
 * that write, a copy of the old fields is stored for each existing delivery that lacks one. All of
 * this shares one database use, so a refusal partway leaves the trigger and the copies as they
 * were; the journal entry follows only after success.
 */
#include "automation/automation_management.h"

#include <optional>

#include "automation/automation_calendar.h"
#include "automation/project_automation.h"
#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "team/organization.h"
#include "vault/project_vault.h"

namespace quorvel::automation::automation_management {

namespace sqlite = platform::sqlite;

namespace {

constexpr const char* DAMAGED = "The saved automation is damaged.";
constexpr const char* EDITED =
    "Existing delivery intents keep their saved instructions and targets. Running work and history are unchanged.";

// The integer test must come before the general number test, which integers pass too; otherwise
// they would be bound as doubles. Booleans, arrays and objects end up as their JSON text.
sqlite::Param value_of(const Json& value) {
  if (value.is_null()) return nullptr;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return value.get<std::string>();
  return platform::json_text(value);
}

// A missing field throws here instead of being frozen as null, so an incomplete row never becomes
// a contract.
std::string contract_text(const Json& row) {
  Json fields = Json::object();
  for (const char* name : FIELDS) fields[name] = platform::required(row, name);
  return platform::json_text(fields, platform::Style::sorted_compact());
}

bool whole_number(const Json& value) { return value.is_number_integer(); }

// Text whose trimmed length lies within 1 and `limit` code points.
bool trimmed_text(const Json& value, std::size_t limit) {
  if (!value.is_string()) return false;
  auto length = platform::text::code_points(platform::text::trim(value.get_ref<const std::string&>()));
  return length >= 1 && length <= limit;
}

// Throws on anything but a string, so callers check the type first.
std::string trimmed(const Json& value) { return std::string(platform::text::trim(value.get<std::string>())); }

// A key that is present with null counts as given: it replaces the saved value and must then pass
// the checks, whereas an absent key keeps the saved value.
Json member_or(const Json& body, const char* key, const Json& fallback) {
  return body.contains(key) ? body[key] : fallback;
}

// Retiring disables the trigger and keeps its row, so its deliveries still have a trigger to refer
// to. The plain INSERT fails on a second retirement of the same id, which the caller rules out
// beforehand.
long long retire(sqlite::Connection& c, automation::ProjectAutomation& automation, const Json& trigger) {
  auto id = trigger["id"].get<std::string>();
  const long long version = platform::next_version(trigger["version"], DAMAGED);
  c.run("INSERT INTO retired_triggers(id,created) VALUES(?,?)", {id, automation.sessions.now()});
  c.run("UPDATE triggers SET enabled=0,version=? WHERE id=?", {version, id});
  return version;
}

// The checked update of `trigger` from `body`, written on `c`; the new version.
long long update(sqlite::Connection& c, automation::ProjectAutomation& automation, const std::string& project,
                 const Json& trigger, const Json& body) {
  const auto id = trigger["id"].get<std::string>();
  const auto kind = trigger.value("kind", "");
  const Json name = member_or(body, "name", trigger["name"]);
  const Json instruction = member_or(body, "instruction", trigger["instruction"]);
  const Json interval = member_or(body, "intervalSeconds", trigger["interval_seconds"]);
  const Json agent = member_or(body, "agentId", trigger["agent"]);
  const Json signal = member_or(body, "signal", trigger["signal"]);
  // The checks run on the merged values, so a saved value that breaks a rule is refused too, even
  // when the request did not mention it.
  if (!trimmed_text(name, 100) || !trimmed_text(instruction, 9000) || !valid_interval(interval))
    throw UserError("Use a short name, focused instruction and interval of at least one minute.");
  // An empty signal is fine for every kind but "signal". The limit of 100 counts code points
  // before trimming, unlike the limits on name and instruction.
  if (!signal.is_string() || platform::text::code_points(signal.get_ref<const std::string&>()) > 100 ||
      (kind == "signal" && trimmed(signal).empty()))
    throw UserError("Enter a valid signal name.");
  if (!active_agent(automation, project, agent)) throw UserError("Choose an active project agent.");

  std::optional<Json> stored;
  std::optional<Json> schedule;
  // A `calendar` in the request is looked at only for a calendar trigger; for other kinds it is
  // ignored.
  if (kind == "calendar") {
    if (auto row = c.query_one("SELECT definition FROM trigger_calendars WHERE id=?", {id}))
      stored = platform::parse_json(row->text("definition"));
    if (body.contains("calendar")) schedule = automation_calendar::normalize(body["calendar"]);
  }
  Json next_at = trigger["next_at"];
  // The calendars are compared in their stored text form, so sending the same schedule again does
  // not move the next firing. For an interval change the old interval is taken off and the new one
  // added: a next firing at 1000 with 300 seconds started from 700, so 600 seconds gives 1300.
  if (schedule && (!stored || automation_calendar::stored_text(*stored) != automation_calendar::stored_text(*schedule))) {
    next_at = automation_calendar::next_due(*schedule, automation.sessions.wall());
  } else if ((kind == "schedule" || kind == "heartbeat") && interval != trigger["interval_seconds"] &&
             next_at.is_number() && trigger["interval_seconds"].is_number()) {
    // The next firing keeps its starting point (the last firing or the enabling).
    next_at = next_at.get<double>() - trigger["interval_seconds"].get<double>() + interval.get<double>();
  }

  // Absent and null both mean that the saved policy stays as it is.
  const Json missed = body.value("missedPolicy", Json());
  const Json attempts = body.value("maxAttempts", Json());
  if ((!missed.is_null() && missed != "coalesce" && missed != "skip") ||
      (!attempts.is_null() && (!whole_number(attempts) || attempts < 1 || attempts > 5)))
    throw UserError("Choose a valid missed-run and delivery-attempt policy.");

  // Must run before the UPDATE below, while `trigger` still holds the old fields. Only the side
  // effect matters here: a delivery without a contract gets one, and one that has a contract keeps
  // it.
  for (const auto& intent : c.query("SELECT id FROM trigger_deliveries WHERE trigger_id=?", {id}))
    contract(c, trigger, intent.text("id"));
  const long long version = platform::next_version(trigger["version"], DAMAGED);
  c.run("UPDATE triggers SET name=?,instruction=?,agent=?,interval_seconds=?,signal=?,next_at=?,version=? WHERE id=?",
        {trimmed(name), trimmed(instruction), agent.get<std::string>(), interval.get<long long>(), trimmed(signal),
         value_of(next_at), version, id});
  if (schedule)
    c.run("INSERT OR REPLACE INTO trigger_calendars(id,definition) VALUES(?,?)",
          {id, automation_calendar::stored_text(*schedule)});
  if (!missed.is_null()) c.run("UPDATE trigger_policy SET missed=? WHERE id=?", {missed.get<std::string>(), id});
  if (!attempts.is_null())
    c.run("UPDATE trigger_policy SET max_attempts=? WHERE id=?", {attempts.get<long long>(), id});
  return version;
}

}  // namespace

bool valid_interval(const Json& value) {
  return whole_number(value) && value >= 60 && value <= 31'536'000;
}

// A registry of an unexpected shape gives false, not an error, so the edit is refused. An entry
// without an id cannot match, since null never equals the string in `agent`.
bool active_agent(automation::ProjectAutomation& automation, const std::string& project, const Json& agent) {
  if (!agent.is_string()) return false;
  auto team = team::registry(automation.sessions.runner, Json{{"path", project}});
  if (!team.is_object() || !team.contains("agents") || !team["agents"].is_array()) return false;
  for (const auto& candidate : team["agents"])
    if (candidate.is_object() && candidate.value("id", Json()) == agent &&
        !platform::truthy(candidate.value("retired", Json(false))))
      return true;
  return false;
}

void setup(sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS delivery_contracts(id TEXT PRIMARY KEY, contract TEXT, origin TEXT);"
      "CREATE TABLE IF NOT EXISTS retired_triggers(id TEXT PRIMARY KEY, created TEXT)");
}

// The first contract wins: pinning the same delivery again leaves the saved text untouched.
void pin(sqlite::Connection& db, const Json& row, const std::string& did) {
  setup(db);
  db.run("INSERT OR IGNORE INTO delivery_contracts(id,contract,origin) VALUES(?,?,'recorded at intent')",
         {did, contract_text(row)});
}

// Only the frozen fields are replaced; other columns, such as `enabled` and `next_at`, still come
// from the live row. If a delivery was pinned with agent A and the trigger now names B, the result
// says A.
Json contract(sqlite::Connection& db, const Json& row, const std::string& did) {
  setup(db);
  auto saved = db.query_one("SELECT contract FROM delivery_contracts WHERE id=?", {did});
  if (!saved) {
    db.run("INSERT INTO delivery_contracts(id,contract,origin) VALUES(?,?,'legacy contract captured at migration')",
           {did, contract_text(row)});
    return row;
  }
  Json delivery = row;
  const Json fields = platform::parse_json(saved->text("contract"));
  for (const char* name : FIELDS) delivery[name] = fields.value(name, Json());
  return delivery;
}

// The caller's creation lock and the version check do different work: the lock keeps edits apart,
// the version catches an edit based on an old view.
Json edit(automation::ProjectAutomation& automation, const std::string& project, const Json& body) {
  automation.sessions.db([](sqlite::Connection& c) { setup(c); });
  const long long version = automation.sessions.db([&](sqlite::Connection& c) {
    const Json id = body.value("id", Json());
    auto found = id.is_string() ? c.query_one("SELECT * FROM triggers WHERE id=? AND project=?",
                                              {id.get<std::string>(), project})
                                : std::nullopt;
    const Json version = body.value("version", Json());
    // An unknown id, another project's trigger and an outdated version get the same answer. If two
    // views hold version 3 and one saves, the other still sends 3 and is refused instead of
    // overwriting that change.
    if (!found || !whole_number(version) || version != found->json()["version"])
      throw UserError("The automation changed. Refresh before editing.");
    // Retirement is final: without this test an edit could still rewrite the trigger, or retire it
    // twice.
    if (c.query_one("SELECT 1 FROM retired_triggers WHERE id=?", {id.get<std::string>()}))
      throw UserError("This automation is retired.");
    // Any action other than "retire-trigger" is handled as an update.
    if (body.value("action", Json()) == "retire-trigger") return retire(c, automation, found->json());
    return update(c, automation, project, found->json(), body);
  });
  // Runs after the database use has returned, so a refused edit leaves no journal entry.
  vault::append(project, "trigger", "user", "Automation " + body.value("action", Json()).get<std::string>(),
                Json{{"id", body["id"]}, {"version", version}});
  return {{"saved", true}, {"version", version}, {"detail", EDITED}};
}

}  // namespace quorvel::automation::automation_management

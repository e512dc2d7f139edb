// The trigger store, its tick and the firing of one trigger.
#include "automation/project_automation.h"

#include <charconv>
#include <mutex>

#include "automation/automation_calendar.h"
#include "automation/automation_delivery.h"
#include "automation/automation_management.h"
#include "automation/automation_webhooks.h"
#include "automation/context_maintenance.h"
#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"

namespace quorvel::automation {

namespace sqlite = platform::sqlite;
namespace calendar = automation::automation_calendar;
namespace delivery = automation::automation_delivery;
using hub::field;

namespace {

constexpr const char* TRIGGER_TABLES =
    "CREATE TABLE IF NOT EXISTS triggers(id TEXT PRIMARY KEY, project TEXT, name TEXT, agent TEXT, "
    "instruction TEXT, kind TEXT, interval_seconds INTEGER, signal TEXT, enabled INTEGER, next_at REAL, "
    "version INTEGER DEFAULT 1);"
    "CREATE TABLE IF NOT EXISTS trigger_deliveries(id TEXT PRIMARY KEY, trigger_id TEXT, project TEXT, "
    "created TEXT, status TEXT, detail TEXT);"
    "CREATE INDEX IF NOT EXISTS trigger_deliveries_history ON trigger_deliveries(project, created, id);"
    "CREATE INDEX IF NOT EXISTS trigger_deliveries_trigger ON trigger_deliveries(trigger_id)";

// The name of a time-fired delivery: the shortest positional digits that read back
// as the same due time, with ".0" when it has no fraction.
std::string due_text(double due) {
  char buffer[512];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, due, std::chars_format::fixed);
  if (error != std::errc()) throw Unavailable("A due time could not be written.");
  std::string text(buffer, end);
  if (text.find_first_of(".ni") == std::string::npos) text += ".0";
  return text;
}

bool exists(sqlite::Connection& c, const std::string& did) {
  return c.query_one("SELECT 1 FROM trigger_deliveries WHERE id=?", {did}).has_value();
}

}  // namespace

ProjectAutomation::ProjectAutomation(hub::AgentSessions& sessions, ContextMaintenance& context)
    : sessions(sessions), context(context) {
  sessions.db([](sqlite::Connection& c) { c.script(TRIGGER_TABLES); });
  delivery::setup(*this);
  calendar::setup(*this);
  automation::automation_webhooks::setup(*this);
  sessions.db([&](sqlite::Connection& c) { context.setup(c); });
}

void ProjectAutomation::tick() {
  std::lock_guard hold(sessions.creation_lock);
  sessions.guarded("context maintenance", [this] { context.tick(); });
  sessions.guarded("webhook recovery", [this] { automation::automation_webhooks::recover(*this); });
  fire_due();
  delivery::pending(*this);
}

void ProjectAutomation::fire_due() {
  const double clock = sessions.wall();
  auto due = sessions.db([&](sqlite::Connection& c) {
    return sqlite::rows_json(c.query("SELECT * FROM triggers WHERE kind IN ('schedule','heartbeat','calendar') "
                                     "AND enabled=1 AND next_at<=?",
                                     {clock}));
  });
  for (const auto& row : due)
    sessions.guarded("automation trigger " + field(row, "id"), [&] {
      try {
        fire(row);
      } catch (const std::exception& failure) {
        set_aside(row, failure.what());
        throw;
      }
    });
}

// Claims the due time with a compare-and-set on `next_at` and records its intent in
// the same transaction. Every due time missed meanwhile collapses into this one.
void ProjectAutomation::fire(const Json& row) {
  const auto id = field(row, "id");
  const double due = row["next_at"].get<double>();
  const auto did = platform::uuid::v5(id, due_text(due));
  const double firing = sessions.wall();
  const auto missed = delivery::policy(*this, id).value("missed", Json("coalesce"));
  const auto definition = calendar::read(*this, id);
  const Json interval = row.value("interval_seconds", Json());
  if (!definition && !automation::automation_management::valid_interval(interval))
    throw UserError("The saved interval of this automation is not a whole number of seconds from 60 to 31536000.");
  const double next = definition ? calendar::next_due(*definition, firing) : firing + interval.get<double>();
  const double lateness = definition ? 300 : interval.get<double>();
  sessions.db([&](sqlite::Connection& c) {
    if (!c.run("UPDATE triggers SET next_at=? WHERE id=? AND next_at=? AND enabled=1", {next, id, due})) return;
    // A due time can come back only through a restored copy or a clock set back; it
    // has fired already and its intent goes on unchanged.
    if (exists(c, did)) return;
    delivery::record(*this, c, row, did, due);
    if (missed == "skip" && firing - due >= lateness)
      c.run("UPDATE trigger_deliveries SET status='skipped',"
            "detail='Missed interval skipped according to the saved policy.' WHERE id=?",
            {did});
  });
}

// A trigger that cannot fire would fail the same way on every pass: its due time is
// moved one interval on (an hour when its interval is unusable) and, where a delivery
// id can be named, kept as an intent that waits for the owner with the reason.
void ProjectAutomation::set_aside(const Json& row, const std::string& reason) {
  const auto id = field(row, "id");
  const double due = row["next_at"].get<double>();
  const Json interval = row.value("interval_seconds", Json());
  const double later =
      sessions.wall() + (automation::automation_management::valid_interval(interval) ? interval.get<double>() : 3600);
  sessions.db([&](sqlite::Connection& c) {
    if (!c.run("UPDATE triggers SET next_at=? WHERE id=? AND next_at=? AND enabled=1", {later, id, due})) return;
    if (!platform::uuid::valid(id)) return;
    const auto did = platform::uuid::v5(id, due_text(due));
    if (exists(c, did)) return;
    delivery::record(*this, c, row, did, due);
    c.run("UPDATE trigger_deliveries SET status='needs_attention',detail=? WHERE id=?",
          {std::string(platform::text::code_point_prefix(reason, 1000)), did});
  });
}

void ProjectAutomation::deliver(const Json& row, const std::string& did) {
  bool recorded = sessions.db([&](sqlite::Connection& c) {
    if (exists(c, did)) return false;
    delivery::record(*this, c, row, did);
    return true;
  });
  if (recorded) delivery::attempt(*this, row, did);
}

}  // namespace quorvel::automation

// The owner's automation commands and view.
#include <mutex>

#include "automation/automation_calendar.h"
#include "automation/automation_delivery.h"
#include "automation/automation_history.h"
#include "automation/automation_management.h"
#include "automation/automation_webhooks.h"
#include "automation/context_maintenance.h"
#include "automation/project_automation.h"
#include "automation/webhook_receipts.h"
#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "service/capabilities.h"
#include "vault/project_vault.h"

namespace quorvel::automation {

namespace sqlite = platform::sqlite;
namespace calendar = automation::automation_calendar;
namespace delivery = automation::automation_delivery;
namespace management = automation::automation_management;
namespace webhooks = automation::automation_webhooks;

namespace {

// A value that is not text equals none of the names, so a null or numeric `action` or `kind` ends
// in the caller's refusal.
bool one_of(const Json& action, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (action == name) return true;
  return false;
}

// Text of 1 to `limit` code points, counted untrimmed.
bool sized_text(const Json& value, std::size_t limit) {
  if (!value.is_string()) return false;
  auto length = platform::text::code_points(value.get_ref<const std::string&>());
  return length >= 1 && length <= limit;
}

// The canonical text of the command id; NotFound without one, a refusal when it is no UUID.
std::string command_id(const Json& body) {
  const Json& id = platform::required(body, "commandId");
  if (!id.is_string()) throw UserError("Use a UUID as the command ID.");
  return platform::uuid::canonical(id.get_ref<const std::string&>());
}

// Gives the form in which a definition is stored, with empty text for none, so that `create` can
// compare the saved and the sent calendar even when neither request has one.
std::string definition_text(const std::optional<Json>& definition) {
  return definition ? calendar::stored_text(*definition) : "";
}

}  // namespace

// Takes `creation_lock` before any database use, in the order the class sets. The
// "publish-webhook-result" path takes the same lock again on this thread, so it must stay one that
// its holder can take twice.
Json ProjectAutomation::action(const std::string& project, const Json& body) {
  std::lock_guard hold(sessions.creation_lock);
  return _action(project, body);
}

// Routes by exact name, and a name no branch knows is refused at the end. Expects `creation_lock`
// to be held already, since `signal` calls `deliver`, which requires it.
Json ProjectAutomation::_action(const std::string& project, const Json& body) {
  const Json& action = platform::required(body, "action");
  if (action == "publish-webhook-result") return automation::webhook_receipts::publish(*this, project, body);
  if (one_of(action, {"update-trigger", "retire-trigger"})) return management::edit(*this, project, body);
  if (one_of(action, {"save-context-rule", "run-context", "dismiss-context"}))
    return context.action(project, body);
  if (one_of(action, {"create-webhook", "disable-webhook", "enable-webhook", "update-webhook", "rotate-webhook",
                      "retire-webhook", "review-webhook"}))
    return webhooks::action(*this, project, body);
  if (action == "retry-delivery") return delivery::retry(*this, project, platform::required(body, "id"));
  if (action == "create") return create(project, body);
  if (action == "signal") return signal(project, body);
  if (action == "enable" || action == "disable") return toggle(project, body, action == "enable");
  throw UserError("Unknown automation action.");
}

// Checks the whole request before it writes, then saves the trigger disabled under the command's
// UUID. That id makes the command repeatable: the same input again answers `duplicate`, other
// input under the same id is refused.
Json ProjectAutomation::create(const std::string& project, const Json& body) {
  const Json agent = body.value("agentId", Json());
  if (!management::active_agent(*this, project, agent)) throw UserError("Choose a project agent.");
  const Json name = body.value("name", Json(""));
  const Json instruction = body.value("instruction", Json(""));
  const Json kind = body.value("kind", Json());
  const Json interval = body.value("intervalSeconds", Json(3600));
  const Json signal = body.value("signal", Json(""));
  // The interval is taken as sent, never truncated or parsed from text.
  if (!interval.is_number_integer()) throw UserError("Use an interval of at least one minute or a named signal.");
  // Besides the sizes, this proves that both values are strings, which the `get<std::string>`
  // calls of the insert rely on.
  if (!sized_text(name, 100) || !sized_text(instruction, 9000))
    throw UserError("Enter a short name and a focused instruction.");
  // The interval must be valid for every kind, also for signals and calendars, because `next_at`
  // is worked out from it in `toggle`. A request that leaves it out passes with 3600.
  if (!one_of(kind, {"schedule", "signal", "heartbeat", "calendar"}) || !management::valid_interval(interval))
    throw UserError("Use an interval of at least one minute or a named signal.");
  // Every kind stores a signal, so it must be text throughout; only the "signal" kind also needs 1
  // to 100 code points.
  if (!signal.is_string() || (kind == "signal" && !sized_text(signal, 100))) throw UserError("Give the signal a name.");
  std::optional<Json> definition;
  // A `calendar` member sent with another kind is ignored, and no calendar row is written for it.
  if (kind == "calendar") definition = calendar::normalize(body.value("calendar", Json()));
  const auto id = command_id(body);
  const Json missed = body.value("missedPolicy", Json("coalesce"));
  const Json attempts = body.value("maxAttempts", Json(3));
  // The integer test comes before the range, so 2.5 is refused although it lies between 1 and 5.
  if ((missed != "coalesce" && missed != "skip") || !attempts.is_number_integer() || attempts < 1 || attempts > 5)
    throw UserError("Choose skip or coalesce for missed intervals, and 1–5 delivery attempts.");

  const bool repeat = sessions.db([&](sqlite::Connection& c) {
    // Looks the id up without the project, so an id already used in another project is refused by
    // the comparison below and never reaches the insert.
    if (auto saved = c.query_one("SELECT * FROM triggers WHERE id=?", {id})) {
      auto row = saved->json();
      auto policy = delivery::policy(*this, id);
      // Compares with the trigger as it is saved now. `enabled`, `next_at` and `version` are left
      // out, so a repeat sent after the owner enabled the trigger still counts as the same
      // request.
      if (row["project"] != project || row["instruction"] != instruction || row["agent"] != agent ||
          row["name"] != name || row["kind"] != kind || row["interval_seconds"] != interval ||
          row["signal"] != signal || policy["missed"] != missed || policy["max_attempts"] != attempts ||
          definition_text(calendar::read(*this, id)) != definition_text(definition))
        throw UserError("The request ID belongs to different automation input.");
      return true;
    }
    const double now = sessions.wall();
    // At clock 1000 with interval 3600 this gives 4600. It cannot fire yet, since `fire_due` takes
    // enabled rows only, and `toggle` sets a new time on enabling.
    const double next_at = definition ? calendar::next_due(*definition, now) : now + interval.get<double>();
    c.run("INSERT INTO triggers(id,project,name,agent,instruction,kind,interval_seconds,signal,enabled,next_at,version) "
          "VALUES(?,?,?,?,?,?,?,?,0,?,1)",
          {id, project, name.get<std::string>(), agent.get<std::string>(), instruction.get<std::string>(),
           kind.get<std::string>(), interval.get<long long>(), signal.get<std::string>(), next_at});
    c.run("INSERT INTO trigger_policy(id,missed,max_attempts) VALUES(?,?,?)",
          {id, missed.get<std::string>(), attempts.get<long long>()});
    if (definition)
      c.run("INSERT INTO trigger_calendars(id,definition) VALUES(?,?)", {id, calendar::stored_text(*definition)});
    return false;
  });
  // Returns before the vault entry, so a repeated command is logged once. `enabled` is not
  // reported, as it may have changed since creation.
  if (repeat) return {{"id", id}, {"duplicate", true}};
  vault::append(project, "trigger", "user", "Created automation: " + name.get<std::string>(), body);
  return {{"id", id}, {"enabled", false}};
}

// Delivers to each enabled trigger of the project listening for this exact name. `matched` counts
// the triggers found, including those whose delivery an earlier copy of the command already
// recorded; a name that is not text matches none.
Json ProjectAutomation::signal(const std::string& project, const Json& body) {
  const auto command = command_id(body);
  const Json& name = platform::required(body, "signal");
  std::vector<Json> matched;
  if (name.is_string())
    sessions.db([&](sqlite::Connection& c) {
      // Rows are collected first and delivered after this database use has ended, because
      // `deliver` opens its own and then makes the attempt.
      for (const auto& row : c.query("SELECT * FROM triggers WHERE project=? AND kind='signal' AND signal=? "
                                     "AND enabled=1 ORDER BY rowid",
                                     {project, name.get<std::string>()}))
        matched.push_back(row.json());
    });
  // The delivery id follows from command and trigger, so resending a command records nothing
  // twice. If one delivery throws, the loop stops there; the same command sent again passes over
  // the recorded ones and reaches the rest.
  for (const auto& row : matched) deliver(row, platform::uuid::v5(command, hub::field(row, "id")));
  return {{"matched", matched.size()}};
}

// Enables or disables only if the caller has seen the current version. Each success raises the
// version, so of two requests sent with version 4 the first saves 5 and the second is told to
// refresh.
Json ProjectAutomation::toggle(const std::string& project, const Json& body, bool enable) {
  const Json& id = platform::required(body, "id");
  const Json& version = platform::required(body, "version");
  const std::string tid = id.is_string() ? id.get<std::string>() : "";
  const auto definition = calendar::read(*this, tid);
  sessions.db([&](sqlite::Connection& c) {
    if (c.query_one("SELECT 1 FROM retired_triggers WHERE id=?", {tid})) throw UserError("This automation is retired.");
    // The type tests must stay ahead of the update, whose arguments read `version` as an integer.
    // Counting `next_at` from now means that due times passed while the trigger was disabled do
    // not fire on enabling: at clock 5000 with interval 3600 the next is 8600.
    if (!id.is_string() || !version.is_number_integer() ||
        !c.run("UPDATE triggers SET enabled=?,version=version+1,next_at=?+interval_seconds "
               "WHERE id=? AND project=? AND version=?",
               {enable ? 1 : 0, sessions.wall(), tid, project, version.get<long long>()}))
      throw UserError("The automation changed. Refresh first.");
    // Replaces the interval-based time just written, in the same database use, so a calendar
    // trigger follows its own days.
    if (definition)
      c.run("UPDATE triggers SET next_at=? WHERE id=?", {calendar::next_due(*definition, sessions.wall()), tid});
  });
  vault::append(project, "trigger", "user", std::string("Automation ") + (enable ? "enable" : "disable"), body);
  return {{"saved", true}};
}

// Collects the parts one after another and takes no `creation_lock` itself, so a command running
// meanwhile can show in a later part and not in an earlier one.
Json ProjectAutomation::state(const std::string& project) {
  const Json hooks = webhooks::state(*this, project);
  const Json maintenance = context.state(project);
  const Json calendars = calendar::state(*this, project);
  const Json history = automation::automation_history::page(*this, project, std::nullopt, std::nullopt, 100);
  const Json triggers = sessions.db([&](sqlite::Connection& c) {
    // The left joins keep triggers that have no policy row; they show "coalesce" and 3, the same
    // defaults `create` applies.
    return sqlite::rows_json(c.query(
        "SELECT t.*,COALESCE(p.missed,'coalesce') AS missed,COALESCE(p.max_attempts,3) AS maxAttempts,"
        "CASE WHEN r.id IS NULL THEN 0 ELSE 1 END AS retired FROM triggers t "
        "LEFT JOIN trigger_policy p ON p.id=t.id LEFT JOIN retired_triggers r ON r.id=t.id "
        "WHERE t.project=? ORDER BY t.name",
        {project}));
  });
  namespace capabilities = service::capabilities;
  Json view = {{"deliveryRecovery", capabilities::delivery_recovery},
               {"calendarSchedules", capabilities::calendar_schedules},
               {"triggerManagement", capabilities::trigger_management},
               {"correlatedHistory", capabilities::correlated_history},
               {"context", maintenance},
               {"calendars", calendars},
               {"webhooks", hooks},
               {"triggers", triggers}};
  // Merged last, so a history key would replace a view key of the same name.
  view.update(history);
  return view;
}

}  // namespace quorvel::automation

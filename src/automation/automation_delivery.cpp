/*
 * Carries automation events from a saved intent to a message in an agent's queue, aiming at one
 * message per event. `record` saves the intent, `pending` picks up those whose time has come, and
 * `attempt` queues the message under the delivery's own id. That shared id is what the rest relies
 * on: after an error or an interruption, a message found under it shows that queueing got through,
 * and the event is not sent again. `status` logs the changes of state it makes, and `retry` lets
 * the owner restart a delivery that stalled. Attempts run one at a time under the sessions'
 * `creation_lock`.
 */
#include "automation/automation_delivery.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "automation/automation_management.h"
#include "automation/event_inputs.h"
#include "automation/project_automation.h"
#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "vault/project_vault.h"

namespace quorvel::automation::automation_delivery {

namespace sqlite = platform::sqlite;
using hub::field;

namespace {

// `trigger_policy` is keyed by trigger id, the other two tables by delivery id. The index needs
// `trigger_deliveries` to exist already.
constexpr const char* OUTBOX_TABLES =
    "CREATE TABLE IF NOT EXISTS trigger_policy(id TEXT PRIMARY KEY, missed TEXT NOT NULL DEFAULT 'coalesce', "
    "max_attempts INTEGER NOT NULL DEFAULT 3);"
    "CREATE TABLE IF NOT EXISTS delivery_attempts(id TEXT PRIMARY KEY, due REAL, attempts INTEGER NOT NULL DEFAULT 0, "
    "next_retry REAL, session_id TEXT);"
    "CREATE TABLE IF NOT EXISTS delivery_events(seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT, status TEXT, "
    "detail TEXT, created TEXT);"
    "CREATE INDEX IF NOT EXISTS trigger_deliveries_status ON trigger_deliveries(status, created)";

// The statuses an attempt picks up.
bool due(const std::string& state) { return state == "pending" || state == "held" || state == "retry_wait"; }

// A message saved in one of these counts as the delivery's queue receipt.
bool receipt(const std::string& state) { return state == "queued" || state == "delivered" || state == "sending"; }

std::string cut(const std::string& text) { return std::string(platform::text::code_point_prefix(text, 1000)); }

// Failures of the machine rather than of the request: worth another try later.
bool transient(const std::exception& failure) {
  if (dynamic_cast<const Unavailable*>(&failure) || dynamic_cast<const FolderUnavailable*>(&failure) ||
      dynamic_cast<const std::system_error*>(&failure) ||
      dynamic_cast<const std::filesystem::filesystem_error*>(&failure))
    return true;
  if (auto* database = dynamic_cast<const sqlite::Error*>(&failure)) {
    // Extended SQLite codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xff is 5, SQLITE_BUSY.
    switch (database->code & 0xff) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
      case SQLITE_IOERR:
      case SQLITE_FULL:
      case SQLITE_CANTOPEN:
      case SQLITE_PROTOCOL:
        return true;
    }
  }
  return false;
}

// Whether the newest session's controls hold automatic work; a saved text that is
// not a JSON object is refused, since it cannot say.
bool held(const std::string& text) {
  if (text.empty()) return false;
  Json controls = platform::parse_json(text);
  if (!controls.is_object()) throw UserError("The agent session's saved controls are not a JSON object.");
  for (const char* key : {"paused", "halted", "autoDeliveryPaused"})
    if (controls.contains(key) && platform::truthy(controls[key])) return true;
  return false;
}

// Seconds to wait: 5 after the first attempt, 10 after the second, 160 after the sixth, then 300
// from the seventh on. `attempts` must be at least 1, since the shift count would otherwise be
// negative.
double back_off(long long attempts) { return attempts >= 7 ? 300 : 5.0 * static_cast<double>(1LL << (attempts - 1)); }

// After a failed queueing step: the saved message decides first, then whether the
// failure is worth another automatic try.
void settle(automation::ProjectAutomation& automation, const std::string& did, const Json& delivery,
            const std::exception& failure) {
  auto& sessions = automation.sessions;
  // Messages are looked up by delivery id because `attempt` queues them under it.
  auto [message, attempts] = sessions.db([&](sqlite::Connection& c) {
    auto saved = c.query_one("SELECT status FROM messages WHERE id=?", {did});
    auto counted = c.query_one("SELECT attempts FROM delivery_attempts WHERE id=?", {did});
    return std::pair{saved ? std::optional(saved->text("status")) : std::nullopt, counted ? static_cast<long long>(counted->integer("attempts")) : 0LL};
  });
  // The failure may have come after the message was saved, for instance while the session id was
  // being noted. Trying again would then risk a second message, so the delivery is closed from the
  // message's own state.
  if (message) {
    status(automation, did, receipt(*message) ? "queued" : "needs_attention",
           "Queue receipt exists after an error. Inspect the saved message; it was not sent again.");
    return;
  }
  // The contract's "id" is the trigger id, which is the key of the policy. With a limit of 3,
  // transient failures of attempts 1 and 2 are retried, and the third goes to the owner because 3
  // < 3 is false.
  auto limit = policy(automation, field(delivery, "id")).value("max_attempts", Json(3));
  if (transient(failure) && limit.is_number() && attempts < limit.get<long long>()) {
    // The retry time is written before the status turns to 'retry_wait'; in the opposite order a
    // pass in between could pick the delivery up without its delay.
    sessions.db([&](sqlite::Connection& c) {
      c.run("UPDATE delivery_attempts SET next_retry=? WHERE id=?",
            {sessions.wall() + back_off(std::max(attempts, 1LL)), did});
    });
    status(automation, did, "retry_wait", cut(failure.what()));
    return;
  }
  status(automation, did, "needs_attention", cut(failure.what()));
}

// After an attempt failed outside its own handling. One that failed before counting
// itself would fail the same way on every pass: its intent waits for the owner with
// the reason. One that failed after settling its intent (in the journal) leaves it.
void set_aside(automation::ProjectAutomation& automation, const std::string& did, long long counted,
               const std::string& reason) {
  auto [state, attempts, message] = automation.sessions.db([&](sqlite::Connection& c) {
    auto intent = c.query_one("SELECT d.status,COALESCE(a.attempts,0) AS attempts FROM trigger_deliveries d "
                              "LEFT JOIN delivery_attempts a ON a.id=d.id WHERE d.id=?",
                              {did});
    auto saved = c.query_one("SELECT status FROM messages WHERE id=?", {did});
    return std::tuple{intent ? intent->text("status") : "", intent ? intent->integer("attempts") : 0,
                      saved ? saved->text("status") : ""};
  });
  // `counted` is the number `pending` read before the attempt. If it was 0 and is still 0, the
  // attempt never reached its own increment; if it is now 1, the state was settled by the attempt
  // and stays.
  if (due(state) && attempts == counted) status(automation, did, "needs_attention", cut(reason));
  // Still 'dispatching' means that the attempt broke off after it began and could not settle
  // itself, so the saved message decides.
  if (state == "dispatching") status(automation, did, receipt(message) ? "queued" : "needs_attention", cut(reason));
}

}  // namespace

// Rows found 'dispatching' here are taken as attempts that an earlier run left unfinished. Call
// this before any attempt can be under way, because a live one would be reclassified too.
void setup(automation::ProjectAutomation& automation) {
  automation.sessions.db([](sqlite::Connection& c) {
    automation_management::setup(c);
    c.script(OUTBOX_TABLES);
    for (const auto& row : c.query("SELECT d.id,m.status AS message_status FROM trigger_deliveries d "
                                   "LEFT JOIN messages m ON m.id=d.id WHERE d.status='dispatching'")) {
      if (receipt(row.text("message_status")))
        c.run("UPDATE trigger_deliveries SET status='queued',detail='Recovered saved queue receipt.' WHERE id=?",
              {row.text("id")});
      else
        c.run("UPDATE trigger_deliveries SET status='needs_attention',"
              "detail='Interrupted delivery: inspect the queue before an explicit retry.' WHERE id=?",
              {row.text("id")});
    }
  });
}

Json policy(automation::ProjectAutomation& automation, const std::string& tid) {
  return automation.sessions.db([&](sqlite::Connection& c) {
    auto row = c.query_one("SELECT id,missed,max_attempts FROM trigger_policy WHERE id=?", {tid});
    // The fallback repeats the column defaults of `trigger_policy`; change both together. A stored
    // row also carries its `id`.
    if (!row) return Json{{"missed", "coalesce"}, {"max_attempts", 3}};
    return row->json();
  });
}

// Writes through the caller's connection, so that the pinned contract and both rows can belong to
// the same database use as whatever raised the event.
void record(automation::ProjectAutomation& automation, sqlite::Connection& db, const Json& row, const std::string& did,
            std::optional<double> due_time) {
  automation_management::pin(db, row, did);
  const double now = automation.sessions.wall();
  db.run("INSERT INTO trigger_deliveries(id,trigger_id,project,created,status,detail) "
         "VALUES(?,?,?,?,'pending','Delivery intent saved.')",
         {did, field(row, "id"), field(row, "project"), automation.sessions.now()});
  // An absent or zero due time becomes now. `next_retry` is now as well, which makes the intent
  // eligible for the next pass.
  db.run("INSERT INTO delivery_attempts(id,due,next_retry) VALUES(?,?,?)",
         {did, due_time && *due_time != 0 ? *due_time : now, now});
}

void status(automation::ProjectAutomation& automation, const std::string& did, const std::string& state,
            const std::string& detail) {
  automation.sessions.db([&](sqlite::Connection& c) {
    auto current = c.query_one("SELECT status,detail FROM trigger_deliveries WHERE id=?", {did});
    // A held delivery is looked at again on later passes; without this check each look would add
    // an identical event row.
    if (current && current->text("status") == state && current->text("detail") == detail) return;
    c.run("UPDATE trigger_deliveries SET status=?,detail=? WHERE id=?", {state, detail, did});
    c.run("INSERT INTO delivery_events(id,status,detail,created) VALUES(?,?,?,?)",
          {did, state, detail, automation.sessions.now()});
  });
}

Json retry(automation::ProjectAutomation& automation, const std::string& project, const Json& did) {
  auto& sessions = automation.sessions;
  // `attempt` takes the same lock again further down, so this relies on a mutex that one thread
  // may lock twice. Holding it throughout keeps another attempt from slipping in between the reset
  // and the new try.
  std::lock_guard hold(sessions.creation_lock);
  if (!did.is_string()) throw UserError("Choose an undelivered automation event.");
  const auto& id = did.get_ref<const std::string&>();
  Json trigger = sessions.db([&](sqlite::Connection& c) {
    auto intent = c.query_one("SELECT status,trigger_id FROM trigger_deliveries WHERE id=? AND project=?", {id, project});
    auto state = intent ? intent->text("status") : "";
    if (state != "needs_attention" && state != "retry_wait" && state != "held" && state != "disabled")
      throw UserError("Choose an undelivered automation event.");
    // Checked before anything is reset: the new message would need the same id as the saved one.
    if (c.query_one("SELECT 1 FROM messages WHERE id=?", {id}))
      throw UserError("A saved message already exists. Inspect or control that message; retry cannot duplicate it.");
    auto row = c.query_one("SELECT * FROM triggers WHERE id=? AND COALESCE(enabled,0)<>0", {intent->text("trigger_id")});
    if (!row) throw UserError("Enable the trigger before retrying this delivery.");
    c.run("UPDATE trigger_deliveries SET status='pending' WHERE id=?", {id});
    // Starting again from 0 gives the delivery its full number of automatic tries. The retry time
    // is set to now so that an earlier back-off no longer delays it.
    c.run("UPDATE delivery_attempts SET attempts=0,next_retry=? WHERE id=?", {sessions.wall(), id});
    return row->json();
  });
  // A queueing failure is settled inside `attempt` and does not surface here, so the reply
  // confirms the request and not the delivery.
  attempt(automation, trigger, id);
  return {{"id", did}, {"retryRequested", true}};
}

void pending(automation::ProjectAutomation& automation) {
  auto& sessions = automation.sessions;
  const double now = sessions.wall();
  // Held intents come after the others: a paused agent's backlog never keeps the
  // deliveries of other agents out of the pass.
  auto due_intents = sessions.db([&](sqlite::Connection& c) {
    // The trigger's columns come first, so each row can stand in for a trigger row in `attempt`.
    // Because of the inner join, a delivery whose trigger no longer exists is not selected. The
    // comparison with 'held' yields 0 or 1, which sorts held rows last.
    return sqlite::rows_json(
        c.query("SELECT t.*,d.id AS delivery_id,COALESCE(a.attempts,0) AS counted_attempts "
                "FROM trigger_deliveries d JOIN triggers t "
                "ON t.id=d.trigger_id LEFT JOIN delivery_attempts a ON a.id=d.id "
                "WHERE d.status IN ('pending','held','retry_wait') AND COALESCE(a.next_retry,0)<=? "
                "ORDER BY d.status='held',d.created,d.id LIMIT 50",
                {now}));
  });
  for (const auto& row : due_intents) {
    const auto did = field(row, "delivery_id");
    sessions.guarded("automation delivery " + did, [&] {
      try {
        attempt(automation, row, did);
      } catch (const std::exception& failure) {
        // Record the outcome first, then rethrow so that `guarded` also receives the failure.
        set_aside(automation, did, row.value("counted_attempts", 0LL), failure.what());
        throw;
      }
    });
  }
}

// Works in three stages. Admission rereads the state and fixes the contract; the second database
// use either ends early or counts the attempt and marks it 'dispatching'; only then is the session
// created and the message queued. `row` supplies the trigger and project ids and the input for the
// contract, while agent, name and instruction are taken from the contract itself.
void attempt(automation::ProjectAutomation& automation, const Json& row, const std::string& did) {
  auto& sessions = automation.sessions;
  std::lock_guard hold(sessions.creation_lock);

  // Admission. The contract commits at once: an intent that has none keeps the one
  // captured here however the attempt ends.
  enum class Admission { leave, disabled, go };
  Json delivery;
  auto admission = sessions.db([&](sqlite::Connection& c) {
    auto intent = c.query_one("SELECT status FROM trigger_deliveries WHERE id=?", {did});
    // The list made by `pending` may be out of date by now, since a retry can have handled this
    // delivery in the meantime. Reading the state under the lock turns the second attempt into a
    // no-op.
    if (!intent || !due(intent->text("status"))) return Admission::leave;
    auto trigger = c.query_one("SELECT enabled FROM triggers WHERE id=? AND project=?",
                               {field(row, "id"), field(row, "project")});
    if (!trigger || trigger->integer("enabled") == 0) return Admission::disabled;
    delivery = automation_management::contract(c, row, did);
    return Admission::go;
  });
  if (admission == Admission::leave) return;
  if (admission == Admission::disabled) return status(automation, did, "disabled", "The trigger was disabled before delivery.");

  const auto project = field(delivery, "project");
  const auto agent = field(delivery, "agent");
  const auto name = field(delivery, "name");
  auto early = sessions.db([&](sqlite::Connection& c) -> std::optional<std::pair<std::string, std::string>> {
    if (auto message = c.query_one("SELECT status FROM messages WHERE id=?", {did})) {
      auto state = message->text("status");
      return std::pair{receipt(state) ? "queued" : "needs_attention",
                       "Existing message is " + state + "; no new message was sent."};
    }
    auto newest = c.query_one(
        "SELECT controls FROM sessions WHERE project=? AND agent=? ORDER BY created DESC,rowid DESC LIMIT 1",
        {project, agent});
    // Returns before the counter is raised, so waiting for a paused agent uses up none of the
    // allowed attempts.
    if (newest && held(newest->text("controls")))
      return std::pair{std::string("held"), std::string("Agent controls are holding automatic work.")};
    const double now = sessions.wall();
    // Covers an intent that has no attempts row; the update below would otherwise change nothing
    // and the count would stay at 0.
    c.run("INSERT OR IGNORE INTO delivery_attempts(id,due,next_retry) VALUES(?,?,?)", {did, now, now});
    c.run("UPDATE delivery_attempts SET attempts=attempts+1 WHERE id=?", {did});
    // Saved before any outside work starts. If the process ends during that work, `setup` finds
    // this state and resolves it from the message table.
    c.run("UPDATE trigger_deliveries SET status='dispatching' WHERE id=?", {did});
    return std::nullopt;
  });
  if (early) return status(automation, did, early->first, early->second);

  try {
    vault::before(project, "harness", did, "trigger-dispatch");
    const auto sid = sessions.create(project, agent)["sessionId"].get<std::string>();
    const auto inputs = sessions.db([&](sqlite::Connection& c) { return event_inputs::context(c, did); });
    const auto text = "AUTOMATION " + name + ":\n" + field(delivery, "instruction") + inputs;
    // Passing `did` as the message id is what lets `settle`, `set_aside` and `setup` recognise
    // this message later.
    const Json queued = sessions.enqueue(sid, text, did, "trigger:" + field(delivery, "id"));
    sessions.db([&](sqlite::Connection& c) {
      c.run("UPDATE delivery_attempts SET session_id=? WHERE id=?", {sid, did});
    });
    Json detail = {{"sessionId", sid}};
    detail.update(queued);
    status(automation, did, "queued", platform::json_text(detail));
  } catch (const std::exception& failure) {
    // Errors from the session, the queue and the bookkeeping after it all arrive here. If the
    // message was already saved, `settle` marks the delivery from it and no second one is sent.
    settle(automation, did, delivery, failure);
  }

  // Read again after settling, so the journal receives the final status for failed attempts as
  // well as queued ones. Attempts that returned early do not reach this point.
  auto intent = sessions.db([&](sqlite::Connection& c) {
    auto saved = c.query_one("SELECT id,trigger_id,project,created,status,detail FROM trigger_deliveries WHERE id=?", {did});
    return saved ? saved->json() : Json();
  });
  vault::append(project, "trigger", "harness", "Automation delivery: " + name, intent);
}

}  // namespace quorvel::automation::automation_delivery

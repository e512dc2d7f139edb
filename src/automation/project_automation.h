#pragma once
// Per-project triggers: schedules, heartbeats, weekly calendars and signals, each
// firing saved as a delivery intent that the outbox turns into one queued message,
// and the owner's automation commands and view.
//
// Tables `triggers` and `trigger_deliveries` of agent-sessions.sqlite3. Lock order:
// the manager's `creation_lock` first, then its `lock` inside each database use.
#include <string>

#include "platform/json.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::automation {

class ContextMaintenance;

class ProjectAutomation {
 public:
  // Creates the trigger tables, then the outbox tables with the start-up recovery of
  // deliveries left `dispatching`, the calendar table, the webhook tables and the
  // context-maintenance tables. Any failing step propagates. `context` must outlive
  // the object.
  ProjectAutomation(hub::AgentSessions& sessions, ContextMaintenance& context);

  // One pass under `creation_lock`: context maintenance, webhook recovery, the firing
  // of every due schedule, heartbeat and calendar trigger, then up to 50 outbox
  // attempts. A trigger or delivery that fails is set aside with its reason (written
  // once to standard error) and never holds up the others.
  void tick();

  // Records the intent `did` for the trigger `row` (a whole `triggers` row) unless it
  // exists, then attempts it. The caller holds `creation_lock`; failures propagate.
  void deliver(const Json& row, const std::string& did);

  // One owner command (`body.action`) on the connected project `project`, under
  // `creation_lock`. Refusals are UserError sentences; a missing required key NotFound.
  Json action(const std::string& project, const Json& body);

  // The automation view of `project`: capability flags, context maintenance,
  // calendars, webhooks, the triggers by name and the first 100 history rows.
  Json state(const std::string& project);

  hub::AgentSessions& sessions;
  ContextMaintenance& context;

 private:
  Json _action(const std::string& project, const Json& body);
  Json create(const std::string& project, const Json& body);
  Json signal(const std::string& project, const Json& body);
  Json toggle(const std::string& project, const Json& body, bool enable);
  void fire_due();
  void fire(const Json& row);
  void set_aside(const Json& row, const std::string& reason);
};

}  // namespace quorvel::automation

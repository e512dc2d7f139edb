#pragma once
// Closing time: a project's working day ends with a structured report from every open
// session (the roster), the chief's acknowledgement of the worker reports and the close
// of the roster sessions, without losing queued work.
//
// Tables `closing_runs` and `closing_members` of agent-sessions.sqlite3. A run moves
// collecting -> reviewing -> ready -> closed -> reopened, or to needs_attention, and the
// owner may cancel it until it is closed. While a run is collecting, reviewing, ready,
// needs_attention or closed (ACTIVE), new dispatch to the project is held; only each
// roster session's own report request passes, and only while collecting or reviewing.
// A member moves pending -> queued (its request is made) -> acknowledged (its report is
// confirmed). Lock order: the manager's `creation_lock` first, then its `lock` inside
// each database use; the vault is never written inside a database use.
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::hub {
class AgentSessions;
}
namespace quorvel::work {
class StructuredRequests;
}

namespace quorvel::project {

class Closing {
 public:
  // Creates the closing tables; runs left collecting, reviewing or ready by a stop need
  // attention. No closing work is resumed after a restart. Worker reports are asked
  // as requests of `structured`.
  Closing(hub::AgentSessions& manager, work::StructuredRequests& structured);

  // Run `rid` of `project`, every column. UserError "This closing request belongs to
  // another project or is unavailable." when there is none (also for another project's run).
  Json get(const std::string& project, const std::string& rid);
  // The members of run `rid`: the chief first, then the workers by agent id.
  Json members(const std::string& rid);
  // Sets the run's status and detail and raises its version by one; no check of either.
  void update(const std::string& rid, const std::string& status, const std::string& detail);

  // The owner's view of `project`: `runs`, the 20 newest with their members (reports
  // parsed) and cleanup candidates, and the standing `detail`.
  Json state(const std::string& project);

  // One owner command of `body.action` on `project`: "start", "cancel", "reopen",
  // "finish" (under `creation_lock`) or "retire-temporary". Refusals are UserError
  // sentences; a missing required key is NotFound; an unreadable agent configuration
  // file is FolderUnavailable.
  Json action(const std::string& project, const Json& body);

  // Asks the pending `member` of `run` for its closing report: a structured request on
  // its session with a snapshot of the saved queue and the working copy, recorded on the
  // member row. Does nothing while the session is busy; refuses a session that ended.
  // The caller holds `creation_lock`.
  void queue(const Json& run, const Json& member);

  // One pass over every run collecting, reviewing or ready, under `creation_lock`:
  // deadlines, report requests, confirmed reports, the chief's review and automatic
  // close. A run whose handling fails needs attention with the reason; the others go on.
  void tick();

  // Closes the roster sessions of the ready `run` once every report is confirmed, no
  // roster session works and no working copy changed since its snapshot; `closed` and
  // the member count as `sessions`. Checks before closing anything. The caller holds
  // `creation_lock`.
  Json finish(const Json& run);

  hub::AgentSessions& manager;
  work::StructuredRequests& structured;

 private:
  Json start(const std::string& project, const Json& body);
  Json cancel(const std::string& project, const Json& run);
  Json reopen(const std::string& project, const Json& run);
  Json retire_temporary(const std::string& project, const Json& body);
  void advance(const Json& run);
  void confirm(const Json& run, const Json& member, const Json& request, const Json& roster);
  void journal(const std::string& project, const std::string& title, const Json& body);
};

namespace project_closing {

// The report every roster member returns; the chief's adds `acknowledgedSessions` and
// `readyToClose`. A fresh copy on every call.
Json report_schema(bool chief = false);

// Creates the closing tables when missing and adds `files_json` to an older member table.
void setup(platform::sqlite::Connection& db);

// The project's active closing run, or none (also when the table does not exist yet).
std::optional<Json> active(platform::sqlite::Connection& db, const std::string& project);

// Whether the message may pass the closing hold for the session `row`.
bool admitted(platform::sqlite::Connection& db, const Json& row, const std::string& message_id);

// The closing line that every hook boundary of session `row` carries while its
// project's closing run is active and not yet closed: the closing request's own
// instruction when the session's active message is that request, else the request
// to finish the current step. Empty text otherwise.
std::string notice(platform::sqlite::Connection& db, const Json& row);

}  // namespace project_closing

}  // namespace quorvel::project

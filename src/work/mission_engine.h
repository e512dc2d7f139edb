#pragma once
// The durable mission engine: owner-approved plans of steps that travel as queued
// messages to the persistent session of each step's agent. The engine keeps every
// mission, step command and event in the session database, records progress through
// the mission workflow helper, and ends a mission with reported results only: never
// an independent review, never an apply of source. A restart pauses dispatch; no step
// is ever replayed automatically.
//
// Lock order: the engine's `lock` (held for a whole action and a whole tick), then the
// session manager's `creation_lock`, then its `lock` (one transaction per `db` use).
// `report`, `stopped`, `state`, `event`, `get` and `get_result` take no engine lock.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/json.h"
#include "platform/sqlite.h"
#include "work/mission_artifacts.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::work {

class MissionEngine {
 public:
  // Whether the working day of `project` is closing, read on the caller's transaction:
  // its running missions wait until it is not.
  using ClosingCheck = std::function<bool(platform::sqlite::Connection& db, const std::string& project)>;

  // Creates the mission tables and those of its neighbours in one transaction; running
  // and revising missions pause, running alternatives are interrupted. Throws when any
  // of it fails, leaving nothing changed.
  MissionEngine(hub::AgentSessions& sessions, ClosingCheck closing);

  // Appends the event `kind` with the object `body` to mission `mid`'s journal (and its
  // trace when the mission exists), in one use of its own.
  void event(const std::string& mid, const std::string& kind, const Json& body);

  // The owner's view of every mission of `project`, newest first. Writes nothing.
  Json state(const std::string& project);

  // The mission row `mid` of `project` (all eight columns, as stored). UserError "This
  // mission belongs to a different project or is unavailable." when there is none.
  Json get(const std::string& project, const std::string& mid);

  // Runs the workflow helper once with `action` and the named `extra` values for the
  // mission `row` (`id`, `definition`), stores the snapshot it answers as the row's
  // checkpoint and returns it. Throws, storing nothing, when the helper cannot start,
  // outlives `workflow_limit`, exits non-zero or prints no usable result line.
  Json checkpoint(const Json& row, const std::string& action = "state", const Json& extra = Json::object());

  // One run of the workflow helper with the canonical text of `request` on its input:
  // the JSON of its last result line. Throws Unavailable when it cannot start, outlives
  // `workflow_limit` or is not UTF-8, and `unavailable` followed by the last 1,000
  // characters of its error output when it exits non-zero or prints no result line.
  Json workflow(const Json& request, const std::string& unavailable);

  // One owner or agent operation on missions (`action` of `body`): create, start,
  // resume, pause, cancel, or a hand-over to mission recovery. Refusals are UserErrors
  // with owner sentences; a body without `action` fails with NotFound.
  Json action(const std::string& project, const Json& body);

  // The agent tool `workflow_result` for the calling session `session`: checks and saves
  // the step's report with its artifact receipt; the command stays `reporting` until the
  // turn ends. Refusals are UserErrors with agent sentences.
  Json report(const Json& session, const Json& args);

  // The files that the step of the session's running turn reported, read again from its
  // working copy (none when they are not all there as listed, or when nothing was
  // reported). Reads files outside any database use, so a caller that settles the turn
  // inside its own use of the database calls this first and passes it to `stopped`.
  using Evidence = std::optional<std::vector<mission_artifacts::File>>;
  Evidence evidence(const Json& session);

  // The session's turn ended (`failed` when it did not end normally): the step it ran
  // becomes `reported` when it saved a result whose files are unchanged (`files`, from
  // `evidence`), else `needs_attention` with its mission.
  void stopped(const Json& session, bool failed = false);
  void stopped(const Json& session, bool failed, const Evidence& files);

  // One pass over the running missions, oldest first; an error of one mission is
  // stored on it as `needs_attention` and the pass goes on.
  void tick();

  // Moves the running mission `row` on by one pass of its workflow.
  void advance(const Json& row);

  // Queues the ready step `step` of `spec` (the parsed definition of `row`) on its
  // agent's session, or leaves it for a later pass while the agent is busy or no
  // session can be opened. `command` is the step's command row, or null.
  void dispatch(const Json& row, const Json& spec, const Json& step, const Json& command);

  // The saved report of step `step` of mission `mid` (`result`, `sessionId` and, once
  // its artifacts are confirmed, `artifactReceiptMessageId`), or null.
  Json get_result(const std::string& mid, const std::string& step);

  hub::AgentSessions& sessions;
  const ClosingCheck closing;
  std::recursive_mutex lock;
  // Saves one owner question (`commandId`, `question`) addressed to the session row
  // `session`, as the owner questions above the engine do; the session side sets it.
  // Until then asking fails with Unavailable.
  std::function<Json(const Json& session, const Json& args)> ask_owner = [](const Json&, const Json&) -> Json {
    throw Unavailable("Owner questions are not available yet.");
  };
  // The workflow helper's command line (none: the installed helper) and how long one
  // run may take. Tests shorten the bound and stand other helpers here.
  std::optional<std::vector<std::string>> workflow_command;
  std::chrono::milliseconds workflow_limit{std::chrono::seconds(45)};

 private:
  // The last wait reason for which each waiting step (by message id) got its read receipt.
  std::map<std::string, std::string> waits_;

  Json create(const std::string& project, const Json& body);
  Json start_or_resume(const std::string& project, const Json& row, const std::string& name);
  Json pause_or_cancel(const std::string& project, const Json& row, const std::string& name);
  void deliveries(const Json& row, const Json& command);
  std::optional<platform::sqlite::Row> turn_command(platform::sqlite::Connection& c, const Json& session, bool failed);
  void complete(const Json& row, const Json& spec, const Json& snapshot);
};

}  // namespace quorvel::work

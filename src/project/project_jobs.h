#pragma once
// The connected project folder: its configuration and folder profiles, the bounded source
// inventory, safe paths into it, the journaled apply and rollback of reviewed tasks, the
// start-up recovery of interrupted writes and the owner's workspace view.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "project/framework_checks.h"
#include "work/local_alpha.h"

namespace quorvel::service {
class Runner;
}
namespace quorvel::work {
class StructuredRequests;
}

namespace quorvel::project {

namespace fs = std::filesystem;

// The connected project's configuration read afresh from project.json in the data
// folder, with the provider's label and the normalized `workflow` and `workflowHash`;
// none when no project is connected.
std::optional<Json> configuration(service::Runner& runner);

// The folder profile file of `root` in project-profiles (named by its library key); it need not exist.
fs::path profile_path(service::Runner& runner, const fs::path& root);

// Makes `path` the connected project under mutation_lock and returns the configuration
// written to project.json. UserError for an active run, a non-folder or inventory
// refusals; FolderUnavailable for a missing path.
Json connect(service::Runner& runner, const std::string& path);

// Saves the body's workflow (normalized and sealed) for the connected folder, guarded by
// `projectPath`, `workflowHash` and, when present, `packageHash`; returns the saved configuration.
Json configure(service::Runner& runner, const Json& body);

// Writes file `name` of the folder `root` from `source` (deletes it when `source` does not
// exist and it is a regular file; a folder or anything else stays), re-checking the path
// with safe_target right before the write.
void put(const fs::path& source, const fs::path& root, const std::string& name);

// How change and recover write one file; tests substitute one that stops at a chosen file.
using Writer = std::function<void(const fs::path& source, const fs::path& root, const std::string& name)>;

struct RunServices;

// Applies (rollback false) or rolls back a reviewed project task after re-checking every
// piece of its review evidence; holds mutation_lock throughout, then tells the task queue,
// whose next task runs with `services`. Returns `status` and `duplicate`.
Json change(service::Runner& runner, const std::string& rid, bool rollback = false, const Writer& writer = put,
            const RunServices* services = nullptr);

// At start-up: ends what checks of interrupted runs left running (end_left_checks), then
// confirms committed writes and undoes unfinished ones file by file, also
// removing the temporary copies a killed write left. A run with a file that cannot be put
// back safely (or whose journal or manifest cannot be read) keeps its writing status and
// journal for the next start, after everything else was put back; the owner is told on
// standard error and in the run's events. Never stops the start for one run.
void recover(service::Runner& runner, const Writer& writer = put);

// The owner's task action route for "/api/project/tasks/<id>/<action>": retry (with the
// body's `commandId`), cancel, apply or rollback; tasks started run with `services`.
// NotFound "Unknown project action." for another shape or action; UserError for a bad id.
Json task_action(service::Runner& runner, const std::string& path, const Json& body, const RunServices& services);

// The owner's view of the connected project, its tasks, the library and the queue.
Json state(service::Runner& runner, bool summary_only = false);

// ---- The reviewed task pipeline ----
//
// A reviewed task is a `project` run of the run store with its job folder, runs/<id>.
// `submit` creates both and queues `run` on the runner's pool, whose single worker
// copies the connected project, asks the author for a proposal, checks it, asks an
// independent reviewer, allows one repair and ends `awaiting_review`, `failed` or
// `cancelled`. The connected folder is never written here: `change` applies.

// The owner's cancellation as the job meets it. Deliberately none of the service's
// failure kinds, so that no handler of those takes it for a failure.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "Cancelled by you. Project files were not changed."; }
};

// The service began to stop while a check ran: the job ends where it stands and leaves
// its run to the start-up recovery, which marks it interrupted. None of the failure kinds.
struct Stopped : std::exception {
  const char* what() const noexcept override { return "The local service stopped before this task finished."; }
};

// Throws Cancelled once the job folder holds cancel.json (its content is never read).
void cancelled(service::Runner& runner, const std::string& rid);

// Reports stage `name` of run `rid`: checks cancellation first, then writes progress.json
// and sets the run's status (testing: "testing", else "preparing"), office labels and the
// event "project.<name>".
void stage(service::Runner& runner, const std::string& rid, const std::string& name, const std::string& summary,
           bool testing = false);

// The owner's cancellation of a project task, under mutation_lock: writes cancel.json and
// answers {cancellationRequested: true}, or {cancelled: true} for a task already
// cancelled. NotFound "Task not found."; UserError "Cancellation is available for
// connected-project tasks." and "This task is no longer running.".
Json cancel(service::Runner& runner, const std::string& rid);

// The check command runner: runs `args` (no shell) in the check sandbox with `cwd` as its
// check copy (a protected project's command in its container instead), reads both output
// streams through pipes and keeps command-progress.json live, with the sandbox's place
// while it runs. At its end, and on a time-out, cancellation or stop, everything the
// command started is ended. Throws Unavailable "The office operation timed out." past
// `timeout` seconds, Unavailable "Command output exceeded the 20 MiB limit." once both
// streams together pass 20 MiB, Unavailable when the program cannot start or the sandbox
// cannot be made (one sentence; nothing runs unconfined), Cancelled, Stopped,
// FolderUnavailable when the job folder cannot be written, and the refusals of the
// protected worker. Returns the exit code (128 + the signal number when a signal ended
// the command) and both texts, invalid UTF-8 replaced.
CommandResult process(service::Runner& runner, const std::string& rid, const std::vector<std::string>& args,
                      const fs::path& cwd, int timeout = 300);

// At start-up, after the run store marked unfinished runs interrupted: ends (SIGKILL)
// the sandbox that the command-progress.json of an interrupted run still names, when its
// processes are still the ones recorded, and drops that record.
void end_left_checks(service::Runner& runner);

// The files of a proposal: each path as the entry gives it, with its text, in entry order.
using Contents = std::vector<std::pair<std::string, std::string>>;

// Checks a proposal's `files` (1 to 24 entries of `path` and `content`) against the
// baseline inventory: every path by validate_file_path, no path twice, each content text
// of at most 150,000 UTF-8 bytes, SVG artwork by validate_svg. UserError with the first
// broken rule's sentence: "Coding returned no supported changes.", "Duplicate file path:
// <path>", "Coding returned an oversized or invalid file." or the path and SVG refusals.
Contents validate_files(const Json& proposal, const std::map<std::string, std::string>& baseline);

// Asks the agent of `office` ("coding", "testing", "god" or an agent id) for a result of
// shape `schema` as a structured request on its persistent session within run `rid`,
// keeping command-progress.json, and returns the result with `provider`, `sessionId`,
// `office`, `requestId` and `vaultRead`. Blocks until the request ends; throws
// Cancelled once the job is cancelled, UserError "Connect a project and start the
// persistent agent service before requesting a proposal." without a known project or
// `requests`, and the request's own failure.
Json ask(service::Runner& runner, work::StructuredRequests* requests, const std::string& rid, const std::string& office,
         const std::string& prompt, const Json& schema);

// What a run asks of the world outside its job folder: agent turns (`ask`), check
// commands (`process`), the browser checker (`inspect`) and the review checkpoint
// (`checkpoint`, action "start" with the outcome). Built with the real ones, whose
// agent turns are requests of `requests` (none: the agent service is not running);
// tests stand fakes here.
struct RunServices {
  explicit RunServices(work::StructuredRequests* requests = nullptr);
  std::function<Json(service::Runner&, const std::string& rid, const std::string& office, const std::string& prompt,
                     const Json& schema)>
      ask;
  CheckRunner process;
  std::function<std::optional<Json>(service::Runner&, const fs::path& candidate, const fs::path& folder)> inspect;
  std::function<Json(service::Runner&, const std::string& rid, const std::string& outcome)> checkpoint;
};

// The job of one reviewed task, run on the pool's worker: carries run `rid` (queued, with
// its job folder and project.json) to `awaiting_review`, `failed` or `cancelled`, and
// records every failure itself; returns normally unless even that record fails or the
// service stops.
void run(service::Runner& runner, const std::string& rid, const RunServices& services = RunServices());

// Carries the new queued run `rid` to the pool: creates its job folder (which must not
// exist yet), lets `prepare` write its files there and queues `run`. When any step
// fails, marks the run failed with the failure's text, so that it never blocks later
// runs, and passes the failure on.
void launch(service::Runner& runner, const std::string& rid, const RunServices& services,
            const std::function<void(const fs::path& folder)>& prepare);

// A new reviewed task from the owner's `body` (`title`, `description`, `commandId` and the
// optional `projectPath`, `workflowHash`, `parentId`, `criteria`, `retryOf`, assignment
// and mission members), or from the task queue with its `pinned` configuration. Under
// mutation_lock: answers {id, duplicate: true} for a known command id; else checks the
// project, its setup, the parent of a revision and the saved proposal of a retry, creates
// the run and its job folder with project.json, queues `run` and answers {id, duplicate:
// false}. Refusals are UserError sentences and leave nothing behind; a failure after the
// run row exists marks that run failed before it passes on.
Json submit(service::Runner& runner, const Json& body, const std::optional<Json>& pinned = std::nullopt,
            const RunServices& services = RunServices());

// What the task queue and the library ask of this folder side and this pipeline; the
// tasks they submit run with `services`.
work::Pipeline pipeline(const RunServices& services);

}  // namespace quorvel::project

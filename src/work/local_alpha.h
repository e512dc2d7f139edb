#pragma once
// The local project library (library.json) and the human-gated task queue (missions.json):
// missions of up to 20 reviewed tasks that the owner starts, and that advance by one
// task only after the owner applied the previous one.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::work {

// What the queue and the library ask of the connected folder and the reviewed task
// pipeline, which stand above them; the folder side fills it (project::pipeline).
struct Pipeline {
  // The connected configuration with its provider label and normalized workflow; none
  // when no folder is connected.
  std::function<std::optional<Json>(service::Runner&)> configuration;
  // Connects the folder `path`; the new configuration.
  std::function<Json(service::Runner&, const std::string& path)> connect;
  // Submits one reviewed task pinned to `pinned` (null: the connected configuration);
  // `id` and `duplicate`.
  std::function<Json(service::Runner&, const Json& body, const Json& pinned)> submit;
  // The owner's cancellation of a running project task.
  std::function<Json(service::Runner&, const std::string& rid)> cancel;
  // The workflow profile normalizer and its fingerprint.
  std::function<Json(const Json& workflow)> normalize;
  std::function<std::string(const Json& workflow)> fingerprint;
  // The provider chosen in the installation's provider settings.
  std::function<std::string(service::Runner&)> provider;
};

// ---- The library ----

// The parsed library.json (key to entry); empty when the file does not exist.
Json library(service::Runner& runner);

// Records the project of `config` in the local project library under its library key,
// merged over the entry it replaces.
void remember(service::Runner& runner, const Json& config);

// The owner's project action behind POST /api/project/library, under mutation_lock:
// "create" makes a new folder with README.md and connects it; any other action edits
// the connected project's `name`, `brief`, `deliverables` and `previewOutput`. Returns
// the project configuration. Refusals are UserError sentences; nothing is written then.
Json project_action(service::Runner& runner, const Pipeline& pipeline, const Json& body);

// ---- The queue store ----

// The parsed missions.json (mission id to mission); empty when the file does not exist.
Json missions(service::Runner& runner);

// Writes the whole queue document, then archives each mission that differs from the
// stored one in its project's vault and records one "mission.updated" event for it.
void persist(service::Runner& runner, const Json& values);

// The trimmed `title`, `description` and `criteria` of one item; UserError sentences.
Json item_data(const Json& body);

// Pauses every running mission and clears every `resumeAfterRevision` (start-up,
// connecting a folder, a rollback); `version` stays.
void pause_all(service::Runner& runner);

// ---- Status and view ----

// The derived status of an item: its flags, "pending" without attempts, else its latest
// attempt's run status, "interrupted" when that run does not exist.
std::string run_status(service::Runner& runner, const Json& item);

// The queue's missions for the owner's view, each item with its `status`, each attempt
// with its `runId` and each mission with its `queueState`. Writes nothing.
Json view(service::Runner& runner);

// The installation health block of the project view (reads only).
Json diagnostics(service::Runner& runner);

// ---- Dispatch ----

// The `dependsOn` entries of `item` that name no item of `mission` or an unapplied one.
Json missing_dependencies(service::Runner& runner, const Json& mission, const Json& item);

// The configuration a task of `item` is pinned to: the mission's saved project with the
// item's own workflow and agent choices. UserError for an invalid item workflow.
Json item_project(const Pipeline& pipeline, const Json& mission, const Json& item);

// Starts the next pending item of a running mission as a reviewed task, pauses it for
// another project or missing predecessors, or completes it; nothing while a run is
// active or the queue waits for the owner. Callers hold mutation_lock.
void dispatch(service::Runner& runner, const Pipeline& pipeline, const std::string& mid);

// ---- Owner actions ----

// The owner's mission action behind POST /api/project/missions, under mutation_lock:
// create, add, edit, reorder, start, resume, pause, cancel, skip (each answers the
// stored mission) and retry (answers the submission's `id` and `duplicate`).
// UserError sentences; NotFound for a missing id or mission.
Json mission_action(service::Runner& runner, const Pipeline& pipeline, const Json& body);

// The recovery of a stopped project task `rid` under the recovery command id `command`:
// through its mission's retry when it is an attempt of one, else resubmitted with the
// configuration it ran with. `id` and `duplicate`.
Json retry(service::Runner& runner, const Pipeline& pipeline, const std::string& rid, const std::string& command);

// Closes and reopens the agent sessions that served the stopped task `rid`, unless one
// of their agents has other work (UserError, nothing changed). Nothing without a
// session manager.
void recover_worker(service::Runner& runner, const Pipeline& pipeline, const std::string& rid);

// ---- The pipeline's hooks ----

// Refuses (UserError) to apply a mission attempt that is not the latest unskipped one or
// whose predecessors are unfinished; does nothing for a task outside the queue.
void guard_apply(service::Runner& runner, const std::string& rid, const Json& meta);

// Records a revision of a mission task as that task's newest attempt and pauses the
// mission; does nothing when `config` carries no `missionId`. Refuses (UserError)
// a parent that is not the latest attempt and revised criteria for a changed plan.
void attach_revision(service::Runner& runner, const Json& body, const Json& config);

// Tells the queue that task `rid` was applied or rolled back: a rollback pauses every
// mission; an apply completes, resumes or advances the task's mission. A failure of the
// advance pauses the mission with it as `dispatchError` and is never thrown, since the
// apply itself stands.
void after_change(service::Runner& runner, const Pipeline& pipeline, const std::string& rid, bool rollback);

}  // namespace quorvel::work

// The owner's workspace view: a read model only. It writes nothing, takes no lock and
// reads the configuration, the run store, the run folders and the queue afresh each call.
#include "platform/crypto.h"
#include "project/framework_checks.h"
#include "project/project_jobs.h"
#include "project/project_profiles.h"
#include "service/connected_project.h"
#include "service/project_files.h"
#include "service/runner.h"
#include "service/store.h"
#include "work/local_alpha.h"
#include "work/work_lifecycle.h"
#include "workers/founder_delivery.h"

namespace quorvel::project {

namespace {

// A non-object or a missing key gives null instead of an error, so lookups can be nested:
// text_of(text_of(task, "project"), "path") is null for a task without a project part. The value
// can be JSON of any type, not only text.
Json text_of(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object[key] : Json();
}

// Adds to the project object in place. The path must already be a string, because
// get<std::string>() throws on anything else.
void describe_folder(Json& project) {
  fs::path root = project["path"].get<std::string>();
  std::vector<std::string> names;
  // One inventory feeds both the preview choice and the capabilities, so the two describe the same
  // listing of the folder.
  const auto sources = service::inventory(root, true);
  for (const auto& [name, hash] : sources) names.push_back(name);
  auto preview = workers::preview_path(names, "project");
  project["previewPath"] = preview ? Json(*preview) : Json();
  // An empty preview path still goes into previewPath, but it counts as no preview here, just like
  // a missing one.
  project["hasHtmlPreview"] = preview && !preview->empty();
  project["packageScripts"] = package_info(root);
  project["capabilities"] = capabilities(project, sources);
}

// Keeps the missions whose project path equals the connected one. With no project the list is
// empty, so mark_superseded later finds no item and reports false for tasks that name a mission.
Json queue_missions(service::Runner& runner, const Json& project) {
  Json kept = Json::array();
  if (project.is_null()) return kept;
  for (const auto& mission : work::view(runner))
    if (text_of(text_of(mission, "project"), "path") == project["path"]) kept.push_back(mission);
  return kept;
}

// The rewrites that make a stopped task read as the owner should see it; no file changes.
void rewrite_status(Json& task, bool summary_only) {
  // Starts from the saved progress so that its other members survive and only the summary is
  // replaced. A missing or non-object progress becomes a fresh object, which makes the assignment
  // below it valid.
  auto progress = task.contains("progress") && task["progress"].is_object() ? task["progress"] : Json::object();
  if (task["status"] == "cancelled") {
    progress["summary"] = "You cancelled this task. Your project files are unchanged and saved drafts are preserved.";
    task["progress"] = progress;
  } else if (task["status"] == "interrupted") {
    progress["summary"] = "Work stopped when the service restarted. Your saved draft is preserved. Recover saved work to continue.";
    task["progress"] = progress;
    // The saved record may still say running from before the restart. It is corrected only for the
    // full view, the one for which read_task loads command-progress.
    if (!summary_only && task.contains("command-progress") && !task["command-progress"].empty()) {
      task["command-progress"]["running"] = false;
      task["command-progress"]["status"] = "Interrupted; saved evidence retained.";
    }
  }
}

// Must run after rewrite_status: it builds the activity from the corrected command-progress and,
// for an interrupted task, copies the summary that rewrite_status has just set.
void add_activity(service::Runner& runner, Json& task) {
  if (!task.contains("command-progress") || task["command-progress"].empty()) return;
  Json activity = workers::operation_activity(runner, task["command-progress"]);
  if (task["status"] == "interrupted" && !activity.empty() && activity.is_object())
    activity["summary"] = task["progress"]["summary"];
  task["liveActivity"] = activity;
}

// The task's item in its queue mission, or null when the mission or the item is not listed.
Json mission_item(const Json& missions, const Json& mission_id, const Json& item_id) {
  for (const auto& mission : missions) {
    // The first mission with the id decides the answer. If the item is not in it, the search ends
    // with null and does not go on to later missions.
    if (mission["id"] != mission_id) continue;
    const Json items = mission.value("items", Json::array());
    for (const auto& item : items)
      if (item["id"] == item_id) return item;
    return Json();
  }
  return Json();
}

// A task with no mission id gets no superseded member here. Otherwise only the last attempt of its
// item counts: with attempts A then B, the task whose command_id is A is superseded and the one
// with B is not. A skipped item supersedes its task whatever the attempts say, and an item that is
// not found gives false.
void mark_superseded(Json& task, const Json& missions) {
  const Json meta = text_of(task, "project");
  auto mission_id = text_of(meta, "missionId");
  if (!mission_id.is_string() || mission_id.get<std::string>().empty()) return;
  const Json item = mission_item(missions, mission_id, text_of(meta, "missionItemId"));
  bool superseded = false;
  if (item.is_object()) {
    const Json attempts = item.value("attempts", Json::array());
    superseded = item.value("skipped", Json(false)) == true ||
                 (!attempts.empty() && attempts.back().value("commandId", Json()) != task["command_id"]);
  }
  task["superseded"] = superseded;
}

// The revision is a hash over the candidate's file hashes, so it changes when one of them does.
// The candidate member wins over candidateHashes, and a manifest with neither hashes an empty
// object, so such tasks share one revision.
std::string candidate_revision(const Json& manifest) {
  Json hashes = manifest.contains("candidate") ? manifest["candidate"]
                : manifest.contains("candidateHashes") ? manifest["candidateHashes"]
                                                       : Json::object();
  return platform::crypto::sha256_hex(platform::json_text(hashes, platform::Style::sorted_compact()));
}

// The database row is the base and the files from the run folder are laid over it, so a part
// replaces a column of the same name. The presence of cancel.json alone marks the cancellation
// request; its content is not read here.
Json read_task(service::Runner& runner, const Json& row, bool summary_only) {
  Json task = row;
  auto folder = service::folder_for(runner, row["id"].get<std::string>());
  task["cancellationRequested"] = fs::exists(folder / "cancel.json");
  static const std::vector<std::string> full = {"progress", "project", "proposal", "command-progress"};
  // The short list is what the summary view still needs: project for the path filter and the
  // superseded mark, progress for the rewritten summary.
  static const std::vector<std::string> summary = {"project", "progress"};
  // A damaged file leaves that part out of its task alone; a polled view stays quiet about it.
  for (const auto& name : summary_only ? summary : full)
    if (auto value = service::run_json(runner, row["id"].get<std::string>(), name + ".json", false)) task[name] = *value;
  return task;
}

}  // namespace

// The order matters: missions are filled in before the tasks because mark_superseded looks items
// up there, and the retirement pass runs last because it needs the whole task list.
Json state(service::Runner& runner, bool summary_only) {
  auto config = configuration(runner);
  Json project = config ? *config : Json();
  if (!project.is_null() && !summary_only) describe_folder(project);
  Json result = {{"project", project},
                 {"tasks", Json::array()},
                 {"previewBase", "http://127.0.0.1:" + std::to_string(runner.preview_port.value_or(8770))}};
  result["library"] = Json::array();
  // Held in a named value because items() only refers to the object it is called on, which must
  // outlive the loop.
  const Json library = work::library(runner);
  for (const auto& [id, entry] : library.items()) result["library"].push_back(entry);
  result["missions"] = queue_missions(runner, project);
  result["diagnostics"] = summary_only ? Json::object() : work::diagnostics(runner);
  result["workerBusy"] = runner.store.busy();
  // Rows are turned into JSON inside the callback, so the loop below works without the connection.
  // The newest-first order carries through to the tasks.
  Json rows = runner.store.db([](platform::sqlite::Connection& connection) {
    Json list = Json::array();
    for (const auto& row : connection.query("SELECT * FROM runs WHERE kind='project' ORDER BY created DESC"))
      list.push_back(row.json());
    return list;
  });
  for (const auto& row : rows) {
    Json task = read_task(runner, row, summary_only);
    // With a project connected, a task with another path or none is left out. With no project
    // connected, every project task stays in the list.
    if (!project.is_null() && text_of(text_of(task, "project"), "path") != project["path"]) continue;
    if (!summary_only)
      if (auto manifest = service::run_json(runner, row["id"].get<std::string>(), "manifest.json", false))
        task["candidateRevision"] = candidate_revision(*manifest);
    rewrite_status(task, summary_only);
    if (!summary_only) add_activity(runner, task);
    mark_superseded(task, result["missions"]);
    result["tasks"].push_back(task);
  }
  // Works on the finished list and overrides the earlier mark: a task that mark_superseded set to
  // false still becomes superseded if its id is a key here, and supersededBy takes the value
  // stored under that id.
  Json replaced = work::retired(result["tasks"]);
  for (auto& task : result["tasks"]) {
    auto id = task["id"].get<std::string>();
    if (!replaced.contains(id)) continue;
    task["superseded"] = true;
    task["supersededBy"] = replaced[id];
    task["retirementReason"] = "Replaced by an applied revision; retained as history.";
  }
  return result;
}

}  // namespace quorvel::project

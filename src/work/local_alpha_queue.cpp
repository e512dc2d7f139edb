// The queue's read rules (item status, the owner's view), dispatch of the next item, and
// the hooks through which the apply, the rollback and a revision keep the queue in step.
#include <iostream>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/uuid.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"
#include "work/local_alpha.h"
#include "work/local_alpha_internal.h"

namespace quorvel::work {

namespace {

// Works out where each mission stands and moves it on, one task at a time. run_status derives an
// item's status from its flags and the run of its latest attempt, and view, dispatch and
// guard_apply rely on it. dispatch submits the first task not yet done if it is pending; after an
// apply, after_change calls advance, which completes the mission or dispatches again. A revision
// pauses the mission and leaves a flag by which advance resumes it. Changes are made to a loaded
// copy, which must be persisted before calling a function that loads the records again.
std::string queue_state(const Json& mission) {
  // Reads `status` from the items, so view must have filled it in first.
  const Json& items = mission["items"];
  const Json* current = nullptr;
  for (const auto& item : items)
    if (!done(item["status"].get<std::string>())) {
      current = &item;
      break;
    }
  // Finished work is reported as completed whatever the stored mode says, "paused" included.
  if (!items.empty() && !current) return "completed";
  const std::string status = current ? (*current)["status"].get<std::string>() : "";
  // attach_revision sets the mode to "paused", so without this test a revision at work would show
  // as paused.
  if (mission.value("resumeAfterRevision", Json()) == true && current &&
      (status == "queued" || status == "preparing" || status == "testing"))
    return "revising";
  const Json mode = mission.value("mode", Json(""));
  if (mode != "running") return mode.is_string() ? mode.get<std::string>() : "";
  if (!current) return "completed";
  if (status == "awaiting_review") return "waiting for review";
  if (status == "failed" || status == "cancelled" || status == "interrupted" || status == "rolled_back")
    return "needs attention";
  return "running";
}

// Records the failure of an advance after an apply in the mission and pauses it.
void hold_back(service::Runner& runner, const std::string& mid, const std::string& error) {
  // Loaded afresh, because advance may have saved an attempt before it failed, and saving an older
  // copy would drop it.
  Json values = missions(runner);
  Json& mission = values.at(mid);
  mission["mode"] = "paused";
  mission["dispatchError"] = error;
  raise_version(mission);
  persist(runner, values);
}

void advance(service::Runner& runner, const Pipeline& pipeline, const std::string& mid) {
  Json values = missions(runner);
  Json& mission = values.at(mid);
  const Json& items = mission["items"];
  bool finished = !items.empty();
  for (const auto& item : items) finished = finished && done(run_status(runner, item));
  if (finished) {
    mission["mode"] = "completed";
    mission["resumeAfterRevision"] = false;
    mission.erase("dispatchError");
    raise_version(mission);
    return persist(runner, values);
  }
  // Set by attach_revision when it paused a running mission. The flag is removed here, so the next
  // revision can record the mode anew.
  if (mission.value("resumeAfterRevision", Json()) == true) {
    mission.erase("resumeAfterRevision");
    mission["mode"] = "running";
    raise_version(mission);
    persist(runner, values);
  }
  // Does nothing unless the mode is "running", so an apply in a mission the owner paused starts no
  // further task.
  dispatch(runner, pipeline, mid);
}

}  // namespace

bool done(const std::string& status) { return status == "applied" || status == "skipped"; }

std::optional<Json> run_of(service::Runner& runner, const std::string& command) {
  return runner.store.db([&](platform::sqlite::Connection& connection) -> std::optional<Json> {
    const auto row = connection.query_one("SELECT id, status FROM runs WHERE command_id=?", {command});
    if (!row) return std::nullopt;
    return Json{{"id", row->text("id")}, {"status", row->text("status")}};
  });
}

std::string latest_command(const Json& item) {
  const Json& attempts = platform::member(item, "attempts");
  if (!attempts.is_array() || attempts.empty()) return "";
  return platform::text_member(attempts.back(), "commandId");
}

void raise_version(Json& mission) {
  mission["version"] = platform::next_version(mission.value("version", Json(0)), "This mission record is damaged.");
}

Json& mission_of(Json& values, const std::string& mid) {
  // Tested first, because operator[] would add an empty entry for an unknown id.
  if (!values.contains(mid)) throw NotFound("Mission not found.");
  return values[mid];
}

// The pointer leads into the mission's own array: changes through it change the mission, and
// adding or removing items can leave it dangling.
Json* item_of(Json& mission, const Json& item_id) {
  for (auto& item : mission["items"])
    if (item.value("id", Json()) == item_id) return &item;
  return nullptr;
}

Json& item_in(Json& mission, const Json& item_id) {
  Json* item = item_of(mission, item_id);
  if (!item) throw NotFound("Mission task not found.");
  return *item;
}

// The flags come before the runs, and skipped before cancelled, since a cancelled item that is
// skipped later carries both. An attempt without a run counts as "interrupted": dispatch and
// retry_item save the attempt before the submission, which may fail.
std::string run_status(service::Runner& runner, const Json& item) {
  if (platform::member(item, "skipped") == true) return "skipped";
  if (platform::member(item, "cancelled") == true) return "cancelled";
  const Json& attempts = platform::member(item, "attempts");
  if (!attempts.is_array() || attempts.empty()) return "pending";
  const auto run = run_of(runner, latest_command(item));
  return run ? (*run)["status"].get<std::string>() : "interrupted";
}

Json view(service::Runner& runner) {
  Json list = Json::array();
  // `status`, `runId` and `queueState` are added to this loaded copy for the answer and are not
  // saved.
  Json stored = missions(runner);
  for (auto& [id, mission] : stored.items()) {
    if (!mission.contains("items") || !mission["items"].is_array()) mission["items"] = Json::array();
    for (auto& item : mission["items"]) {
      item["status"] = run_status(runner, item);
      if (!item.contains("attempts") || !item["attempts"].is_array()) continue;
      for (auto& attempt : item["attempts"]) {
        const auto run = run_of(runner, platform::text_member(attempt, "commandId"));
        attempt["runId"] = run ? (*run)["id"] : Json();
      }
    }
    mission["queueState"] = queue_state(mission);
    list.push_back(mission);
  }
  return list;
}

// Only "applied" meets a dependency, whereas done also accepts "skipped". With needs A and B, A
// applied and B skipped, the result holds B. An id that matches no item counts as missing too.
Json missing_dependencies(service::Runner& runner, const Json& mission, const Json& item) {
  Json missing = Json::array();
  const Json& needs = platform::member(item, "dependsOn");
  if (!needs.is_array()) return missing;
  for (const auto& need : needs) {
    const Json* found = nullptr;
    for (const auto& other : mission["items"])
      if (other.value("id", Json()) == need) {
        found = &other;
        break;
      }
    if (!found || run_status(runner, *found) != "applied") missing.push_back(need);
  }
  return missing;
}

Json item_project(const Pipeline& pipeline, const Json& mission, const Json& item) {
  Json config = mission.value("project", Json::object());
  if (platform::truthy(platform::member(item, "workflow"))) {
    // The hash is taken from the normalized workflow, and both replace the project's own values
    // together so that they match.
    config["workflow"] = pipeline.normalize(item["workflow"]);
    config["workflowHash"] = pipeline.fingerprint(config["workflow"]);
  }
  if (platform::truthy(platform::member(mission, "orchestratorConversationId")))
    config["orchestratorConversationId"] = mission["orchestratorConversationId"];
  // An empty or absent choice on the item leaves the project's value in force.
  for (const char* key : {"authorAgentId", "reviewerAgentId", "authorDepartmentId", "reviewerDepartmentId", "delegationMode"})
    if (platform::truthy(platform::member(item, key))) config[key] = item[key];
  return config;
}

void dispatch(service::Runner& runner, const Pipeline& pipeline, const std::string& mid) {
  Json values = missions(runner);
  Json& mission = mission_of(values, mid);
  if (mission.value("mode", Json()) != "running") return;
  const auto connected = pipeline.configuration(runner);
  if (!connected || connected->value("path", Json()) != platform::member(mission["project"], "path")) {
    mission["mode"] = "paused";
    return persist(runner, values);
  }
  // The mode stays "running", so a later dispatch can go on from here.
  if (runner.store.busy()) return;
  for (auto& item : mission["items"]) {
    const std::string status = run_status(runner, item);
    if (done(status)) continue;
    // The first task that is not done decides. If it is under way, awaiting review or stopped,
    // nothing behind it starts: with A applied, B failed and C pending, C waits.
    if (status != "pending") return;
    const Json missing = missing_dependencies(runner, mission, item);
    if (!missing.empty()) {
      std::string ids;
      for (const auto& id : missing) ids += (ids.empty() ? "" : ", ") + (id.is_string() ? id.get<std::string>() : platform::json_text(id));
      mission["mode"] = "paused";
      mission["dispatchError"] = "Required predecessor results are unavailable: " + ids +
                                 ". Revise the plan; skipping a prerequisite does not produce its deliverable.";
      raise_version(mission);
      return persist(runner, values);
    }
    const std::string command = platform::uuid::v4();
    // The attempt is saved before the submission, so that a run is already tied to its item when
    // it appears. If submit fails before making one, the item reads as "interrupted", and the next
    // dispatch does not send it a second time.
    item["attempts"].push_back({{"commandId", command}});
    raise_version(mission);
    persist(runner, values);
    const Json body = {{"commandId", command},
                       {"title", item["title"]},
                       {"description", mission.value("brief", "") + "\n\n" + item.value("description", "") +
                                           "\nCompletion criteria: " + item.value("criteria", "")},
                       {"projectPath", mission["project"]["path"]},
                       {"missionId", mid},
                       {"missionItemId", item["id"]}};
    pipeline.submit(runner, body, item_project(pipeline, mission, item));
    return;
  }
  // Reached only when every task is applied or skipped, or when there are none.
  mission["mode"] = "completed";
  raise_version(mission);
  persist(runner, values);
}

// Refuses by throwing and lets a task outside any mission pass. Order matters as well as
// dependencies: each earlier item must be applied or skipped, even one this item does not depend
// on.
void guard_apply(service::Runner& runner, const std::string& rid, const Json& meta) {
  const std::string mid = platform::text_member(meta, "missionId");
  if (mid.empty()) return;
  Json values = missions(runner);
  Json& mission = mission_of(values, mid);
  const Json* item = &item_in(mission, platform::member(meta, "missionItemId"));
  const Json task = shared::record(runner, rid);
  if ((*item).value("skipped", Json()) == true || latest_command(*item) != task.value("command_id", ""))
    throw UserError("Only the latest unskipped mission attempt can be applied.");
  if (!missing_dependencies(runner, mission, *item).empty())
    throw UserError("Required predecessor results are unavailable.");
  for (const auto& earlier : mission["items"]) {
    if (&earlier == item) break;
    if (!done(run_status(runner, earlier))) throw UserError("Finish predecessor tasks first.");
  }
}

void attach_revision(service::Runner& runner, const Json& body, const Json& config) {
  const std::string mid = platform::text_member(config, "missionId");
  if (mid.empty()) return;
  Json values = missions(runner);
  Json& mission = mission_of(values, mid);
  Json* item = &item_in(mission, platform::member(config, "missionItemId"));
  const Json parent = shared::record(runner, platform::uuid::canonical(body.at("parentId").get<std::string>()));
  if (latest_command(*item) != parent.value("command_id", "")) throw UserError("Revise the latest mission attempt.");
  if (body.contains("criteria")) {
    // New criteria overwrite the item's, so they need the current mission version; a revision
    // without criteria skips this test.
    if (platform::differ(body.value("missionVersion", Json()), mission.value("version", Json())))
      throw UserError("The plan changed. Reopen the revision form to review its latest criteria.");
    (*item)["criteria"] = body["criteria"];
  }
  (*item)["attempts"].push_back({{"commandId", platform::uuid::canonical(body.at("commandId").get<std::string>())}});
  // Recorded only while the flag is absent. The first revision of a running mission stores true
  // and then pauses it; a second one before the apply would see "paused" and wrongly store false.
  if (!mission.contains("resumeAfterRevision")) mission["resumeAfterRevision"] = mission.value("mode", Json()) == "running";
  mission["mode"] = "paused";
  raise_version(mission);
  persist(runner, values);
}

void after_change(service::Runner& runner, const Pipeline& pipeline, const std::string& rid, bool rollback) {
  const auto saved = service::run_json(runner, rid, "project.json");
  const std::string mid = saved ? platform::text_member(*saved, "missionId") : "";
  if (mid.empty()) return;
  if (rollback) return pause_all(runner);
  // The apply is saved by now: whatever stops the advance is kept in the mission for the
  // owner, never answered as the apply's failure, which would invite a second apply.
  try {
    advance(runner, pipeline, mid);
  } catch (const std::exception& failure) {
    const std::string error = platform::failure_text(failure, "The next mission task could not be started.");
    std::cerr << "quorvel: the mission " << mid << " paused after an apply: " << error << "\n";
    // The inner try keeps a failure to save the pause from escaping as well; it ends in the log.
    try {
      hold_back(runner, mid, error);
    } catch (const std::exception& again) {
      std::cerr << "quorvel: the mission " << mid << " could not be paused: "
                << platform::failure_text(again, "The mission record is unreadable.") << "\n";
    }
  }
}

}  // namespace quorvel::work

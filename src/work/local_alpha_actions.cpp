// The owner's mission actions: creating and editing missions, starting and pausing them,
// and cancelling, skipping and retrying one of their items.
#include <algorithm>
#include <mutex>

#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"
#include "work/local_alpha.h"
#include "work/local_alpha_internal.h"

namespace quorvel::work {

namespace {

// Applies the owner's changes to the mission records and hands work to the pipeline.
// mission_action takes the mutation lock, loads the missions, checks version and project, and lets
// a helper change the loaded mission in place; the change lasts only once persist has saved it. A
// start or resume is therefore saved before dispatch, which reads the records afresh, while a
// retry saves and submits by itself. The function retry begins from a run instead of an item and
// goes through mission_action when that run belongs to a mission.
constexpr int lineage_steps = 8;

bool stopped(const std::string& status) {
  return status == "failed" || status == "cancelled" || status == "interrupted" || status == "rolled_back";
}

// The command id doubles as the mission id, so a repeated request returns the mission already
// stored, even if its title or brief differs this time.
Json create(service::Runner& runner, Json& values, const std::optional<Json>& config, const Json& body) {
  if (!config || body.value("projectPath", Json()) != config->value("path", Json()))
    throw UserError("Connect the intended project first.");
  const std::string mid = uuid_text(platform::required(body, "commandId"));
  if (values.contains(mid)) return values[mid];
  const Json title = body.value("title", Json(""));
  const Json brief = body.value("brief", Json(""));
  // A title that is not text becomes "" here and fails the length check with 0 characters. The
  // title is measured after trimming, the brief as given.
  const std::string trimmed = title.is_string() ? std::string(platform::text::trim(title.get<std::string>())) : "";
  const auto length = platform::text::code_points(trimmed);
  if (length < 1 || length > 100 || !brief.is_string() || platform::text::code_points(brief.get<std::string>()) > 1000)
    throw UserError("Use a short mission title and brief.");
  values[mid] = {{"id", mid},      {"title", trimmed},          {"brief", brief}, {"project", *config},
                 {"mode", "draft"}, {"items", Json::array()}, {"version", 0}};
  persist(runner, values);
  return values[mid];
}

void add(Json& mission, const Json& body) {
  if (mission["items"].size() >= 20) throw UserError("A mission allows up to 20 tasks.");
  Json item = item_data(body);
  item["id"] = platform::uuid::v4();
  item["attempts"] = Json::array();
  mission["items"].push_back(item);
}

void edit(service::Runner& runner, Json* item, const Json& body) {
  if (!item || run_status(runner, *item) != "pending") throw UserError("Only pending tasks can be edited.");
  const Json data = item_data(body);
  for (const auto& [key, value] : data.items()) (*item)[key] = value;
}

void reorder(service::Runner& runner, Json& mission, const Json& body) {
  const Json order = body.value("itemIds", Json::array());
  std::vector<Json> wanted, present;
  if (order.is_array()) wanted.assign(order.begin(), order.end());
  for (const auto& item : mission["items"]) present.push_back(item.value("id", Json()));
  // Sorted copies compare the ids whatever their order: for tasks A, B, C the request A, A, B
  // differs and is refused. `wanted` itself keeps the requested order for the steps below.
  auto sorted_wanted = wanted, sorted_present = present;
  std::sort(sorted_wanted.begin(), sorted_wanted.end());
  std::sort(sorted_present.begin(), sorted_present.end());
  if (!order.is_array() || sorted_wanted != sorted_present) throw UserError("Include each task exactly once.");
  // Tasks that are no longer pending must fill the front of the new order in their present
  // sequence. With A applied and B, C pending, the order A, C, B passes, while C, A, B fails
  // because position 0 holds C instead of A.
  std::size_t head = 0;
  for (const auto& item : mission["items"]) {
    if (run_status(runner, item) == "pending") continue;
    if (head >= wanted.size() || wanted[head] != item.value("id", Json()))
      throw UserError("Only the pending tail can be reordered.");
    ++head;
  }
  Json items = Json::array();
  for (const auto& id : wanted) {
    const Json& item = *item_of(mission, id);
    const Json& needs = platform::member(item, "dependsOn");
    if (needs.is_array())
      for (const auto& need : needs)
        if (std::find_if(items.begin(), items.end(), [&](const Json& placed) { return placed["id"] == need; }) ==
            items.end())
          throw UserError("A dependency must stay before its dependent task.");
    items.push_back(item);
  }
  mission["items"] = items;
}

void start(const Json& values, Json& mission) {
  if (mission["items"].empty()) throw UserError("Add tasks before starting.");
  for (const auto& [id, other] : values.items())
    if (id != mission["id"] && other.value("mode", Json()) == "running") throw UserError("Pause the other mission first.");
  mission["mode"] = "running";
}

// Skipping sets a flag on a stopped task. Cancelling sets a flag on a pending task, and otherwise
// asks the pipeline to stop the run, whose own status then tells the outcome. Both leave the
// mission paused, so dispatch sends nothing more until the mode is "running" again.
void cancel_or_skip(service::Runner& runner, const Pipeline& pipeline, Json& mission, Json* item, bool skip) {
  if (!item) throw UserError("Choose a task.");
  const std::string status = run_status(runner, *item);
  if (skip) {
    if (!stopped(status)) throw UserError("Only stopped or unsuccessful tasks can be skipped.");
    (*item)["skipped"] = true;
  } else if (status == "pending") {
    (*item)["cancelled"] = true;
  } else if (status == "queued" || status == "preparing" || status == "testing") {
    // These three statuses come only from a stored run, not from the item's flags, so run_of has a
    // row to return here.
    pipeline.cancel(runner, (*run_of(runner, latest_command(*item)))["id"]);
  } else {
    throw UserError("This task cannot be cancelled.");
  }
  mission["mode"] = "paused";
}

// The `parentId` of the nearest revision along the retry links of `saved`, at most
// `lineage_steps` attempts back and within the project `path`.
void adopt_parent(service::Runner& runner, Json& saved, const Json& path) {
  // `current` walks back while `saved` stays the record to fill. If the latest run lacks a parent
  // but the one it retried has P, the first step copies P into `saved` and the second step stops
  // on it.
  Json current = saved;
  for (int step = 0; step < lineage_steps; ++step) {
    if (platform::truthy(platform::member(saved, "parentId")) ||
        !platform::truthy(platform::member(current, "retryCommandId")))
      return;
    const auto ancestor = run_of(runner, platform::text_member(current, "retryCommandId"));
    if (!ancestor) return;
    Json older = job_configuration(runner, (*ancestor)["id"]);
    if (older.value("path", Json()) != path) return;
    if (platform::truthy(platform::member(older, "parentId"))) saved["parentId"] = older["parentId"];
    current = std::move(older);
  }
}

Json retry_item(service::Runner& runner, const Pipeline& pipeline, Json& values, Json& mission, Json* item,
                const Json& body) {
  if (!item || !stopped(run_status(runner, *item))) throw UserError("Only stopped or unsuccessful tasks can be retried.");
  if (runner.store.busy()) throw UserError("Wait for the active task.");
  if (!missing_dependencies(runner, mission, *item).empty())
    throw UserError("Required predecessor results are unavailable. Revise the plan before retrying.");
  auto& items = mission["items"];
  const auto position = std::find_if(items.begin(), items.end(), [&](const Json& each) { return &each == item; });
  for (auto earlier = items.begin(); earlier != position; ++earlier)
    if (!done(run_status(runner, *earlier))) throw UserError("Finish or explicitly skip predecessor tasks first.");
  for (auto later = std::next(position); later != items.end(); ++later)
    if (platform::truthy(platform::member(*later, "attempts")))
      throw UserError("Later tasks already started. Create a new mission for this work.");
  // `prior` is empty for a task cancelled before it had an attempt. It can also name an attempt
  // that has no run. In both cases the submission is built from the item instead of an earlier
  // run.
  const std::string prior = latest_command(*item);
  const auto source_run = prior.empty() ? std::nullopt : run_of(runner, prior);
  if (source_run) recover_worker(runner, pipeline, (*source_run)["id"]);
  const Json given = body.value("commandId", Json());
  const std::string command = platform::truthy(given) ? uuid_text(given) : platform::uuid::v4();
  // An id that already names a task would make the item follow that unrelated task.
  if (run_of(runner, command)) throw UserError("That recovery request belongs to another task.");

  (*item)["attempts"].push_back({{"commandId", command}});
  // run_status tests this flag before it looks at the attempts, so leaving it would keep the item
  // "cancelled" while the new run works.
  item->erase("cancelled");
  mission["mode"] = "running";
  raise_version(mission);
  // Saved before the submission: if submit throws before a run exists, the attempt has an id
  // without a run, run_status reports "interrupted", and the item can be retried again.
  persist(runner, values);

  const Json source = source_run ? shared::record(runner, (*source_run)["id"]) : Json();
  Json saved = source_run ? job_configuration(runner, (*source_run)["id"]) : Json::object();
  adopt_parent(runner, saved, mission["project"]["path"]);
  Json pinned = item_project(pipeline, mission, *item);
  // Where both have a key, the earlier run's settings win over those of the mission and the item,
  // so a retry keeps what that run had saved and the rest only fills gaps.
  for (const auto& [key, value] : saved.items()) pinned[key] = value;
  const Json submission = {
      {"commandId", command},
      {"title", source_run ? source["title"] : (*item)["title"]},
      {"description", source_run ? source["prompt"]
                                 : Json(mission.value("brief", "") + "\n" + item->value("description", "") +
                                        "\nCompletion criteria: " + item->value("criteria", ""))},
      {"missionId", mission["id"]},
      {"missionItemId", (*item)["id"]},
      {"retryOf", source_run ? source["id"] : Json()},
      {"retryCommandId", prior.empty() ? Json() : Json(prior)}};
  return pipeline.submit(runner, submission, pinned);
}

}  // namespace

std::string uuid_text(const Json& value) {
  if (!value.is_string()) throw UserError(platform::uuid::malformed);
  return platform::uuid::canonical(value.get_ref<const std::string&>());
}

Json job_configuration(service::Runner& runner, const std::string& rid) {
  return platform::read_json_file(service::folder_for(runner, rid) / "project.json", Json::object());
}

Json mission_action(service::Runner& runner, const Pipeline& pipeline, const Json& body) {
  std::scoped_lock hold(runner.mutation_lock);
  Json values = missions(runner);
  const Json action = body.value("action", Json());
  const auto config = pipeline.configuration(runner);
  if (action == "create") return create(runner, values, config, body);

  const std::string mid = uuid_text(platform::required(body, "id"));
  Json& mission = mission_of(values, mid);
  // A request made against version 4 is refused once the mission stands at 5, so two open views
  // cannot overwrite each other's changes.
  if (platform::differ(body.value("version", Json()), mission.value("version", Json())))
    throw UserError("This mission changed. Refresh before editing it.");
  if (!config || config->value("path", Json()) != platform::member(mission.value("project", Json()), "path"))
    throw UserError("Select this mission’s project first.");
  if (!mission.contains("items") || !mission["items"].is_array()) mission["items"] = Json::array();
  // Null when the body has no `itemId` or the id is unknown; each helper that takes the item tests
  // for that.
  Json* item = body.contains("itemId") ? item_of(mission, body["itemId"]) : nullptr;

  if (action == "add") {
    add(mission, body);
  } else if (action == "edit") {
    edit(runner, item, body);
  } else if (action == "reorder") {
    reorder(runner, mission, body);
  } else if (action == "start" || action == "resume") {
    start(values, mission);
  } else if (action == "pause") {
    mission["mode"] = "paused";
    // With this flag false, advance leaves the mission paused after a later apply; a true left by
    // a revision would set it running again.
    mission["resumeAfterRevision"] = false;
  } else if (action == "cancel" || action == "skip") {
    cancel_or_skip(runner, pipeline, mission, item, action == "skip");
  } else if (action == "retry") {
    return retry_item(runner, pipeline, values, mission, item, body);
  } else {
    throw UserError("Unknown mission action.");
  }

  raise_version(mission);
  persist(runner, values);
  if (action == "start" || action == "resume") dispatch(runner, pipeline, mid);
  // Read again, because dispatch works on its own copy: a start from version 4 is saved as 5 and
  // becomes 6 when dispatch records an attempt.
  return missions(runner).at(mid);
}

Json retry(service::Runner& runner, const Pipeline& pipeline, const std::string& rid, const std::string& command) {
  // For a mission task, mission_action takes this lock again on the same thread, so the lock must
  // allow one thread to hold it twice.
  std::scoped_lock hold(runner.mutation_lock);
  const Json task = shared::record(runner, rid);
  const Json saved = job_configuration(runner, rid);
  const auto config = pipeline.configuration(runner);
  if (!config || !saved.contains("path") || config->value("path", Json()) != saved["path"])
    throw UserError("Select this task’s project before recovering work.");
  // A repeat of this request finds the run it made before and gets that id back. This must precede
  // the latest-attempt test, which the repeat would fail because its own command is now the
  // latest.
  if (const auto earlier = run_of(runner, command)) {
    const Json other = job_configuration(runner, (*earlier)["id"]);
    if (other.value("path", Json()) == saved["path"] &&
        (other.value("retryOf", Json()) == rid || other.value("retryCommandId", Json()) == task["command_id"]))
      return {{"id", (*earlier)["id"]}, {"duplicate", true}};
    throw UserError("That recovery request belongs to another task.");
  }
  const Json status = task.value("status", Json());
  if (task.value("kind", Json()) != "project" || (status != "failed" && status != "cancelled" && status != "interrupted"))
    throw UserError("This task cannot be retried.");
  const std::string mid = platform::text_member(saved, "missionId");
  if (!mid.empty()) {
    Json values = missions(runner);
    Json& mission = mission_of(values, mid);
    const Json& item = item_in(mission, platform::member(saved, "missionItemId"));
    if (latest_command(item) != task.value("command_id", ""))
      throw UserError("Recover the latest attempt, not a superseded task.");
    // The version was read under the lock just now, so the version test passes. Going through the
    // action records the new attempt on the item and applies the mission's rules on order and
    // dependencies.
    return mission_action(
        runner, pipeline,
        {{"action", "retry"}, {"id", mid}, {"version", mission["version"]}, {"itemId", item["id"]}, {"commandId", command}});
  }
  recover_worker(runner, pipeline, rid);
  return pipeline.submit(
      runner, {{"commandId", command}, {"title", task["title"]}, {"description", task["prompt"]}, {"retryOf", rid}},
      saved);
}

}  // namespace quorvel::work

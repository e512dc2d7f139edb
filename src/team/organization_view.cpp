// The owner's team view: the saved team document merged with what runs now (run
// store, run folders). Recomputed on every call; writes nothing.
#include <algorithm>
#include <mutex>
#include <set>

#include "entry/vehicle_catalog.h"
#include "platform/sqlite.h"
#include "service/capabilities.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "service/store.h"
#include "team/organization.h"

namespace quorvel::team {

namespace {

namespace sqlite = platform::sqlite;

// Filled in one pass by `read_runs`. `replaced` is complete only after the last row, so `state`
// marks superseded assignments afterwards.
struct Runs {
  Json activity = Json::object();   // agent id -> run it works on now
  Json assignments = Json::array();
  std::set<std::string> replaced;   // run ids a later task revises
};

Json team_management() {
  // Sorts a copy, which leaves the shared list in its own order.
  Json ids = DEPARTMENT_IDS();
  std::sort(ids.begin(), ids.end());
  return {{"departmentEditing", service::capabilities::department_editing}, {"vehicleTypes", entry::VEHICLE_TYPES()}, {"workerDepartments", ids}};
}

// A member reached through objects that may be missing at any level.
Json nested(const Json& value, std::initializer_list<const char*> keys) {
  // Walks by pointer, so only the final member is copied. A missing key or a level that is not an
  // object gives null instead of an exception.
  const Json* at = &value;
  for (const char* key : keys) {
    if (!at->is_object() || !at->contains(key)) return nullptr;
    at = &(*at)[key];
  }
  return *at;
}

Json text_or_null(const Json& meta, const char* key) { return meta.contains(key) ? meta[key] : Json(); }

void project_run(Runs& runs, const sqlite::Row& row, const Json& meta, const Json& path) {
  // Drops runs of other projects. A run folder without project.json yields an empty object, whose
  // null path differs too.
  if (nested(meta, {"path"}) != path) return;
  // Recorded before the status is looked at, so a finished or failed revision still marks its
  // parent as replaced.
  if (platform::truthy(nested(meta, {"parentId"}))) runs.replaced.insert(meta["parentId"].get<std::string>());
  const auto status = row.text("status");
  runs.assignments.push_back({{"runId", row.text("id")},
                              {"title", row.is_null("title") ? Json() : Json(row.text("title"))},
                              {"status", status},
                              {"authorAgentId", text_or_null(meta, "authorAgentId")},
                              {"reviewerAgentId", text_or_null(meta, "reviewerAgentId")},
                              {"authorDepartmentId", text_or_null(meta, "authorDepartmentId")},
                              {"reviewerDepartmentId", text_or_null(meta, "reviewerDepartmentId")}});
  // Ended runs stay in the assignments list but occupy no agent.
  if (!service::active_status(status)) return;
  // A run in testing keeps the reviewer at work; in every other active status it is the author.
  const auto worker = nested(meta, {status == "testing" ? "reviewerAgentId" : "authorAgentId"});
  if (platform::truthy(worker)) runs.activity[worker.get<std::string>()] = row.text("id");
}

Runs read_runs(service::Runner& runner, const Json& path) {
  // Newest first, which is also the order of the assignments in the view. Since a later row
  // overwrites `activity`, an agent with several active runs shows the oldest of them.
  auto rows = runner.store.db([](sqlite::Connection& c) { return c.query("SELECT * FROM runs ORDER BY created DESC"); });
  Runs runs;
  for (const auto& row : rows) {
    const auto folder = service::folder_for(runner, row.text("id"));
    const auto kind = row.text("kind");
    const bool active = service::active_status(row.text("status"));
    if (kind == "project") {
      project_run(runs, row, platform::read_json_file(folder / "project.json", Json::object()), path);
    } else if (kind == "planning") {
      const auto input = platform::read_json_file(folder / "planning-input.json", Json::object());
      // Planning has no agent of its own in its input, so an active planning run counts as the
      // chief's work.
      if (nested(input, {"conversation", "project", "path"}) == path && active) runs.activity[CHIEF] = row.text("id");
    } else if (kind == "agent_chat") {
      const auto input = platform::read_json_file(folder / "agent-chat-input.json", Json::object());
      // The presence test keeps the const lookup below from indexing a missing key.
      if (nested(input, {"project", "path"}) == path && active && input.contains("agentId")) {
        runs.activity[input["agentId"].get<std::string>()] = row.text("id");
      }
    }
  }
  return runs;
}

Json agent_view(const Json& record, const Json& chat, const Json& activity) {
  Json view = record;
  const auto& id = record.at("id").get<std::string>();
  // The status comes from the runs just read, and overwrites any status the saved record holds.
  view["status"] = activity.contains(id) ? "working" : "idle";
  view["activeRunId"] = activity.contains(id) ? activity[id] : Json();
  // Copies five named fields, so anything else stored in the chat stays out of the view; a chat
  // that lacks one of them throws.
  view["chat"] = {{"version", chat.at("version")}, {"status", chat.at("status")}, {"runId", chat.at("runId")},
                  {"messages", chat.at("messages")}, {"error", chat.at("error")}};
  return view;
}

Json departments_view(const Json& value, const Json& agents) {
  Json departments = value.at("departments");
  for (auto& department : departments) {
    Json members = Json::array();
    for (const auto& agent : agents) {
      // Membership is derived from the agents passed in. `state` passes its active ones, so
      // retired agents do not appear in `agentIds`.
      if (agent.value("departmentId", Json()) == department.at("id")) members.push_back(agent["id"]);
    }
    department["agentIds"] = members;
    department["description"] = department.value("responsibilities", "");
  }
  return departments;
}

}  // namespace

// Asks the whole run store, so a run of another project makes the team busy as well.
bool busy(service::Runner& runner) { return runner.store.busy(); }

Json state(service::Runner& runner) {
  // The overload called below locks the same mutex again on this thread, so the lock has to be one
  // its holder may take twice. Holding it here keeps the configuration and the team document from
  // one moment.
  std::lock_guard guard(runner.mutation_lock);
  return state(runner, service::saved_configuration(runner));
}

Json state(service::Runner& runner, const std::optional<Json>& config) {
  std::lock_guard guard(runner.mutation_lock);
  // Without a connected project the value stays null, and the view below is returned with the
  // built-in departments and no agents.
  const auto value = config ? registry(runner, *config) : Json();
  Json view = {{"schemaVersion", 1},
               {"project", nullptr},
               {"version", 0},
               {"executionMode", "single-active-worker"},
               {"delegationMode", MODE},
               {"workerBusy", busy(runner)},
               {"departments", DEPARTMENTS()},
               {"agents", Json::array()},
               {"assignment", nullptr},
               {"assignments", Json::array()},
               {"teamManagement", team_management()}};
  if (value.is_null()) return view;
  const auto& path = config->at("path");
  view["project"] = {{"id", service::key(path.get<std::string>())}, {"name", config->value("name", Json())}, {"path", path}};
  view["version"] = value.at("version");
  view["assignment"] = value.at("assignment");
  // Present only with a connected project; the default view has no such key.
  view["retiredAgents"] = Json::array();
  auto runs = read_runs(runner, path);
  for (const auto& record : value.at("agents")) {
    // Retired agents leave the loop here with no chat lookup, so they need no entry under `chats`.
    if (record.value("retired", Json()) == true) {
      Json retired = record;
      retired["status"] = "retired";
      view["retiredAgents"].push_back(retired);
    } else {
      const auto& id = record.at("id").get<std::string>();
      view["agents"].push_back(agent_view(record, value.at("chats").at(id), runs.activity));
    }
  }
  // Has to wait until all rows are read, because a run may be named as a parent by a row that
  // comes after it.
  for (auto& entry : runs.assignments) entry["superseded"] = runs.replaced.contains(entry["runId"].get<std::string>());
  view["assignments"] = runs.assignments;
  // Must follow the loop that fills `agents`, or each department would list no members.
  view["departments"] = departments_view(value, view["agents"]);
  return view;
}

}  // namespace quorvel::team

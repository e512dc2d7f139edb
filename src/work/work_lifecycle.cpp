#include "work/work_lifecycle.h"

#include <map>
#include <set>

#include "platform/errors.h"
#include "project/project_jobs.h"
#include "service/runner.h"
#include "service/store.h"

namespace quorvel::work {

namespace {

std::string project_text(const Json& task, const char* field) {
  return task.contains("project") ? platform::text_member(task["project"], field) : "";
}

}  // namespace

Json retired(const Json& tasks) {
  std::map<std::string, const Json*> by_id;
  for (const auto& task : tasks) by_id[task["id"].get<std::string>()] = &task;
  Json replaced = Json::object();
  for (const auto& child : tasks) {
    auto status = child["status"];
    if (status != "applied" && status != "rolled_back") continue;
    auto path = project_text(child, "path");
    auto parent = project_text(child, "parentId");
    std::set<std::string> seen = {child["id"].get<std::string>()};
    while (!parent.empty() && seen.insert(parent).second) {
      auto found = by_id.find(parent);
      if (found == by_id.end() || path.empty() || project_text(*found->second, "path") != path) break;
      const auto& ancestor = *found->second;
      if ((ancestor["status"] == "awaiting_review" || ancestor["status"] == "failed") && !replaced.contains(parent))
        replaced[parent] = child["id"];
      parent = project_text(ancestor, "parentId");
    }
  }
  return replaced;
}

void guard_retired(service::Runner& runner, const std::string& rid) {
  Json tasks = runner.store.db([](platform::sqlite::Connection& connection) {
    Json list = Json::array();
    for (const auto& row : connection.query("SELECT id, status FROM runs WHERE kind='project'"))
      list.push_back({{"id", row.text("id")}, {"status", row.text("status")}});
    return list;
  });
  // The run folders are read after the run store's transaction, which need not wait on them.
  for (auto& task : tasks)
    task["project"] = platform::read_json_file(project::folder_for(runner, task["id"]) / "project.json", Json());
  if (retired(tasks).contains(rid))
    throw UserError("This proposal was replaced by an applied revision. Open the current revision or create a new task.");
}

}  // namespace quorvel::work

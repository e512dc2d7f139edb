// What the queue's own Parts will fill: its read model, its apply guard and advance, and
// the revision of a mission task.
// Until then tasks that belong to a queue mission are not applied, and the view shows
// the missions as stored.
#include "platform/errors.h"
#include "platform/files.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "work/local_alpha.h"

namespace quorvel::work {

namespace {

std::string mission_of(const Json& meta) { return platform::text_member(meta, "missionId"); }

}  // namespace

Json view(service::Runner& runner) {
  Json list = Json::array();
  const Json stored = missions(runner);
  for (const auto& [id, mission] : stored.items()) list.push_back(mission);
  return list;
}

void guard_apply(service::Runner&, const std::string&, const Json& meta) {
  if (mission_of(meta).empty()) return;
  throw Unavailable("Tasks of a queue mission cannot be applied until the task queue is available.");
}

void attach_revision(service::Runner&, const Json& body, const Json&) {
  if (!platform::truthy(body.value("missionId", Json()))) return;
  throw Unavailable("Tasks of a queue mission cannot be revised until the task queue is available.");
}

void after_change(service::Runner& runner, const std::string& rid, bool rollback) {
  auto text = platform::files::read_file_if_exists(service::folder_for(runner, rid) / "project.json");
  if (!text || mission_of(platform::parse_json(*text)).empty()) return;
  if (rollback) pause_all(runner);
}

}  // namespace quorvel::work

// The queue's store (missions.json) and the installation health block.
#include "work/local_alpha.h"

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/text.h"
#include "service/connected_project.h"
#include "service/hive_adapter.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"
#include "vault/project_vault.h"

namespace quorvel::work {

namespace fs = std::filesystem;

namespace {

std::string mission_path(const Json& mission) { return platform::text_member(platform::member(mission, "project"), "path"); }

}  // namespace

Json missions(service::Runner& runner) { return platform::read_json_file(runner.data / "missions.json", Json::object()); }

void persist(service::Runner& runner, const Json& values) {
  // Read before the write below, since afterwards the file would equal `values` and no mission
  // would show as changed.
  Json previous = missions(runner);
  shared::write_json(runner.data / "missions.json", values);
  for (const auto& [id, mission] : values.items()) {
    // Unchanged missions are skipped, so saving one mission adds no archive entry or event for the
    // others. A mission removed from `values` is not visited and gets neither.
    if (previous.contains(id) && previous[id] == mission) continue;
    vault::archive_state(mission_path(mission), "plan", "missions.json:" + id, mission);
    runner.store.db([&](platform::sqlite::Connection& connection) {
      service::Store::event(connection, id, "mission.updated", "mission", "Mission queue settings or progress changed.");
    });
  }
}

Json item_data(const Json& body) {
  const auto [title, description] = shared::validate_task(body);
  const Json criteria = body.value("criteria", Json(""));
  // Criteria that are not text count as empty and are refused below, as are criteria made only of
  // spaces. The limits count code points, so an accented letter stored in two bytes counts once.
  const std::string trimmed = criteria.is_string() ? std::string(platform::text::trim(criteria.get<std::string>())) : "";
  const auto length = platform::text::code_points(trimmed);
  if (length < 1 || length > 1000) throw UserError("Add completion criteria (up to 1,000 characters).");
  if (platform::text::code_points(description) > 3500)
    throw UserError("Mission task descriptions allow up to 3,500 characters.");
  return {{"title", title}, {"description", description}, {"criteria", trimmed}};
}

void pause_all(service::Runner& runner) {
  Json values = missions(runner);
  for (auto& [id, mission] : values.items()) {
    // Cleared on paused and finished missions as well, whereas only a running one changes its
    // mode. A mission without the flag gains it as false, which persist sees as a change.
    mission["resumeAfterRevision"] = false;
    if (mission.value("mode", Json("")) == "running") mission["mode"] = "paused";
  }
  // An empty queue is not written, so pausing does not create missions.json.
  if (!values.empty()) persist(runner, values);
}

Json diagnostics(service::Runner& runner) {
  auto config = service::saved_configuration(runner);
  auto home = std::getenv("HOME");
  // HOME may be unset, so it is tested before a path is built from it. Only the presence of the
  // program is checked, not that it runs.
  bool claude = platform::process::which("claude") ||
                (home && fs::exists(fs::path(home) / ".local" / "bin" / "claude.exe"));
  const std::string path = config ? platform::text_member(*config, "path") : "";
  bool available = !path.empty() && fs::is_directory(path);
  Json failures = Json::array();
  const Json snapshot = runner.store.snapshot();
  for (const auto& run : snapshot["runs"]) {
    // Tested before each run and counting only entries already collected, so successful runs do
    // not use up the five places. The entries keep the snapshot's order.
    if (failures.size() == 5) break;
    if (run["status"] == "failed" || run["status"] == "interrupted")
      failures.push_back({{"title", run["title"]}, {"status", run["status"]}});
  }
  return {
      {"runtimeRoot", platform::process::own_executable().parent_path().string()},
      {"runner", "Available"},
      {"provider", claude ? "Claude Code installed; sign-in and usage are verified when a task runs" : "Claude Code is missing"},
      {"harness", runner.hive && runner.hive->running() ? "Connected" : "Unavailable"},
      {"projectAvailable", available},
      {"recentFailures", failures},
  };
}

}  // namespace quorvel::work

#include "work/local_alpha.h"

#include "platform/crypto.h"
#include "platform/process.h"
#include "service/connected_project.h"
#include "service/hive_adapter.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"
#include "vault/project_vault.h"

namespace quorvel::work {

namespace fs = std::filesystem;

namespace {

std::string mission_path(const Json& mission) {
  return mission.contains("project") ? platform::text_member(mission["project"], "path") : "";
}

}  // namespace

Json library(service::Runner& runner) { return platform::read_json_file(runner.data / "library.json", Json::object()); }

void remember(service::Runner& runner, const Json& config) {
  Json document = library(runner);
  auto id = service::key(config.at("path").get<std::string>());
  Json entry = document.contains(id) ? document[id] : Json::object();
  for (const auto& [name, value] : config.items()) entry[name] = value;
  entry["id"] = id;
  document[id] = entry;
  shared::write_json(runner.data / "library.json", document);
}

Json missions(service::Runner& runner) { return platform::read_json_file(runner.data / "missions.json", Json::object()); }

void persist(service::Runner& runner, const Json& values) {
  Json previous = missions(runner);
  shared::write_json(runner.data / "missions.json", values);
  for (const auto& [id, mission] : values.items()) {
    if (previous.contains(id) && previous[id] == mission) continue;
    vault::archive_state(mission_path(mission), "plan", "missions.json:" + id, mission);
    runner.store.db([&](platform::sqlite::Connection& connection) {
      service::Store::event(connection, id, "mission.updated", "mission", "Mission queue settings or progress changed.");
    });
  }
}

void pause_all(service::Runner& runner) {
  Json values = missions(runner);
  for (auto& [id, mission] : values.items()) {
    mission["resumeAfterRevision"] = false;
    if (mission.value("mode", Json("")) == "running") mission["mode"] = "paused";
  }
  if (!values.empty()) persist(runner, values);
}

Json diagnostics(service::Runner& runner) {
  auto config = service::saved_configuration(runner);
  auto home = std::getenv("HOME");
  bool claude = platform::process::which("claude") ||
                (home && fs::exists(fs::path(home) / ".local" / "bin" / "claude.exe"));
  bool available = config && config->contains("path") && fs::is_directory((*config)["path"].get<std::string>());
  Json failures = Json::array();
  const Json snapshot = runner.store.snapshot();
  for (const auto& run : snapshot["runs"]) {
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

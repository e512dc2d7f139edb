#pragma once
// Builds a reviewed project task the way the task pipeline leaves it for the owner:
// a `project` run awaiting review with outcome "passed", its run folder with the
// snapshot and candidate copies and manifest.json, and a suspended review checkpoint.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/files.h"
#include "platform/json.h"
#include "platform/sqlite.h"
#include "platform/uuid.h"
#include "project/project_jobs.h"
#include "project/project_profiles.h"
#include "service/project_files.h"
#include "service/review_checkpoint.h"
#include "service/store.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path) { return platform::files::read_file(path); }

inline Json to_json(const std::map<std::string, std::string>& files) {
  Json object = Json::object();
  for (const auto& [name, hash] : files) object[name] = hash;
  return object;
}

// Seeds a task that turns `project` into its state plus `changes` (relative path to new
// content); returns the task id. The run store must already exist in `data`.
inline std::string seed_task(const fs::path& data, const fs::path& project,
                             const std::map<std::string, std::string>& changes) {
  auto rid = platform::uuid::v4();
  auto folder = data / "runs" / rid;
  auto baseline = service::inventory(project, false, true);
  for (const auto& [name, hash] : baseline) {
    write_text(folder / "snapshot" / name, read_text(project / name));
    write_text(folder / "candidate" / name, read_text(project / name));
  }
  for (const auto& [name, content] : changes) write_text(folder / "candidate" / name, content);
  auto candidate = service::inventory(folder / "candidate", false, true);
  Json changed = Json::array();
  for (const auto& [name, hash] : candidate)
    if (!baseline.contains(name) || baseline[name] != hash) changed.push_back(name);
  Json config = {{"path", fs::canonical(project).string()}, {"workflow", project::normalize()}};
  Json manifest = {{"project", config},         {"baseline", to_json(baseline)}, {"candidate", to_json(candidate)},
                   {"changedFiles", changed},   {"editableSvg", false},          {"workflowHash", project::fingerprint()}};
  write_text(folder / "manifest.json", platform::json_text(manifest, platform::Style::indented()));
  write_text(folder / "project.json", platform::json_text(config, platform::Style::indented()));
  platform::sqlite::Connection connection(data / "quorvel.sqlite3");
  auto now = service::now();
  connection.run(
      "INSERT INTO runs (id, command_id, title, status, created, updated, outcome, coding, testing, reviewed, kind, "
      "prompt) VALUES (?, ?, 'Seeded task', 'awaiting_review', ?, ?, 'passed', 'Needs human', 'Completed', 0, "
      "'project', '')",
      {rid, platform::uuid::v4(), now, now});
  service::checkpoint("node", data, rid, "start", "passed");
  return rid;
}

inline std::string run_status(const fs::path& data, const std::string& rid) {
  platform::sqlite::Connection connection(data / "quorvel.sqlite3");
  return connection.query_one("SELECT status FROM runs WHERE id = ?", {rid})->text("status");
}

}  // namespace quorvel::testing

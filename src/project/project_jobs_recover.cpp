// Start-up recovery of project writes cut short by a crash: a committed write is
// confirmed, an unfinished one is undone file by file, tested by content digest.
#include "platform/errors.h"
#include "project/project_jobs.h"
#include "service/runner.h"
#include "service/store.h"

namespace quorvel::project {

namespace {

struct Plan {
  std::string status;
  fs::path root;
  fs::path old;                     // the copy that puts the files back
  std::vector<std::string> names;   // the changed files the write had already reached
};

std::optional<std::string> state_of(const fs::path& target) {
  if (!fs::exists(target)) return std::nullopt;
  return service::digest(target);
}

// Reads the journal and manifest and decides what to put back, touching nothing.
Plan plan(service::Runner& runner, const std::string& rid) {
  auto folder = folder_for(runner, rid);
  Json journal = platform::read_json_file(folder / "project-write.json");
  Json manifest = platform::read_json_file(folder / "manifest.json");
  bool rollback = journal.at("rollback").get<bool>();
  if (journal.at("phase") == "committed") return {rollback ? "rolled_back" : "applied", {}, {}, {}};
  Plan undo{"interrupted", manifest.at("project").at("path").get<std::string>(),
            folder / (rollback ? "candidate" : "snapshot"), {}};
  const Json& written = manifest.at(rollback ? "baseline" : "candidate");
  for (const auto& entry : manifest.at("changedFiles")) {
    auto name = entry.get<std::string>();
    auto expected = written.contains(name) ? std::optional(written[name].get<std::string>()) : std::nullopt;
    if (state_of(safe_target(undo.root, name)) == expected) undo.names.push_back(name);
  }
  return undo;
}

// The owner's sentence for a run whose write cannot be settled automatically.
std::string unrecoverable(service::Runner& runner, const std::string& rid, const std::string& detail) {
  std::string files;
  try {
    const Json manifest = platform::read_json_file(folder_for(runner, rid) / "manifest.json");
    for (const auto& name : manifest.at("changedFiles"))
      files += (files.empty() ? "" : ", ") + name.get<std::string>();
  } catch (const std::exception&) {
  }
  return "The interrupted project write could not be recovered automatically (" + detail + "). Inspect " +
         (files.empty() ? std::string("the files this task changed") : files) +
         " in the project folder, and the task's project-write.json and manifest.json, before continuing.";
}

}  // namespace

void recover(service::Runner& runner, const Writer& writer) {
  auto ids = runner.store.db([](platform::sqlite::Connection& connection) {
    std::vector<std::string> found;
    for (const auto& row :
         connection.query("SELECT * FROM runs WHERE kind='project' AND status IN ('applying','rolling_back')"))
      found.push_back(row.text("id"));
    return found;
  });
  for (const auto& rid : ids) {
    Plan settled;
    try {
      settled = plan(runner, rid);
    } catch (const std::exception& failure) {
      // One unreadable run must not keep the service from starting; its folder is left as
      // it is and the owner is told what to inspect.
      runner.store.update(rid, "interrupted", "Needs human", "Idle", "project.recovered", "coding",
                          unrecoverable(runner, rid, failure.what()));
      continue;
    }
    for (const auto& name : settled.names) writer(settled.old / name, settled.root, name);
    runner.store.update(rid, settled.status, "Needs human", "Idle", "project.recovered", "coding",
                        "Recovered an interrupted project write. Review the saved task before continuing.");
  }
}

}  // namespace quorvel::project

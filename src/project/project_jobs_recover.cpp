// Start-up recovery of project writes cut short by a crash: a committed write is
// confirmed, an unfinished one is undone file by file, tested by content digest.
// A file that cannot be put back safely waits: its run keeps the writing status and
// the journal, so that every later start tries again, and the owner is told.
#include <cstdio>

#include "platform/errors.h"
#include "project/project_jobs.h"
#include "service/connected_project.h"
#include "service/project_files.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"

namespace quorvel::project {

namespace {

constexpr std::string_view damaged_records =
    "the task's project-write.json or manifest.json lacks a member recovery needs";

struct Run {
  std::string id;
  std::string status;  // applying or rolling_back
};

std::string reason(const std::exception& failure) { return platform::failure_text(failure, damaged_records); }

std::optional<std::string> state_of(const fs::path& target) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(target, error))) return std::nullopt;
  return service::digest(target);
}

std::vector<std::string> changed_files(const Json& manifest) {
  std::vector<std::string> names;
  for (const auto& name : manifest.at("changedFiles")) names.push_back(name.get<std::string>());
  return names;
}

// The run stays in its writing status (so the next start tries again) and says which files wait.
void wait(service::Runner& runner, const Run& run, const std::string& files) {
  const std::string summary = "The interrupted project write is not settled yet; these files wait: " + files +
                              ". The task keeps its writing status and every start tries again; until then no "
                              "other task can run. Make these files ordinary files again, or restore them by "
                              "hand, and restart Quorvel.";
  std::fprintf(stderr, "Quorvel could not finish recovering task %s: %s\n", run.id.c_str(), summary.c_str());
  runner.store.update(run.id, run.status, "Needs human", "Idle", "project.recovery_waiting", "coding", summary);
}

// A run whose journal or manifest cannot be read: nothing is put back, every changed file waits.
void wait_unread(service::Runner& runner, const Run& run, const std::exception& failure) {
  std::string files;
  try {
    for (const auto& name : changed_files(platform::read_json_file(service::folder_for(runner, run.id) / "manifest.json")))
      files += (files.empty() ? "" : ", ") + name;
  } catch (const std::exception&) {
  }
  wait(runner, run, (files.empty() ? std::string("the files this task changed") : files) + " (" + reason(failure) + ")");
}

// Puts back every changed file that the write had already reached; the names it cannot
// handle now, each with its reason.
std::string undo(const fs::path& folder, const Json& manifest, bool rollback, const Writer& writer) {
  const fs::path root = manifest.at("project").at("path").get<std::string>();
  const fs::path old = folder / (rollback ? "candidate" : "snapshot");
  const Json& written = manifest.at(rollback ? "baseline" : "candidate");
  std::string waiting;
  for (const auto& name : changed_files(manifest)) {
    try {
      const auto target = service::safe_target(root, name);
      shared::remove_interrupted_copies(target);
      const auto expected = written.contains(name) ? std::optional(written[name].get<std::string>()) : std::nullopt;
      if (state_of(target) == expected) writer(old / name, root, name);
    } catch (const std::exception& failure) {
      waiting += (waiting.empty() ? "" : ", ") + name + " (" + reason(failure) + ")";
    }
  }
  return waiting;
}

void settle(service::Runner& runner, const Run& run, const Writer& writer) {
  const auto folder = service::folder_for(runner, run.id);
  std::string status, waiting;
  try {
    const Json journal = platform::read_json_file(folder / "project-write.json");
    const Json manifest = platform::read_json_file(folder / "manifest.json");
    const bool rollback = journal.at("rollback").get<bool>();
    if (journal.at("phase") == "committed") {
      status = rollback ? "rolled_back" : "applied";
    } else {
      status = "interrupted";
      waiting = undo(folder, manifest, rollback, writer);
    }
  } catch (const std::exception& failure) {
    return wait_unread(runner, run, failure);
  }
  if (!waiting.empty()) return wait(runner, run, waiting);
  runner.store.update(run.id, status, "Needs human", "Idle", "project.recovered", "coding",
                      "Recovered an interrupted project write. Review the saved task before continuing.");
}

}  // namespace

void recover(service::Runner& runner, const Writer& writer) {
  end_left_checks(runner);
  auto runs = runner.store.db([](platform::sqlite::Connection& connection) {
    std::vector<Run> found;
    for (const auto& row :
         connection.query("SELECT * FROM runs WHERE kind='project' AND status IN ('applying','rolling_back')"))
      found.push_back({row.text("id"), row.text("status")});
    return found;
  });
  // One run that cannot be settled must neither keep the service from starting nor the others from settling.
  for (const auto& run : runs) settle(runner, run, writer);
}

}  // namespace quorvel::project

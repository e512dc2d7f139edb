// Stages and cooperative cancellation of a job. The owner's cancellation only writes a
// marker into the job folder; the worker stops at its next check.
#include <mutex>

#include "platform/errors.h"
#include "project/project_jobs.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "service/store.h"
#include "shared/coding_tasks.h"

namespace quorvel::project {

void cancelled(service::Runner& runner, const std::string& rid) {
  std::error_code error;
  // Whatever stands under the name counts, an empty or unreadable file or a folder alike.
  if (fs::exists(fs::symlink_status(service::folder_for(runner, rid) / "cancel.json", error))) throw Cancelled();
}

void stage(service::Runner& runner, const std::string& rid, const std::string& name, const std::string& summary,
           bool testing) {
  cancelled(runner, rid);
  shared::write_json(service::folder_for(runner, rid) / "progress.json",
                     {{"stage", name}, {"summary", summary}, {"updated", service::now()}});
  if (testing)
    runner.store.update(rid, "testing", "Waiting", "Testing", "project." + name, "testing", summary);
  else
    runner.store.update(rid, "preparing", "Working", "Idle", "project." + name, "coding", summary);
}

Json cancel(service::Runner& runner, const std::string& rid) {
  std::scoped_lock hold(runner.mutation_lock);
  const Json task = shared::record(runner, rid);
  if (task.value("kind", Json()) != "project") throw UserError("Cancellation is available for connected-project tasks.");
  const Json status = task.value("status", Json());
  if (status == "cancelled") return {{"cancelled", true}};
  if (status != "queued" && status != "preparing" && status != "testing")
    throw UserError("This task is no longer running.");
  shared::write_json(service::folder_for(runner, rid) / "cancel.json", {{"requested", true}});
  return {{"cancellationRequested", true}};
}

}  // namespace quorvel::project

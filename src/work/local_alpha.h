#pragma once
// The local project library (library.json) and the human-gated task queue (missions.json).
#include <filesystem>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::work {

// The parsed library.json (key to entry); empty when the file does not exist.
Json library(service::Runner& runner);

// Pauses every queue mission (start-up).
void pause_all(service::Runner& runner);

// Records the project of `config` in the local project library under its library key.
void remember(service::Runner& runner, const Json& config);

// The parsed missions.json (mission id to mission); empty when the file does not exist.
Json missions(service::Runner& runner);

// Writes the whole queue document, then archives each mission that differs from the
// stored one in its project's vault and records one "mission.updated" event for it.
void persist(service::Runner& runner, const Json& values);

// The queue's missions for the owner's view, each with its derived item states.
Json view(service::Runner& runner);

// The installation health block of the project view (reads only).
Json diagnostics(service::Runner& runner);

// Refuses (UserError) to apply a mission attempt that is not the latest unskipped one or
// whose predecessors are unfinished; does nothing for a task outside the queue.
void guard_apply(service::Runner& runner, const std::string& rid, const Json& meta);

// Records a revision of a mission task as that task's newest attempt and pauses the
// mission; does nothing when the body's `missionId` is not set. Refuses (UserError)
// a parent that is not the latest attempt and revised criteria for a changed plan.
void attach_revision(service::Runner& runner, const Json& body, const Json& config);

// Tells the queue that a task was applied or rolled back.
void after_change(service::Runner& runner, const std::string& rid, bool rollback = false);

}  // namespace quorvel::work

#pragma once
// Owner decisions kept beside the execution evidence, never rewriting it: the missions
// an owner accepted through a completed goal, and the reviewed proposals that an applied
// revision replaced (worked out afresh from the tasks' statuses and lineage whenever it
// is needed; never stored).
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::work {

// Given task maps (`id`, `status`, optional `project` with `path` and `parentId`), the
// id of each retired task mapped to the id of the applied revision that retired it: an
// "awaiting_review" or "failed" ancestor of an "applied" or "rolled_back" task of the
// same project folder. The first retiring task in list order wins.
Json retired(const Json& tasks);

// Refuses (UserError "This proposal was replaced by an applied revision. Open the
// current revision or create a new task.") the task `rid` that an applied revision has
// replaced; reads every project run and its run folder's project.json. A project.json
// that cannot be read or parsed leaves its run out of every lineage, with one line on
// standard error. Callers hold the runner's mutation_lock.
void guard_retired(service::Runner& runner, const std::string& rid);

// Creates `goal_acceptances` when absent and records the acceptances of every
// "complete" goal (see `accept`), so that missing ones are made up at each start-up.
// Runs in the caller's transaction on agent-sessions.sqlite3, after the goal tables
// exist; without them no goal is complete.
void setup_acceptances(platform::sqlite::Connection& db);

// Records that the "complete" goal `gid` accepted its linked missions of its own
// project and every recorded revision mission of those (of the same project), with the
// goal's `updated` time; a revision takes the time of the mission it revises. Pairs
// already recorded keep their time. Does nothing for a goal that is not complete. Runs
// in the caller's transaction; a database error passes to the caller.
void accept(platform::sqlite::Connection& db, const std::string& gid);

// The missions of `project` that the owner accepted through a complete goal of that
// project: mission id to {`goalId`, `acceptedAt`}. Reads on the caller's transaction;
// empty while the goal or mission tables do not exist.
Json accepted(platform::sqlite::Connection& db, const std::string& project);

}  // namespace quorvel::work

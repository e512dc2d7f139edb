#pragma once
// Follow-up drafts of the unfinished steps of a stopped mission.
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::work {
class MissionEngine;
}

namespace quorvel::work::mission_forks {

// Refuses to run a follow-up draft (`row`) whose chosen effects reviews changed since
// it was prepared; does nothing for any other mission. Reads only.
void validate_execution(MissionEngine& engine, const std::string& project, const Json& row);

// Whether the earlier delivery of the `mission_commands` row `command` needs an owner
// effects review before a new attempt: a troubled owner-answer continuation, a command
// needing attention, an uncertain or unfinished delivery, or any managed operation of
// its session. Reads only, on the caller's open use `db`.
bool requires_review(platform::sqlite::Connection& db, const Json& command);

// Prepares a follow-up draft of chosen unfinished steps of mission `id` (`body`).
Json create(MissionEngine& engine, const std::string& project, const Json& body);

}  // namespace quorvel::work::mission_forks

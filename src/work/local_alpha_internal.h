#pragma once
// What the queue's own files share: run lookup by command id and the mission records.
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::work {

// Whether an item status counts as done: "applied" or "skipped".
bool done(const std::string& status);

// `id` and `status` of the run that command id `command` created; none when no run has it.
std::optional<Json> run_of(service::Runner& runner, const std::string& command);

// The `commandId` of the item's latest attempt; "" without attempts.
std::string latest_command(const Json& item);

// Raises the mission's `version` by 1.
void raise_version(Json& mission);

// The mission `mid` of the document `values`; NotFound when it holds none.
Json& mission_of(Json& values, const std::string& mid);

// The first item of `mission` whose `id` equals `item_id`; null when none does.
Json* item_of(Json& mission, const Json& item_id);

// As item_of, but NotFound "Mission task not found." when no item has that id.
Json& item_in(Json& mission, const Json& item_id);

// The canonical text of a UUID given in a request; UserError for anything else.
std::string uuid_text(const Json& value);

// The project.json of task `rid`'s run folder; empty when the file does not exist.
Json job_configuration(service::Runner& runner, const std::string& rid);

}  // namespace quorvel::work

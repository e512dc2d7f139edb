#pragma once
// Small deterministic read models of delivered work.
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::workers {

// The preview address path ("/" run id "/" entry, percent-encoded) of the HTML page a
// preview opens with, chosen among `files` (relative paths); none when no page qualifies.
std::optional<std::string> preview_path(const std::vector<std::string>& files, const std::string& run_id);

// The small activity record of one agent request of a task (its command-progress map),
// or null when the service has no session manager yet or the map names no session.
Json operation_activity(service::Runner& runner, const Json& command);

}  // namespace quorvel::workers

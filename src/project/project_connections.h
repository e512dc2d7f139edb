#pragma once
// The project's MCP connection list.
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::project::project_connections {

// Connection id to saved configuration of every enabled MCP connection of the project.
Json enabled(service::Runner& runner, const std::string& project);

}  // namespace quorvel::project::project_connections

#pragma once
// The project's list of direct MCP connections: servers that the agent tools start
// (a command over stdio) or reach (an HTTP server) themselves. One private JSON file a
// project, `connections/<SHA-256 hex of the project key>.json` in the data folder:
// {version, connections: [{id, name, enabled, config}]}, at most 12 entries. The
// `env` and `headers` values of a configuration are credentials: they stay in that
// file, never reach the vault, and no view returns them.
#include <filesystem>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::project::project_connections {

namespace fs = std::filesystem;

// The project's list document; the file need not exist.
fs::path path(service::Runner& runner, const std::string& project);

// The stored document as parsed, unchecked; a new {version 0, connections []} when
// there is none. Throws for a file that is not JSON.
Json read(service::Runner& runner, const std::string& project);

// Connection id to saved configuration of every enabled MCP connection of the project.
Json enabled(service::Runner& runner, const std::string& project);

// The owner's view: the document with `connectionChecks` true and each entry's `config`
// replaced by a summary, followed by `check` (its saved receipt while the configuration
// is unchanged, else null), `credentialFields` (names only), `configIsSummary` and `health`.
Json state(service::Runner& runner, const std::string& project);

// POST /api/connections for the connected project: "save" (add or replace an entry),
// "toggle" (enable or disable one) and "check" (a connection check). Returns the view.
// Refuses a stale `version`, a bad id, a configuration outside the two forms, a
// thirteenth entry and any other action, each with its own sentence; nothing changes then.
Json action(service::Runner& runner, const std::string& project, const Json& body);

}  // namespace quorvel::project::project_connections

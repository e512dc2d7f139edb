#pragma once
// Owner-run checks of a project's saved MCP connections, and the credential-free
// receipts they leave: one JSON file per project in `connection-health` of the data
// folder, named by the SHA-256 hex of the project path, mapping each checked
// connection id to its latest receipt.
#include <filesystem>
#include <functional>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::workers::connection_health {

namespace fs = std::filesystem;

// The SHA-256 hex of the canonical JSON text (keys sorted at every depth, ", " and
// ": ", \u escapes) of a connection record's `config`. Throws for a record without one.
std::string fingerprint(const Json& connection);

// The project's receipt file; nothing is created.
fs::path location(service::Runner& runner, const std::string& project);

// The project's receipt map, empty when none was saved. Throws for a file that is not JSON.
Json read(service::Runner& runner, const std::string& project);

// What a check needs of the project's connection list, which stands on a later floor.
struct ConnectionList {
  std::function<Json()> read;   // the list document as stored: {version, connections}
  std::function<Json()> state;  // the owner's view of the list, receipts attached
};

// Checks connection `id` of `body` at list `version`: discovery of its server (25 s,
// never a tool call), scrubbed of the configuration's secrets, saved as its receipt
// ("connected", or "unavailable" with the failure's sentence) and journaled. Returns
// the list's view. Refuses a stale or missing version, an unknown id, a check while
// another runs anywhere in the service, and a configuration changed during discovery
// (the earlier receipt kept).
Json check(service::Runner& runner, const std::string& project, const Json& body, const ConnectionList& list);

// A copy of `value` in which every secret of connection configuration `config` (env
// and header values, the credential after a Bearer or Basic scheme, positional
// arguments, values after "=" in arguments, query values and the fragment of `url`)
// is replaced by "[redacted]" in every text, object keys included; longest secret first.
Json scrub(const Json& value, const Json& config);

}  // namespace quorvel::workers::connection_health

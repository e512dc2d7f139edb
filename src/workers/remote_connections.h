#pragma once
// The project's registry of managed remote MCP connections: one JSON file per project
// in `remote-connections` of the data folder, named by the SHA-256 hex of the project
// path, {version, connections}. The registry belongs to the service alone: routes and
// agents see only public views, in which `signedIn` stands for the sealed `credential`.
//
// Every read-modify-save holds the service context's `mutation_lock`; readers need no
// lock, since the file is only ever replaced whole.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::workers::remote_connections {

namespace fs = std::filesystem;

inline constexpr const char* UNAVAILABLE = "This project connection is unavailable.";
inline constexpr const char* STALE = "Connections changed. Refresh first.";

// The registry file of `project`; nothing is created.
fs::path location(service::Runner& runner, const std::string& project);

// The registry as stored, or a fresh {version 0, connections []} when there is none.
// A file that cannot be read or is not JSON throws and is left as it is.
Json read(service::Runner& runner, const std::string& project);

// Replaces the registry file whole (owner-only folder and file, synced before the rename).
void save(service::Runner& runner, const std::string& project, const Json& registry);

// The normalised endpoint: lower-case scheme, "://", the network location as written
// and the path ("/" when empty). UserError "Provide an HTTPS endpoint without
// whitespace." for anything but text of at most 2,000 characters from U+0021 up;
// "Use HTTPS, or loopback HTTP, without credentials, query or fragment." for no host,
// a user or password, a query or fragment, or a scheme other than https (http only to
// localhost or 127.0.0.1).
std::string endpoint(const Json& value);

// A registry read afresh with one of its connections: the record is
// `registry["connections"][index]`, changed in place by the caller before `save`.
struct Selection {
  Json registry;
  std::size_t index = 0;
  Json& record() { return registry["connections"][index]; }
};

// The connection `id` (a value that is not text matches none); UserError UNAVAILABLE.
Selection selected(service::Runner& runner, const std::string& project, const Json& id);

// The record's id, name, url, agentIds, enabled, revision, authType, health, check and
// oauthConfig that it has, in its order, then `signedIn`; never its credential.
Json public_view(const Json& record);

// {version, managedRemoteMcp true, connections: the public views} of `registry`.
Json state_of(const Json& registry);

// state_of the project's registry as stored.
Json state(service::Runner& runner, const std::string& project);

// The owner's one entry point: "signin" and "finish-signin" (with the request's
// Origin), "operations" and "cancel" (the remote operations), "check", and the
// changes "save", "toggle" and "disconnect", each at the registry's current version.
// A change answers the fresh state; once its registry is saved it stands, and a later
// failure of invalidation, journal or state goes to standard error only.
Json action(service::Runner& runner, const std::string& project, const Json& body,
            const std::optional<std::string>& origin = std::nullopt);

// The owner's discovery check of connection `id` at registry `version`: the catalogue
// with schemas, scrubbed of the request's secrets, stored as the connection's `check`
// with health "Connected" or "Needs attention"; never a tool call. Neither the
// version nor the revision changes. Answers the state.
Json check(service::Runner& runner, const std::string& project, const Json& body);

// The transport of a connection just read from the registry: {type "http", url,
// headers} with "Authorization: Bearer <token>" for a bearer or signed-in OAuth
// connection (an OAuth token about to expire is refreshed and saved). Call with
// `mutation_lock` held.
Json auth_config(service::Runner& runner, const std::string& project, const Json& record);

}  // namespace quorvel::workers::remote_connections

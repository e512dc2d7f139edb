#pragma once
// The per-project registry of outside REST services and the checks that every
// address and header of an outside request passes through.
//
// The registry is one private JSON file per project in the data folder's
// `service-integrations` folder, named by the SHA-256 hex of the project path
// text: {"version", "services": [records]}. A record's sealed `credential` never
// leaves the service; `public_view` is the only form that routes and agents see.
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::shared {

namespace fs = std::filesystem;

// Transport header names (lower case) that no owner and no agent may set.
inline const std::set<std::string, std::less<>> FORBIDDEN = {
    "host", "connection", "content-length", "transfer-encoding", "te", "trailer",
    "upgrade", "cookie", "set-cookie", "proxy-authorization", "proxy-authenticate", "accept-encoding"};

// ASCII lower case, shared by the integration components.
std::string lower_ascii(std::string text);

// A service-relative path: returned unchanged (still percent-encoded) when it is
// visible ASCII without backslashes, at most 4,000 characters, and stays free of
// "%", backslashes, dot segments and control characters after up to four decodings.
std::string clean_path(const Json& value);

// A service's base URL: https, or http for 127.0.0.1, localhost and ::1 only; no
// credentials, query or fragment; at most 2,000 characters. Returned with every
// trailing "/" removed and otherwise as written.
std::string base_url(const Json& value);

// The URL of one request: `base` (a result of base_url) joined with a clean path
// that names no scheme, host or fragment. Escapes go out exactly as written.
std::string resolve(const std::string& base, const Json& path);

// A header name of 1 to 64 letters, digits or hyphens starting with a letter and
// not in FORBIDDEN; returned unchanged.
std::string header_name(const Json& value);

// The registry file of `project` (nothing is created).
fs::path file(service::Runner& runner, const std::string& project);

// The registry document as stored, or {"version": 0, "services": []} when the file
// does not exist. Throws UserError for a file that is not a registry document.
Json read(service::Runner& runner, const std::string& project);

// Every key of a service record but `credential`, then `hasSecret`.
Json public_view(const Json& item);

// The owner's state view: version, public services, templates and the fixed notes.
Json state(service::Runner& runner, const std::string& project);

// The ids of the agents of a project's team, asked by each save.
using TeamAgents = std::function<std::set<std::string>(const std::string& project)>;

// The owner's operations "save", "test" and "remove" on one service, under the
// service-wide mutation lock. A save or a remove raises `version` and returns the
// state view; a test sends one probe (15 s) and returns its check record. A save's
// `agentIds` must be agents of `team`.
Json action(service::Runner& runner, const std::string& project, const Json& body, const TeamAgents& team);

// The GET route: the state view of the connected project, or the empty body when
// no project is connected.
Json view(service::Runner& runner);

}  // namespace quorvel::shared

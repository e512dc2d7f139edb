#pragma once
// The relay of a protected worker's browser to the owner-approved HTTPS origins: one
// page request, sent only to a checked public address of an approved host (the address
// that was checked is the one connected to), with a bounded upload, a short list of
// request headers and a bounded answer. Redirects are returned, never followed.
#include <string>
#include <sys/socket.h>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/json.h"

namespace quorvel::workers::browser_network {

// The canonical origin of an HTTPS URL ("https://" and the lower-case host) and the
// URL's parts. Refuses (UserError) "Only approved HTTPS destinations are supported."
// for another scheme, no host, a user or password, a port other than 443 or a URL
// longer than 4,000 characters.
std::pair<std::string, platform::http::Url> origin(const std::string& url);

// Whether an address may be reached from the relay: false for every block that the
// special-purpose address registries mark as not globally reachable (private, loopback,
// link-local, shared, documentation, benchmarking, reserved, multicast and the like).
bool globally_reachable(const sockaddr* address);

// Performs one page request of the worker's browser (the whole mailbox request:
// `method`, `path` the absolute HTTPS URL, `headers`, `body` in base64) when its origin
// is among `origins`; the answer's `status`, lower-case `headers` (Set-Cookie values
// joined by line feeds) and `body` (base64, at most 4 MiB). Refuses (UserError) every
// destination it may not reach and every request or answer past its bounds; transport
// failures pass on.
Json fetch(const Json& request, const std::vector<std::string>& origins);

}  // namespace quorvel::workers::browser_network

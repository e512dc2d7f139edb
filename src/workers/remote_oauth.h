#pragma once
// OAuth 2.0 for remote MCP connections, as a public client with the issuer, client id
// and scope the owner saved: authorization server discovery, sign-in with PKCE S256,
// token validation and refresh, and the sealing of everything kept on disk under a
// context of the project and connection.
//
// Every request to an authorization service goes through `fetch` (no proxy, no
// redirect followed, 15 s, replies of at most 64 KiB). Callers hold the service
// context's `mutation_lock` around these operations.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::workers::remote_oauth {

namespace fs = std::filesystem;

inline constexpr const char* INVALID_REPLY =
    "The authorization service did not return a valid response. Reconnect if access expired.";

// fetch's failure when nothing of the request reached the service (name resolution,
// a refused connection, the TLS handshake); the message is INVALID_REPLY.
struct NotSent : UserError {
  NotSent() : UserError(INVALID_REPLY) {}
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// GET `url`, or with `fields` a POST of them form-encoded, asking for JSON; the reply's
// JSON object. The endpoint check's message for a refused URL (nothing sent);
// INVALID_REPLY (NotSent when nothing was sent) for every failure of the request or its
// reply: no 2xx, over 65,536 bytes, not application/json, not a JSON object.
Json fetch(const std::string& url, const std::optional<Fields>& fields = std::nullopt);

// Scheme, "://" and the authority exactly as written.
std::string origin(const std::string& url);

// The resource metadata URL that the endpoint's 401 challenge names (normalised), or
// none. UserError "Resource metadata must remain on the configured server origin in
// this release." for one on another origin, and the endpoint check's messages.
std::optional<std::string> challenged_metadata(const std::string& url);

// The authorization server metadata confirmed for connection record `c`: the resource
// metadata must name its url and issuer, the server's must name the issuer, offer S256,
// and keep both endpoints on the issuer's origin. Issuers compare without trailing "/".
Json metadata(const Json& c);

// The pending sign-in file of the project's connection `cid`; nothing is created.
fs::path pending_path(service::Runner& runner, const std::string& project, const std::string& cid);

// "signin": checks the callback origin and browser nonce, discovers the authorization
// server and seals a pending sign-in for 600 s; {authorizationUrl, redirectUri, expiresIn}.
Json begin(service::Runner& runner, const std::string& project, const Json& body,
           const std::optional<std::string>& callback_origin);

// "finish-signin": matches the browser's return to the pending sign-in, consumes it,
// exchanges the code and saves the sealed token set; answers the registry's state.
Json finish(service::Runner& runner, const std::string& project, const Json& body,
            const std::optional<std::string>& callback_origin);

// {access_token, refresh_token (text or null), expires} of a token reply; a reply
// without refresh_token keeps `prior`'s. UserError for an invalid access token,
// lifetime or refresh token.
Json validated_tokens(const Json& result, const Json& prior = nullptr);

// The current access token of OAuth connection record `c`, refreshed and saved when it
// expires within 15 s. A failed refresh drops the credential (health "Sign-in expired;
// reconnect", revision and version +1) unless the refresh request was never sent.
std::string access_token(service::Runner& runner, const std::string& project, const Json& c);

// "quorvel-mcp-oauth-v1:", the SHA-256 hex of the project path, ":" and `cid`.
std::string context(const std::string& project, const std::string& cid);

// `value` as tight ASCII JSON, sealed under the context of `project` and `cid`.
std::string pack(service::Runner& runner, const std::string& project, const std::string& cid, const Json& value);

// The JSON value sealed in `value` under the context of `project` and `cid`.
Json unpack(service::Runner& runner, const std::string& project, const std::string& cid, const std::string& value);

}  // namespace quorvel::workers::remote_oauth

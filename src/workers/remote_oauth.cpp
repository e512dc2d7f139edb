/*
 * Signs remote connections in to their authorization servers and keeps their tokens usable. begin
 * confirms the server's metadata, seals a pending record to disk and returns the authorization
 * URL; finish opens that record, matches the browser's return against it, deletes it and trades
 * the code for tokens. The tokens are sealed into the connection's registry record, where
 * access_token later opens them and refreshes them when they are about to expire. The record's
 * revision ties the steps together: a pending sign-in or a caller's copy that carries another
 * revision is refused. begin and finish take the mutation lock themselves, while access_token
 * reads and saves the registry without taking it.
 */
#include "workers/remote_oauth.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <mutex>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/text.h"
#include "service/runner.h"
#include "shared/service_secrets.h"
#include "vault/project_vault.h"
#include "workers/remote_connections.h"

namespace quorvel::workers::remote_oauth {

namespace http = platform::http;
namespace connections = remote_connections;

namespace {

using namespace std::chrono_literals;

constexpr std::size_t REPLY_LIMIT = 65'536;
// Sets both the expiry sealed into the pending record and the expiresIn told to the browser, so
// the two cannot drift apart.
constexpr double PENDING_SECONDS = 600;
// Appended to the callback origin to form the redirect address. The token request must repeat the
// address of the authorization request exactly, so finish reads it from the pending record and
// does not build it anew.
constexpr const char* SIGNIN_PAGE = "/harnlow-r01/mcp-signin.html";
constexpr const char* CONTEXT_CHANGED = "Sign-in context changed. Start again.";
constexpr const char* REFRESH_FAILED = "Sign-in expired or refresh could not be confirmed. Reconnect before retrying.";

// application/x-www-form-urlencoded: UTF-8, space as "+", all but letters, digits and "_.-~" escaped.
std::string form(const Fields& fields) {
  std::string text;
  for (const auto& [name, value] : fields) {
    if (!text.empty()) text += '&';
    // The encoder leaves spaces alone and they become "+" afterwards. A "+" in the input has been
    // escaped by then, so the two stay distinct: "a b+c" becomes "a+b%2Bc".
    text += platform::text::replace_all(http::percent_encode(name, "_.-~ "), " ", "+") + '=' +
            platform::text::replace_all(http::percent_encode(value, "_.-~ "), " ", "+");
  }
  return text;
}

std::string media_type(const http::Headers& headers) {
  // A reply without the header counts as text/plain, which fetch then refuses.
  std::string type = headers.get("Content-Type").value_or("text/plain");
  // Parameters are cut off: "Application/JSON; charset=utf-8" ends up as "application/json".
  // Without a ";" the find gives npos and the whole text is kept.
  type = std::string(platform::text::trim(type.substr(0, type.find(';'))));
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

// Issuers compare with their trailing "/" removed: a server may write its issuer with it.
bool same_issuer(const Json& advertised, const std::string& saved) {
  return advertised.is_string() && without_trailing_slashes(advertised.get<std::string>()) == without_trailing_slashes(saved);
}

// A missing field, a value that is no array and an empty array all give false, so the checks in
// metadata refuse a document that leaves the list out.
bool lists(const Json& values, const std::function<bool(const Json&)>& wanted) {
  return values.is_array() && std::any_of(values.begin(), values.end(), wanted);
}

// Keeps the order of first appearance. For an issuer without a path, two of the candidates in
// metadata are the same address, and it is then requested only once.
std::vector<std::string> distinct(std::initializer_list<std::string> candidates) {
  std::vector<std::string> kept;
  for (const auto& candidate : candidates)
    if (std::find(kept.begin(), kept.end(), candidate) == kept.end()) kept.push_back(candidate);
  return kept;
}

// The first candidate that yields a JSON object; the failures of the others only move on.
std::optional<Json> first_document(const std::vector<std::string>& candidates) {
  // The first JSON object wins even if its content is wrong or it is empty. The caller judges the
  // content and does not come back for the next candidate.
  for (const auto& candidate : candidates) {
    try {
      return fetch(candidate);
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// The `resource_metadata="..."` value of a challenge: the first occurrence of the name at
// the start or after a comma or white space, then "=" and a quoted value without quote or line break.
std::optional<std::string> challenge_value(const std::string& header) {
  const std::string name = "resource_metadata=\"";
  for (std::size_t at = header.find(name); at != std::string::npos; at = header.find(name, at + 1)) {
    // Skips a match that is only the tail of a longer name: in `Bearer xresource_metadata="a",
    // resource_metadata="b"` the first hit follows an "x", so the result is b.
    if (at > 0 && header[at - 1] != ',' && !std::isspace(static_cast<unsigned char>(header[at - 1]))) continue;
    const std::size_t start = at + name.size();
    const std::size_t end = header.find_first_of("\"\r\n", start);
    // An empty value, or one cut off by a line break or the end of the header, is passed over and
    // the search goes on.
    if (end != std::string::npos && header[end] == '"' && end > start) return header.substr(start, end - start);
  }
  return std::nullopt;
}

// Counts code points, not bytes, with both bounds included. Anything but a string is refused,
// which lets callers treat the value as text afterwards.
bool within(const Json& value, std::size_t low, std::size_t high) {
  if (!value.is_string()) return false;
  const std::size_t length = platform::text::code_points(value.get<std::string>());
  return length >= low && length <= high;
}

// Text whose every character is from U+0021 up.
bool unbroken(const Json& value) {
  // get_ref throws for a value that is no string, so callers must have run within first. The cast
  // to unsigned keeps the bytes of multi-byte characters above the limit; as signed chars they
  // would be negative and refused.
  const auto& text = value.get_ref<const std::string&>();
  return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 33; });
}

// The pending record holds only hashes of the state and the nonce, so the returned values are
// hashed before comparing. A missing value on either side is a mismatch.
bool matches_hash(const Json& value, const Json& hash) {
  return value.is_string() && hash.is_string() &&
         platform::crypto::constant_time_equal(platform::crypto::sha256_hex(value.get<std::string>()),
                                               hash.get<std::string>());
}

std::string random_text(std::size_t bytes) { return platform::crypto::base64url(platform::crypto::random_bytes(bytes)); }

// Drops the connection's sign-in after a failed refresh and saves the registry.
[[noreturn]] void expire(service::Runner& runner, const std::string& project, connections::Selection& selection) {
  Json& record = selection.record();
  record.erase("credential");
  record["health"] = "Sign-in expired; reconnect";
  // The new revision makes pending sign-ins and tool requests that name the old one stale. The
  // save comes before the throw, so the dropped credential stays dropped although the caller sees
  // an error.
  record["revision"] = platform::next_version(record["revision"], "The remote connection registry is damaged.");
  selection.registry["version"] =
      platform::next_version(selection.registry["version"], "The remote connection registry is damaged.");
  connections::save(runner, project, selection.registry);
  throw UserError(REFRESH_FAILED);
}

}  // namespace

// ---- requests ----

Json fetch(const std::string& url, const std::optional<Fields>& fields) {
  // Stands outside the try so that a refused address keeps its own message and nothing is sent.
  connections::endpoint(url);
  http::ClientRequest request;
  request.method = fields ? "POST" : "GET";
  request.url = url;
  request.headers.add("Accept", "application/json");
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  // Asks for an uncompressed reply, because the body is parsed exactly as received.
  request.headers.add("Accept-Encoding", "identity");
  if (fields) request.body = form(*fields);
  request.timeout = 15s;
  request.max_bytes = REPLY_LIMIT;
  // The body of any other status is not wanted, since the status check below refuses such a reply
  // anyway.
  request.want_body = [](int status, const http::Headers&) { return status >= 200 && status < 300; };
  http::ClientResponse response;
  try {
    response = http::fetch(request);
  } catch (const http::FetchFailure& failure) {
    // access_token depends on this distinction: after NotSent the stored sign-in is kept, after
    // any other failure it is dropped.
    if (failure.unsent) throw NotSent();
    throw UserError(INVALID_REPLY);
  } catch (const std::exception&) {
    throw UserError(INVALID_REPLY);
  }
  if (response.status < 200 || response.status >= 300 || media_type(response.headers) != "application/json")
    throw UserError(INVALID_REPLY);
  // A parse error and a valid document that is no object, such as an array, both fall through to
  // the same final throw.
  try {
    Json document = platform::parse_json(response.body);
    if (document.is_object()) return document;
  } catch (const std::exception&) {
  }
  throw UserError(INVALID_REPLY);
}

// User information is part of the result, so an address that carries it never equals the same host
// without it. Callers compare origins as plain text.
std::string origin(const std::string& url) {
  const auto parts = http::split_url(url);
  std::string user;
  if (parts.has_user) user = parts.user + (parts.has_password ? ":" + parts.password : "") + "@";
  return parts.scheme + "://" + user + parts.netloc;
}

std::optional<std::string> challenged_metadata(const std::string& url) {
  http::ClientRequest request;
  request.url = url;
  request.headers.add("Accept", "application/json");
  // A slow endpoint costs at most these three seconds: a timeout counts as no challenge, and
  // metadata goes on with the well-known addresses.
  request.timeout = 3s;
  request.want_body = [](int, const http::Headers&) { return false; };  // only the head matters
  http::ClientResponse response;
  try {
    response = http::fetch(request);
  } catch (const http::FetchFailure& failure) {
    // Only an unsent request or a timeout is passed over. Any other failure means the endpoint was
    // reached but broke the exchange, and that stops the sign-in.
    if (failure.unsent || failure.kind == http::FetchFailure::Kind::timeout) return std::nullopt;
    throw UserError("The MCP endpoint did not answer its sign-in probe validly.");
  }
  if (response.status != 401) return std::nullopt;
  const auto value = challenge_value(response.headers.value("WWW-Authenticate"));
  if (!value) return std::nullopt;
  // The challenge's address goes through the endpoint check first, so the origins are compared in
  // normalised form and a relative address is not resolved against the endpoint.
  std::string target = connections::endpoint(*value);
  if (origin(target) != origin(url))
    throw UserError("Resource metadata must remain on the configured server origin in this release.");
  return target;
}

Json metadata(const Json& c) {
  const std::string url = platform::text_member(c, "url");
  const std::string issuer = platform::text_member(platform::member(c, "oauthConfig"), "issuer");
  const std::string base = origin(url);
  const auto challenged = challenged_metadata(url);
  // A challenged address is the only candidate when there is one. Otherwise the path of the
  // resource is tried first and the bare form second: for the path "/mcp" that is
  // "/.well-known/oauth-protected-resource/mcp", then the same without "/mcp".
  const auto resource =
      first_document(challenged ? std::vector<std::string>{*challenged}
                                : distinct({base + "/.well-known/oauth-protected-resource" + http::split_url(url).path,
                                            base + "/.well-known/oauth-protected-resource"}));
  // The resource must equal the saved url character for character; only the issuers are compared
  // without their trailing slashes.
  if (!resource || resource->empty() || platform::member(*resource, "resource") != Json(url) ||
      !lists(platform::member(*resource, "authorization_servers"), [&](const Json& s) { return same_issuer(s, issuer); }))
    throw UserError("The saved issuer is not advertised for this exact MCP resource.");
  const std::string home = origin(issuer), path = http::split_url(issuer).path;
  // The first two forms put the issuer's path after the well-known part, the last one puts it
  // before. An issuer path "/t1" gives "/.well-known/oauth-authorization-server/t1",
  // "/.well-known/openid-configuration/t1" and "/t1/.well-known/openid-configuration".
  const auto document = first_document(distinct({home + "/.well-known/oauth-authorization-server" + path,
                                                 home + "/.well-known/openid-configuration" + path,
                                                 issuer + "/.well-known/openid-configuration"}));
  if (!document || document->empty() || !same_issuer(platform::member(*document, "issuer"), issuer) ||
      !lists(platform::member(*document, "code_challenge_methods_supported"), [](const Json& m) { return m == "S256"; }))
    throw UserError("The authorization server must match the saved issuer and support PKCE S256.");
  // The code, the verifier and the refresh token are later posted to the token endpoint, so a
  // document may not point them to a host other than the issuer's.
  for (const char* key : {"authorization_endpoint", "token_endpoint"})
    if (origin(connections::endpoint(platform::member(*document, key))) != home)
      throw UserError("This release requires authorization endpoints on the saved issuer origin.");
  return *document;
}

// ---- sign-in ----

fs::path pending_path(service::Runner& runner, const std::string& project, const std::string& cid) {
  // The zero byte separates the two parts, so project "ab" with "c" and project "a" with "bc" get
  // different names. A connection has one pending file, and a new begin writes to the same path as
  // the one before.
  return runner.data / "remote-oauth-pending" /
         (platform::crypto::sha256_hex(project + std::string(1, '\0') + cid) + ".json");
}

Json begin(service::Runner& runner, const std::string& project, const Json& body,
           const std::optional<std::string>& callback_origin) {
  const char* wrong_origin = "Open Quorvel at its configured origin to sign in.";
  if (!callback_origin || callback_origin->empty()) throw UserError(wrong_origin);
  // Only a bare, already normalised origin equals itself after both calls; one with a path is
  // refused. The value becomes part of the redirect address and is compared as text in finish.
  if (origin(connections::endpoint(*callback_origin)) != *callback_origin) throw UserError(wrong_origin);
  const Json& nonce = platform::member(body, "browserNonce");
  if (!within(nonce, 32, 128)) throw UserError("Start sign-in from this browser.");
  std::lock_guard lock(runner.mutation_lock);
  auto selection = connections::selected(runner, project, platform::member(body, "id"));
  const Json& record = selection.record();
  // A caller that saw an older registry must reload first, because the connection it means to sign
  // in to may have changed since.
  if (platform::differ(platform::member(body, "version"), selection.registry["version"]) ||
      platform::member(record, "authType") != "oauth")
    throw UserError("Refresh the OAuth connection before signing in.");
  // Runs network requests while the lock is held, so the revision stored below is still that of
  // the record that was checked.
  const Json document = metadata(record);
  // 48 random bytes become 64 base64url characters, within the 43 to 128 that PKCE allows for a
  // verifier.
  const std::string verifier = random_text(48), state = random_text(32);
  const std::string redirect = *callback_origin + SIGNIN_PAGE;
  const std::string cid = record["id"].get<std::string>();
  // State and nonce come back from the browser, so their hashes are enough. The verifier has to be
  // kept whole because the token request sends it, which is one reason the record is sealed.
  const Json pending = {{"stateHash", platform::crypto::sha256_hex(state)},
                        {"nonceHash", platform::crypto::sha256_hex(nonce.get<std::string>())},
                        {"verifier", verifier},
                        {"revision", record["revision"]},
                        {"origin", *callback_origin},
                        {"redirect", redirect},
                        {"expires", platform::clock::wall_seconds() + PENDING_SECONDS},
                        {"metadata", document}};
  // Written before the address is returned, so the browser cannot come back before there is a
  // record to match.
  shared::atomic(pending_path(runner, project, cid), Json(pack(runner, project, cid, pending)));
  const Json& settings = record["oauthConfig"];
  const Fields parameters = {
      {"response_type", "code"},
      {"client_id", platform::text_member(settings, "clientId")},
      {"redirect_uri", redirect},
      {"state", state},
      {"code_challenge", platform::crypto::base64url(platform::crypto::sha256(verifier))},
      {"code_challenge_method", "S256"},
      {"resource", platform::text_member(record, "url")},
      {"scope", platform::text_member(settings, "scope")},
  };
  return {{"authorizationUrl", platform::text_member(document, "authorization_endpoint") + "?" + form(parameters)},
          {"redirectUri", redirect},
          {"expiresIn", static_cast<int>(PENDING_SECONDS)}};
}

Json finish(service::Runner& runner, const std::string& project, const Json& body,
            const std::optional<std::string>& callback_origin) {
  std::lock_guard lock(runner.mutation_lock);
  auto selection = connections::selected(runner, project, platform::member(body, "id"));
  Json& record = selection.record();
  const std::string cid = record["id"].get<std::string>();
  const fs::path file = pending_path(runner, project, cid);
  const auto text = platform::files::read_file_if_exists(file);
  if (!text) throw UserError("This sign-in has expired or was already used.");
  const Json sealed = platform::parse_json(*text);
  if (!sealed.is_string()) throw UserError("The pending sign-in is damaged. Start sign-in again.");
  const Json pending = unpack(runner, project, cid, sealed.get<std::string>());
  const Json& expires = platform::member(pending, "expires");
  // The order matters: callback_origin is tested before it is dereferenced. A sign-in begun at
  // second 1000 expires at 1600; a return at 1600 still passes, one at 1601 fails.
  if (!expires.is_number() || expires.get<double>() < platform::clock::wall_seconds() ||
      platform::differ(platform::member(pending, "revision"), record["revision"]) || !callback_origin ||
      platform::member(pending, "origin") != Json(*callback_origin))
    throw UserError(CONTEXT_CHANGED);
  // A mismatch throws before the file is removed, so a stray return from another browser does not
  // use up the pending sign-in.
  if (!matches_hash(platform::member(body, "state"), platform::member(pending, "stateHash")) ||
      !matches_hash(platform::member(body, "browserNonce"), platform::member(pending, "nonceHash")))
    throw UserError("This sign-in belongs to another browser request.");
  const Json& code = platform::member(body, "code");
  if (!within(code, 1, 4096)) throw UserError("Authorization was not granted. Start sign-in again.");
  std::error_code removed;
  // The record goes before the code is exchanged, so one sign-in gets one attempt even when the
  // exchange fails. A file that is already gone is no error here; only a removal that really
  // failed stops the exchange.
  if (!fs::remove(file, removed) && removed) throw FolderUnavailable(file.string() + ": " + removed.message());
  // Taken from the metadata that begin confirmed and sealed; no second discovery takes place.
  const std::string token_endpoint = platform::text_member(platform::member(pending, "metadata"), "token_endpoint");
  const Json& settings = record["oauthConfig"];
  const Json reply = fetch(token_endpoint, Fields{{"grant_type", "authorization_code"},
                                                  {"code", code.get<std::string>()},
                                                  {"client_id", platform::text_member(settings, "clientId")},
                                                  {"redirect_uri", platform::text_member(pending, "redirect")},
                                                  {"code_verifier", platform::text_member(pending, "verifier")},
                                                  {"resource", platform::text_member(record, "url")}});
  Json tokens = validated_tokens(reply);
  // These three fields are what a later refresh needs: where to send it, and the issuer and
  // resource that access_token compares with the record before it uses the tokens.
  tokens["token_endpoint"] = token_endpoint;
  tokens["issuer"] = platform::member(settings, "issuer");
  tokens["resource"] = record["url"];
  record["credential"] = pack(runner, project, cid, tokens);
  record["health"] = "Signed in; check connection";
  // Tool requests that name the revision from before the sign-in are refused from here on and must
  // read the connections again.
  record["revision"] = platform::next_version(record["revision"], "The remote connection registry is damaged.");
  selection.registry["version"] =
      platform::next_version(selection.registry["version"], "The remote connection registry is damaged.");
  connections::save(runner, project, selection.registry);
  // The credential is saved and the code is spent by now, so a journal failure is only logged;
  // reporting it as a failed sign-in would be wrong.
  try {
    vault::append(project, "connection", "user", "Remote tool sign-in completed",
                  Json{{"id", cid}, {"revision", record["revision"]}});
  } catch (const std::exception& failure) {
    std::cerr << "The sign-in of remote connection " << cid << " was saved but not journaled: " << failure.what() << "\n";
  }
  return connections::state_of(selection.registry);
}

// ---- tokens ----

Json validated_tokens(const Json& result, const Json& prior) {
  const Json& access = platform::member(result, "access_token");
  Json refresh = nullptr;
  // Presence decides, not content: a reply with a null refresh_token replaces the prior one with
  // null, and only a reply without the field keeps it.
  if (result.is_object() && result.contains("refresh_token")) {
    refresh = result["refresh_token"];
  } else if (prior.is_object() && prior.contains("refresh_token")) {
    refresh = prior["refresh_token"];
  }
  // A reply without expires_in counts as valid for 300 seconds. A field that is present but no
  // number is refused below.
  const Json lifetime = result.is_object() && result.contains("expires_in") ? result["expires_in"] : Json(300);
  const Json& type = platform::member(result, "token_type");
  std::string kind = type.is_string() ? type.get<std::string>() : "";
  std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
  if (kind != "bearer" || !within(access, 1, 8192) || !unbroken(access))
    throw UserError("The server returned an invalid access token.");
  // Written as negated comparisons so that a NaN, for which every comparison is false, is refused
  // too. Accepted lifetimes are above 0 and up to 31,536,000 seconds.
  if (!lifetime.is_number() || !(lifetime.get<double>() > 0) || !(lifetime.get<double>() <= 31'536'000))
    throw UserError("The server returned an invalid token lifetime.");
  // An empty refresh token passes here, but access_token treats it like a missing one when a
  // refresh is due.
  if (!refresh.is_null() && (!within(refresh, 0, 8192) || !unbroken(refresh)))
    throw UserError("The server returned an invalid refresh token.");
  // Turns the lifetime into an absolute time: 300 seconds received at second 1000 gives 1300, and
  // access_token starts refreshing at 1285.
  return {{"access_token", access},
          {"refresh_token", refresh},
          {"expires", platform::clock::wall_seconds() + lifetime.get<double>()}};
}

std::string access_token(service::Runner& runner, const std::string& project, const Json& c) {
  const Json& credential = platform::member(c, "credential");
  if (!platform::truthy(credential)) throw UserError("Sign in before using this connection.");
  const std::string cid = platform::text_member(c, "id");
  Json saved = unpack(runner, project, cid, credential.is_string() ? credential.get<std::string>() : "");
  const Json& settings = platform::member(c, "oauthConfig");
  // Tokens stay bound to the issuer and url they were issued for, so editing either one in the
  // connection makes the stored sign-in unusable.
  if (platform::member(saved, "issuer") != platform::member(settings, "issuer") ||
      platform::member(saved, "resource") != platform::member(c, "url"))
    throw UserError("Authorization does not match this connection.");
  const Json& expires = platform::member(saved, "expires");
  // An expiry that is no number falls through to the refresh as if the token had run out.
  if (expires.is_number() && expires.get<double>() > platform::clock::wall_seconds() + 15)
    return platform::text_member(saved, "access_token");
  // The caller's record may be an older copy, so the registry is read again and the revisions
  // compared before anything is written. Both checks stand before the try, so their failures do
  // not drop the credential.
  auto selection = connections::selected(runner, project, c["id"]);
  if (platform::differ(platform::member(selection.record(), "revision"), platform::member(c, "revision")))
    throw UserError("Connection changed before token refresh.");
  try {
    const Json& refresh = platform::member(saved, "refresh_token");
    // Thrown inside the try on purpose of flow: without a refresh token the handler below ends in
    // expire, with the same message.
    if (!refresh.is_string() || refresh.get<std::string>().empty()) throw UserError(REFRESH_FAILED);
    const Json reply = fetch(platform::text_member(saved, "token_endpoint"),
                             Fields{{"grant_type", "refresh_token"},
                                    {"refresh_token", refresh.get<std::string>()},
                                    {"client_id", platform::text_member(settings, "clientId")},
                                    {"resource", platform::text_member(c, "url")}});
    const Json fresh = validated_tokens(reply, saved);
    // Copies only the fields that a refresh renews; the token endpoint, issuer and resource in the
    // saved set stay as they were.
    for (const char* key : {"access_token", "refresh_token", "expires"}) saved[key] = fresh[key];
    selection.record()["credential"] = pack(runner, project, cid, saved);
    // The revision is left alone on success, so operations approved for it remain valid after a
    // refresh. A failure in sealing or saving also ends in expire, since the server may already
    // have replaced the old refresh token.
    connections::save(runner, project, selection.registry);
    return fresh["access_token"].get<std::string>();
  } catch (const NotSent&) {
    // Nothing reached the service: the sign-in may well still stand, so it is kept.
    throw;
  } catch (const std::exception&) {
    // Does not return: it always ends in a throw, which is why no value follows.
    expire(runner, project, selection);
  }
}

// ---- sealing ----

std::string context(const std::string& project, const std::string& cid) {
  // The hash gives the project part a fixed length without ":", so the connection id always begins
  // at the same place. Changing this text would separate existing sealed data from the context it
  // was sealed under.
  return "quorvel-mcp-oauth-v1:" + platform::crypto::sha256_hex(project) + ":" + cid;
}

std::string pack(service::Runner& runner, const std::string& project, const std::string& cid, const Json& value) {
  const Json sealed = shared::transform(runner, project, context(project, cid),
                                        platform::json_text(value, platform::Style::tight_ascii()));
  if (!sealed.is_string()) throw Unavailable("The credential helper returned no sealed text.");
  return sealed.get<std::string>();
}

Json unpack(service::Runner& runner, const std::string& project, const std::string& cid, const std::string& value) {
  // The last argument selects opening instead of sealing. The context must be built from the same
  // project and connection id that pack was given.
  const Json opened = shared::transform(runner, project, context(project, cid), value, true);
  if (!opened.is_string()) throw Unavailable("The credential helper returned no opened text.");
  return platform::parse_json(opened.get<std::string>());
}

}  // namespace quorvel::workers::remote_oauth

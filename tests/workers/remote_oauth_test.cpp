// The pieces of remote connections below the route: the endpoint rule, token replies,
// the guarded JSON requests against an authorization service that misbehaves (served
// here by our own listener), discovery refusals, and the sealing of OAuth records.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"
#include "support/refusal.h"
#include "workers/mcp_fixture.h"
#include "workers/remote_connections.h"
#include "workers/remote_oauth.h"

namespace quorvel::testing {
namespace {

namespace http = platform::http;
namespace oauth = workers::remote_oauth;
using workers::remote_connections::endpoint;

const std::string FIRST = "Provide an HTTPS endpoint without whitespace.";
const std::string SECOND = "Use HTTPS, or loopback HTTP, without credentials, query or fragment.";

TEST(RemoteEndpoint, NormalisesOrRefusesEachForm) {
  const struct {
    Json value;
    std::string result;  // the normalised URL, or the refusal
  } cases[] = {
      {"HTTPS://Example.COM:8443", "https://Example.COM:8443/"},
      {"https://example.com/mcp?", "https://example.com/mcp"},
      {"https://example.com/mcp#", "https://example.com/mcp"},
      {"http://LocalHost:9/x", "http://LocalHost:9/x"},
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"https://example.com/" + std::string(1980, 'a'), "https://example.com/" + std::string(1980, 'a')},
      {"https://example.com/" + std::string(1981, 'a'), FIRST},
      {"https://example.com/a b", FIRST},
      {"https://example.com/a\tb", FIRST},
      {42, FIRST},
      {nullptr, FIRST},
      {"http://example.com/", SECOND},
      {"http://[::1]/", SECOND},
      {"ftp://example.com/", SECOND},
      {"https://user@example.com/", SECOND},
      {"https://user:pw@example.com/", SECOND},
      {"https://example.com/?a=1", SECOND},
      {"https://example.com/#top", SECOND},
      {"https:///path", SECOND},
  };
  for (const auto& test : cases) {
    std::string got;
    // A refusal's text takes the place of the URL, so one comparison covers both outcomes. An
    // exception of another type is not caught here and fails the test.
    try {
      got = endpoint(test.value);
    } catch (const UserError& error) {
      got = error.what();
    }
    EXPECT_EQ(got, test.result) << test.value.dump();
  }
}

TEST(RemoteTokens, ValidatesEveryReplyField) {
  const Json good = {{"access_token", "at"}, {"token_type", "Bearer"}, {"expires_in", 60}, {"refresh_token", "rt"}};
  // update() overwrites a field even with null, so the null rows test a field that is present but
  // null. Absent fields need erase(), as further down.
  const auto with = [&](const Json& changes) {
    Json reply = good;
    reply.update(changes);
    return reply;
  };
  const std::string access = "The server returned an invalid access token.";
  const std::string lifetime = "The server returned an invalid token lifetime.";
  const std::string refresh = "The server returned an invalid refresh token.";
  // Limits are tested in pairs: 8,192 characters of access token pass and 8,193 fail; 31,536,000
  // seconds, which is 365 days, pass and one second more fails. An empty or null refresh token is
  // accepted, unlike an empty access token, because a server may grant access without one.
  const struct {
    Json reply;
    std::string refusal;  // "" : accepted
  } cases[] = {
      {with({{"token_type", "BEARER"}}), ""},
      {with({{"token_type", "mac"}}), access},
      {with({{"token_type", nullptr}}), access},
      {with({{"access_token", std::string(8192, 'a')}}), ""},
      {with({{"access_token", std::string(8193, 'a')}}), access},
      {with({{"access_token", ""}}), access},
      {with({{"access_token", "a b"}}), access},
      {with({{"access_token", "a\nb"}}), access},
      {with({{"access_token", "a\x7f\xc3\xa9"}}), ""},
      {with({{"expires_in", 31'536'000}}), ""},
      {with({{"expires_in", 1.5}}), ""},
      {with({{"expires_in", 31'536'001}}), lifetime},
      {with({{"expires_in", 0}}), lifetime},
      {with({{"expires_in", -1}}), lifetime},
      {with({{"expires_in", "60"}}), lifetime},
      {with({{"expires_in", true}}), lifetime},
      {with({{"expires_in", nullptr}}), lifetime},
      {with({{"refresh_token", ""}}), ""},
      {with({{"refresh_token", nullptr}}), ""},
      {with({{"refresh_token", 7}}), refresh},
      {with({{"refresh_token", "r t"}}), refresh},
  };
  for (const auto& test : cases)
    EXPECT_EQ(refusal([&] { oauth::validated_tokens(test.reply); }), test.refusal) << test.reply.dump();

  // With no lifetime in the reply, 300 seconds are assumed: at wall time 1,000 the stored expiry
  // is about 1,300, and the 5 second tolerance covers the time the test takes. The missing refresh
  // token is carried over from the earlier token set passed as second argument; without that set
  // it becomes null.
  Json without = good;
  without.erase("refresh_token");
  without.erase("expires_in");
  const Json kept = oauth::validated_tokens(without, Json{{"refresh_token", "saved"}});
  EXPECT_EQ(kept["refresh_token"], "saved");
  EXPECT_NEAR(kept["expires"].get<double>() - platform::clock::wall_seconds(), 300, 5);
  EXPECT_EQ(oauth::validated_tokens(without)["refresh_token"], nullptr);
}

// An authorization service of our own that answers each path as told.
class Service {
 public:
  // Port 0 lets the system pick a free port, which is why URLs are built from port() afterwards.
  // The handler captures this, so a Service must stay where it was built.
  Service() : server_("127.0.0.1", 0, [this](http::Request& request) { return answer(request); }) { server_.start(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  int port() const { return server_.port(); }
  // Tests fill or replace this map between requests. A path that is not in it is answered with
  // 404.
  std::map<std::string, http::Response> routes;
  // Paths in order of arrival, including those answered with 404, so a test can prove how often a
  // path was reached.
  std::vector<std::string> asked;

 private:
  http::Response answer(http::Request& request) {
    asked.push_back(request.path);
    auto found = routes.find(request.path);
    if (found == routes.end()) return http::Response{.status = 404};
    return found->second;
  }
  // Declared last, so the maps exist before the listener is built and are destroyed after it.
  http::Server server_;
};

// An empty type leaves the Content-Type header out altogether, which is what the /untyped route
// needs.
http::Response reply(int status, const std::string& type, const std::string& body) {
  http::Response response{.status = status, .body = body};
  if (!type.empty()) response.headers.add("Content-Type", type);
  return response;
}

http::Response document(const Json& value) { return reply(200, "application/json", platform::json_text(value)); }

// A JSON object whose text is exactly `size` bytes.
std::string object_of(std::size_t size) { return "{\"p\":\"" + std::string(size - 8, 'x') + "\"}"; }

TEST(RemoteFetch, RefusesEveryMisbehaviourWithOneSentence) {
  Service service;
  http::Response moved = reply(302, "application/json", "{}");
  moved.headers.add("Location", "/ok");
  // /exact and /over are one byte apart at the 65,536 byte limit. object_of can hit such a size
  // because its fixed text {"p":""} takes 8 bytes: object_of(10) has two filler characters.
  service.routes = {
      {"/ok", document({{"a", 1}})},
      {"/charset", reply(200, "Application/JSON; charset=utf-8", "{}")},
      {"/exact", reply(200, "application/json", object_of(65'536))},
      {"/over", reply(200, "application/json", object_of(65'537))},
      {"/error", reply(400, "application/json", R"({"error":"invalid_grant"})")},
      {"/text", reply(200, "text/plain", "{}")},
      {"/problem", reply(200, "application/problem+json", "{}")},
      {"/untyped", reply(200, "", "{}")},
      {"/array", reply(200, "application/json", "[1]")},
      {"/broken", reply(200, "application/json", "{")},
      {"/moved", moved},
  };
  for (const char* path : {"/ok", "/charset", "/exact"})
    EXPECT_EQ(refusal([&] { oauth::fetch(service.url(path)); }), "") << path;
  // The service looks at the path alone, so this shows that a request with form fields returns the
  // parsed reply, not how the fields were encoded.
  EXPECT_EQ(oauth::fetch(service.url("/ok"), oauth::Fields{{"grant_type", "refresh_token"}}), (Json{{"a", 1}}));
  // These failures share one sentence, so a caller cannot tell a wrong type from an oversized body
  // or an HTTP error. /problem shows that a type merely ending in "+json" is not enough.
  for (const char* path : {"/over", "/error", "/text", "/problem", "/untyped", "/array", "/broken", "/moved"})
    EXPECT_EQ(refusal([&] { oauth::fetch(service.url(path)); }), oauth::INVALID_REPLY) << path;
  // One request came from the loop of accepted paths and one from the call with fields. Following
  // the Location of /moved would have made it three.
  EXPECT_EQ(std::count(service.asked.begin(), service.asked.end(), "/ok"), 2);  // the redirect was not followed

  // Refused before anything is sent.
  EXPECT_EQ(refusal([&] { oauth::fetch("http://example.com/token"); }), SECOND);
  // The endpoint rule also covers a loopback address: plain HTTP is allowed there, but the query
  // is still refused.
  EXPECT_EQ(refusal([&] { oauth::fetch(service.url("/ok?x=1")); }), SECOND);
  // The temporary listener claims a free port and is destroyed at the end of the statement,
  // leaving a port number on which nothing should answer.
  int closed = 0;
  { closed = http::Server("127.0.0.1", 0, [](http::Request&) { return http::Response{}; }).port(); }
  // A failed connection has its own type, NotSent, so a caller can tell a request that did not
  // leave from one whose reply was bad. access_token depends on that difference when it decides
  // whether a stored sign-in survives.
  EXPECT_THROW(oauth::fetch("http://127.0.0.1:" + std::to_string(closed) + "/token"), oauth::NotSent);
}

TEST(RemoteDiscovery, RefusesServersThatDoNotMatchTheSavedConnection) {
  Service service;
  // The issuer is saved without a closing slash while both documents name it with one. The first
  // expectation below passes only if the two spellings count as the same issuer.
  const std::string issuer = service.url("");
  const Json resource = {{"resource", service.url("/mcp")}, {"authorization_servers", {issuer + "/"}}};
  const Json metadata = {{"issuer", issuer + "/"},
                         {"code_challenge_methods_supported", {"S256"}},
                         {"authorization_endpoint", service.url("/authorize")},
                         {"token_endpoint", service.url("/token")}};
  const Json connection = {{"url", service.url("/mcp")}, {"oauthConfig", {{"issuer", issuer}}}};
  // Both documents are served afresh on every call, so one case cannot leak into the next. The
  // resource path /mcp is appended to the first well-known path; the issuer has no path, so
  // nothing follows the second.
  const auto discovered = [&](const Json& resource_document, const Json& server_document) {
    service.routes = {{"/.well-known/oauth-protected-resource/mcp", document(resource_document)},
                      {"/.well-known/oauth-authorization-server", document(server_document)}};
    return refusal([&] { oauth::metadata(connection); });
  };
  const auto with = [](Json value, const Json& changes) {
    value.update(changes);
    return value;
  };
  EXPECT_EQ(discovered(resource, metadata), "");
  // On a path the closing slash matters: /mcp/ is a different resource from /mcp, although the
  // issuer's root slash is ignored.
  EXPECT_EQ(discovered(with(resource, {{"resource", service.url("/mcp/")}}), metadata),
            "The saved issuer is not advertised for this exact MCP resource.");
  EXPECT_EQ(discovered(with(resource, {{"authorization_servers", "not a list"}}), metadata),
            "The saved issuer is not advertised for this exact MCP resource.");
  EXPECT_EQ(discovered(resource, with(metadata, {{"issuer", "https://other.example.com"}})),
            "The authorization server must match the saved issuer and support PKCE S256.");
  EXPECT_EQ(discovered(resource, with(metadata, {{"code_challenge_methods_supported", {"plain"}}})),
            "The authorization server must match the saved issuer and support PKCE S256.");
  // Another host and port make another origin, so the token request, which carries credentials,
  // may not go there even though loopback HTTP passes the endpoint rule.
  EXPECT_EQ(discovered(resource, with(metadata, {{"token_endpoint", "http://localhost:1/token"}})),
            "This release requires authorization endpoints on the saved issuer origin.");
  // An absent endpoint is refused by the endpoint rule with the same sentence as null or a number
  // in the table at the top.
  Json missing = metadata;
  missing.erase("token_endpoint");
  EXPECT_EQ(discovered(resource, missing), FIRST);

  // A challenge that names resource metadata on another origin.
  http::Response challenge = reply(401, "application/json", "{}");
  // The port is that of the service itself and just the host is spelled differently. Origins are
  // compared as text, so localhost does not stand in for 127.0.0.1.
  challenge.headers.add("WWW-Authenticate", "Bearer error=\"invalid_token\", resource_metadata=\"http://localhost:" +
                                                std::to_string(service.port()) + "/.well-known/oauth-protected-resource/mcp\"");
  service.routes = {{"/mcp", challenge}};
  EXPECT_EQ(refusal([&] { oauth::challenged_metadata(service.url("/mcp")); }),
            "Resource metadata must remain on the configured server origin in this release.");
  // Three near misses give no URL rather than a refusal: a value without quotes, a longer
  // parameter name that ends in the right one, and a name in other letter case.
  for (const std::string& header : std::vector<std::string>{"Bearer resource_metadata=/x", "Bearer xresource_metadata=\"/x\"",
                                   "Bearer Resource_Metadata=\"" + service.url("/m") + "\""}) {
    challenge.headers.set("WWW-Authenticate", header);
    service.routes = {{"/mcp", challenge}};
    EXPECT_EQ(oauth::challenged_metadata(service.url("/mcp")), std::nullopt) << header;
  }
  // A parameter directly after a comma, with no space, is still found.
  challenge.headers.set("WWW-Authenticate", "Bearer realm=\"x\",resource_metadata=\"" + service.url("/m") + "\"");
  service.routes = {{"/mcp", challenge}};
  EXPECT_EQ(oauth::challenged_metadata(service.url("/mcp")), service.url("/m"));
}

// A credential key for the sealing component, named in the environment while it lives.
class CredentialKey {
 public:
  // The stream is a temporary, so the 32 bytes are written and the file closed before the
  // permissions change. Those are replaced with read access for the owner alone, and the variable
  // is set last, when the file is complete.
  CredentialKey() {
    const fs::path key = keys_ / "credential.key";
    std::ofstream(key, std::ios::binary) << platform::crypto::random_bytes(32);
    fs::permissions(key, fs::perms::owner_read);
    ::setenv("QUORVEL_CREDENTIAL_KEY_FILE", key.c_str(), 1);
  }
  // The destructor body runs before keys_ is destroyed, so the variable is gone before the folder
  // it points into.
  ~CredentialKey() { ::unsetenv("QUORVEL_CREDENTIAL_KEY_FILE"); }

 private:
  TempFolder keys_;
};

// The project path holds a two-byte UTF-8 character, so the context hash is checked over the raw
// bytes of the path. Project and connection id both enter that context, which binds a sealed
// record to one connection of one project.
TEST(RemoteSealing, PackedRecordsOpenOnlyUnderTheirOwnContext) {
  ConnectionFolders folders;
  CredentialKey key;
  const std::string project = folders.project() + "/caf\xc3\xa9";
  fs::create_directories(project);
  EXPECT_EQ(oauth::context(project, "a"), "quorvel-mcp-oauth-v1:" + platform::crypto::sha256_hex(project) + ":a");
  // The key "z" stands before "a" on purpose: a container that sorts its keys would pass the
  // equality check on its own terms but return "a" first.
  const Json value = {{"z", 1}, {"a", "\xc3\xa9"}, {"m", nullptr}};
  const std::string sealed = oauth::pack(folders.runner(), project, "a", value);
  // The accented character must not be readable in the sealed text, a quick sign that the value
  // was not just encoded as it stood.
  EXPECT_EQ(sealed.find("\xc3\xa9"), std::string::npos);
  const Json opened = oauth::unpack(folders.runner(), project, "a", sealed);
  EXPECT_EQ(opened, value);
  EXPECT_EQ(opened.begin().key(), "z");
  // The same sealed text under connection id "b" has another context and does not open, so a
  // credential cannot be moved between records.
  EXPECT_EQ(refusal([&] { oauth::unpack(folders.runner(), project, "b", sealed); }),
            "Credential storage is locked or the encrypted value is invalid.");
}

// access_token on a stored OAuth connection whose token set `tokens` is sealed in it.
TEST(RemoteTokens, RefreshesOnlyTheStoredRevisionAndDropsASignInItCannotRefresh) {
  ConnectionFolders folders;
  CredentialKey key;
  namespace connections = workers::remote_connections;
  auto& runner = folders.runner();
  const std::string project = folders.project();
  int closed = 0;
  { closed = http::Server("127.0.0.1", 0, [](http::Request&) { return http::Response{}; }).port(); }
  // A token endpoint where no one listens, so a refresh attempt ends as not sent instead of
  // reaching a real service.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed) + "/token";
  // Seals a token set, saves it as connection "c" at file version 5 and revision 3, and returns
  // the same record for use as the caller's copy. The default expiry is 10 seconds ahead, near
  // enough to make access_token try a refresh.
  const auto stored = [&](const Json& changes) {
    Json tokens = {{"access_token", "at"}, {"refresh_token", "rt"}, {"expires", platform::clock::wall_seconds() + 10},
                   {"token_endpoint", nowhere}, {"issuer", "https://as.example.com"}, {"resource", "https://mcp.example.com/"}};
    tokens.update(changes);
    Json record = {{"id", "c"}, {"url", "https://mcp.example.com/"}, {"authType", "oauth"}, {"revision", 3},
                   {"health", "Connected"},
                   {"oauthConfig", {{"issuer", "https://as.example.com"}, {"clientId", "x"}, {"scope", ""}}},
                   {"credential", oauth::pack(runner, project, "c", tokens)}};
    connections::save(runner, project, Json{{"version", 5}, {"connections", {record}}});
    return record;
  };
  const auto with = [](Json record, const Json& changes) {
    record.update(changes);
    return record;
  };
  // Held across the saves, reads and token calls below; declared after folders, it is released
  // before the runner is destroyed.
  std::lock_guard lock(runner.mutation_lock);
  // With 60 seconds left the saved token is returned as it is. A refresh would have failed, since
  // the token endpoint is closed.
  EXPECT_EQ(oauth::access_token(runner, project, stored({{"expires", platform::clock::wall_seconds() + 60}})), "at");
  // The tokens column alters what is stored and the caller column alters the copy passed in, so a
  // stale caller can be told from a bad token set. Revision 2 against the stored 3 is such a stale
  // caller.
  const struct {
    Json tokens;              // changes to the stored token set
    Json caller;              // changes to the caller's copy of the record
    std::string refusal;
    bool dropped;             // the stored sign-in is gone
  } cases[] = {
      {Json::object(), {{"credential", ""}}, "Sign in before using this connection.", false},
      {{{"issuer", "https://other.example.com"}}, Json::object(), "Authorization does not match this connection.", false},
      {{{"resource", "https://mcp.example.com/v2"}}, Json::object(), "Authorization does not match this connection.", false},
      {Json::object(), {{"revision", 2}}, "Connection changed before token refresh.", false},
      {Json::object(), Json::object(), oauth::INVALID_REPLY, false},  // the refresh was never sent
      {{{"refresh_token", nullptr}}, Json::object(),
       "Sign-in expired or refresh could not be confirmed. Reconnect before retrying.", true},
      {{{"refresh_token", ""}}, Json::object(),
       "Sign-in expired or refresh could not be confirmed. Reconnect before retrying.", true},
  };
  // Every round saves the connection anew, so a sign-in dropped by one case is back for the next.
  for (const auto& test : cases) {
    const Json record = stored(test.tokens);
    // Read after stored(), because that call has just rewritten the file with a newly sealed
    // credential.
    const std::string before = platform::files::read_file(connections::location(runner, project));
    EXPECT_EQ(refusal([&] { oauth::access_token(runner, project, with(record, test.caller)); }), test.refusal)
        << test.tokens.dump() << test.caller.dump();
    const Json after = connections::read(runner, project);
    // Where the sign-in survives, the file must be byte for byte the same: a refused or unsent
    // refresh writes nothing, and the user can simply try again.
    if (!test.dropped) {
      EXPECT_EQ(platform::files::read_file(connections::location(runner, project)), before) << test.tokens.dump();
      continue;
    }
    // Dropping the sign-in is an ordinary change to the file: version 5 becomes 6 and revision 3
    // becomes 4, so other holders of revision 3 are now stale. The record stays, without its
    // credential, and its health tells the user what to do.
    EXPECT_EQ(after["version"], 6);
    EXPECT_EQ(after["connections"][0]["revision"], 4);
    EXPECT_EQ(after["connections"][0]["health"], "Sign-in expired; reconnect");
    EXPECT_FALSE(after["connections"][0].contains("credential"));
  }
}

}  // namespace
}  // namespace quorvel::testing

// Managed remote MCP connections through the running service: the owner saves, toggles
// and disconnects them with POST /api/remote-connections, signs OAuth ones in against
// our loopback pair on the official SDK (its mcpAuthRouter and a bearer-protected MCP
// endpoint), checks them and reads GET /api/remote-connections.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"
#include "service_fixture.h"
#include "workers/mcp_fixture.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

// Runs a service with its own key, data folder and project for each test, and drives the
// connection registry over HTTP. Changes pass through act, which adds the project path and an
// Origin header; most carry the registry version read just before, because a stale one is refused.
// An OAuth connection is built in steps: register a client, save, authorize to get a state and
// code, then finish with the same nonce and origin. Results are judged from the reply, a fresh
// view, the registry file, the vault records and the counters of the loopback server.
const std::string AGENT = "quorvel-coding-ada";
// Forty characters, long enough to be accepted; the five of "short" are refused further down. A
// sign-in must be finished with the nonce it was started with.
const std::string NONCE = std::string(40, 'n');
const std::string BEARER = "bearer-secret-5c1d";
const char* const INVALID_REPLY =
    "The authorization service did not return a valid response. Reconnect if access expired.";

// Our SDK pair: issuer "http://127.0.0.1:P/", MCP endpoint /mcp, access tokens of `lifetime` seconds.
std::unique_ptr<HttpServer> oauth_pair(int lifetime = 3600) {
  // The default of an hour keeps tokens far from their expiry. The refresh tests pass 20 seconds
  // instead, so that a short sleep is enough.
  return std::make_unique<HttpServer>(std::vector<std::string>{
      "node", (MCP_SERVERS / "sdk-oauth-server.mjs").string(), "--lifetime", std::to_string(lifetime)});
}

Json get_json(const std::string& url) { return platform::parse_json(http::fetch({.url = url}).body); }

// The pair's counts of token requests and refreshes, and the tokens it issued.
Json counts(const HttpServer& server) { return get_json(server.url("/control")); }

class RemoteConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp / "keys");
    fs::create_directories(project);
    const fs::path key = temp / "keys" / "credential.key";
    // The temporary stream closes at the end of the statement, so the key is complete on disk
    // before it becomes read-only and the service starts.
    std::ofstream(key, std::ios::binary) << platform::crypto::random_bytes(32);
    fs::permissions(key, fs::perms::owner_read);
    ::setenv("QUORVEL_CREDENTIAL_KEY_FILE", key.c_str(), 1);
    std::ofstream(project / "README.md") << "# Demo\n";
    // Started after the key variable is set, since the child process takes its environment at its
    // start.
    service = std::make_unique<ServiceProcess>(std::vector<std::string>{}, temp / "data");
    service->sign_in();
    // The path as the service returns it is what later requests send and what the registry file
    // name is hashed from, so it is kept instead of the local one.
    project_path = service->connect(project);
  }
  void TearDown() override {
    service.reset();
    ::unsetenv("QUORVEL_CREDENTIAL_KEY_FILE");
  }

  std::string local_origin() const { return "http://127.0.0.1:" + std::to_string(service->port()); }
  Json view() { return service->get("/api/remote-connections").json(); }
  // Asks the service anew at every call, because saves, toggles, disconnects and completed
  // sign-ins raise the number.
  int version() { return view()["version"].get<int>(); }
  // Gives a null Json when the id is not in the list.
  Json entry(const std::string& id) {
    // Kept in a local variable because the loop runs over a reference into it; a temporary could
    // be gone before the first pass.
    const Json state = view();
    for (const Json& connection : state["connections"])
      if (connection["id"] == id) return connection;
    return Json();
  }
  // The body is taken by value, so adding the project path leaves the caller's object as it was.
  // An empty origin stands for the service's own.
  HttpAnswer act(Json body, const std::string& origin = "") {
    body["projectPath"] = project_path;
    return service->request("POST", "/api/remote-connections", platform::json_text(body),
                            {{"Origin", origin.empty() ? local_origin() : origin}}, 60);
  }
  // Action and version are overwritten, while emplace adds a member only if it is absent. A test
  // can thus pass its own name or "enabled": false, but must give an id, from which the default
  // name is built.
  Json save(Json body) {
    body["action"] = "save";
    body["version"] = version();
    body.emplace("name", "Server " + body["id"].get<std::string>());
    body.emplace("enabled", true);
    body.emplace("agentIds", Json::array({AGENT}));
    const HttpAnswer saved = act(body);
    EXPECT_EQ(saved.status, 200) << saved.body;
    return saved.json();
  }
  // A public client registered at the pair, as the owner would, for both loopback origins.
  std::string register_client(const HttpServer& server) {
    http::ClientRequest request{.method = "POST", .url = server.url("/register")};
    request.headers.add("Content-Type", "application/json");
    // A redirect address has to match a registered one, and the two loopback hosts count as
    // different, so both are listed.
    const Json redirects = {local_origin() + "/harnlow-r01/mcp-signin.html",
                            "http://localhost:" + std::to_string(service->port()) + "/harnlow-r01/mcp-signin.html"};
    request.body = platform::json_text(Json{{"redirect_uris", redirects},
                                            {"token_endpoint_auth_method", "none"},
                                            {"grant_types", {"authorization_code", "refresh_token"}},
                                            {"response_types", {"code"}}});
    return platform::parse_json(http::fetch(request).body)["client_id"];
  }
  void save_oauth(const std::string& id, const HttpServer& server) {
    // The client is registered while the body is being built, so every call creates a new client
    // at the pair.
    save({{"id", id},
          {"url", server.url()},
          {"authType", "oauth"},
          {"oauthConfig", {{"issuer", server.url("/")}, {"clientId", register_client(server)}, {"scope", ""}}}});
  }
  // Starts a sign-in and follows its authorization URL: the {state, code} of the 302.
  std::pair<std::string, std::string> authorize(const std::string& id, const std::string& nonce = NONCE) {
    // Starting needs the current version and a nonce. The state and code returned at the end are
    // useless without that nonce.
    const HttpAnswer started = act({{"action", "signin"}, {"id", id}, {"version", version()}, {"browserNonce", nonce}});
    EXPECT_EQ(started.status, 200) << started.body;
    const Json answer = started.json();
    EXPECT_EQ(answer["redirectUri"], local_origin() + "/harnlow-r01/mcp-signin.html");
    EXPECT_EQ(answer["expiresIn"], 600);
    // The redirect is not followed: the test reads the state and code from its Location, in the
    // place of the browser page that would post them.
    const auto redirect = http::fetch({.url = answer.value("authorizationUrl", "")});
    EXPECT_EQ(redirect.status, 302);
    const auto query = http::split_url(redirect.headers.value("Location")).query;
    // A parameter that is absent becomes an empty string, so the caller has to check the code if
    // it depends on it.
    return {http::query_value(query, "state").value_or(""), http::query_value(query, "code").value_or("")};
  }
  HttpAnswer finish(const std::string& id, const std::pair<std::string, std::string>& grant,
                    const std::string& nonce = NONCE, const std::string& origin = "") {
    // No version is sent. The pending sign-in is found by its state and tied to the nonce and the
    // origin.
    return act({{"action", "finish-signin"}, {"id", id}, {"state", grant.first}, {"code", grant.second},
                {"browserNonce", nonce}},
               origin);
  }
  void sign_in(const std::string& id) {
    const HttpAnswer finished = finish(id, authorize(id));
    // ASSERT leaves this helper only; the calling test continues after a failure here.
    ASSERT_EQ(finished.status, 200) << finished.body;
  }
  HttpAnswer check(const std::string& id) { return act({{"action", "check"}, {"id", id}, {"version", version()}}); }
  // Checks for the 409 and returns the sentence, so a test compares text in one expression.
  // Without an error member the result is empty and the comparison fails.
  std::string refusal(const HttpAnswer& answer) {
    EXPECT_EQ(answer.status, 409) << answer.body;
    return answer.json().value("error", "");
  }
  fs::path registry_file() const {
    // One registry file per project, named after the SHA-256 of its path.
    return service->data() / "remote-connections" / (platform::crypto::sha256_hex(project_path) + ".json");
  }

  TempFolder temp;
  // Initialized from temp, which therefore has to be declared above it.
  fs::path project = temp / "project";
  std::string project_path;
  std::unique_ptr<ServiceProcess> service;
};

TEST_F(RemoteConnections, NoneBearerAndOauthSavesShowNoCredentialAndStoreNoToken) {
  // The extra parentheses are needed: braces don't protect commas from the preprocessor, which
  // would split the Json into several macro arguments.
  EXPECT_EQ(view(), (Json{{"version", 0}, {"managedRemoteMcp", true}, {"connections", Json::array()}}));
  auto pair = oauth_pair();
  save({{"id", "plain"}, {"url", "HTTPS://Example.COM"}});
  save({{"id", "token"}, {"url", "https://mcp.example.com/mcp"}, {"authType", "bearer"}, {"secret", BEARER}});
  save_oauth("signed", *pair);
  sign_in("signed");
  const Json state = view();
  // Three saves and one completed sign-in, each raising the version by one.
  EXPECT_EQ(state["version"], 4);
  const std::string text = service->get("/api/remote-connections").body;
  EXPECT_EQ(text.find("credential"), std::string::npos);
  EXPECT_EQ(text.find(BEARER), std::string::npos);
  // The scheme is lowered and the missing path becomes "/", but the host keeps its capitals.
  EXPECT_EQ(entry("plain")["url"], "https://Example.COM/");
  // A connection without authentication has nothing to sign in to, so it reports false. A bearer
  // one reports true as soon as its token is saved.
  EXPECT_EQ(entry("plain")["signedIn"], false);
  EXPECT_EQ(entry("token")["signedIn"], true);
  EXPECT_EQ(entry("signed")["signedIn"], true);
  EXPECT_EQ(entry("signed")["oauthConfig"]["issuer"], pair->url(""));
  EXPECT_EQ(entry("token")["agentIds"], Json::array({AGENT}));
  EXPECT_EQ(files_holding(service->data(), BEARER), "");
  EXPECT_EQ(files_holding(project, BEARER), "");
  const Json issued = counts(*pair)["issued"];
  // One code exchange issues an access token and a refresh token; neither may appear as plain text
  // in the data folder or the project.
  ASSERT_EQ(issued.size(), 2u);
  for (const Json& token : issued) {
    EXPECT_EQ(files_holding(service->data(), token), "") << token;
    EXPECT_EQ(files_holding(project, token), "") << token;
  }
  const auto changes = vault_records(project_path, "connection");
  // One record for each version step so far, in order; the first belongs to the save of "plain" at
  // version 1.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0]["title"], "Remote tool connection changed");
  EXPECT_EQ(changes[0]["body"], (Json{{"id", "plain"}, {"action", "save"}, {"version", 1}}));

  // A re-save without a token keeps it; toggle and disconnect change the record in place.
  save({{"id", "token"}, {"url", "https://mcp.example.com/mcp"}, {"authType", "bearer"}});
  EXPECT_EQ(entry("token")["signedIn"], true);
  EXPECT_EQ(entry("token")["revision"], 2);
  ASSERT_EQ(act({{"action", "toggle"}, {"id", "token"}, {"version", version()}}).status, 200);
  EXPECT_EQ(entry("token")["enabled"], false);
  ASSERT_EQ(act({{"action", "disconnect"}, {"id", "signed"}, {"version", version()}}).status, 200);
  EXPECT_EQ(entry("signed")["signedIn"], false);
  EXPECT_EQ(entry("signed")["health"], "Disconnected locally; provider consent may still exist.");
  // Version 4 plus the re-save, the toggle and the disconnect.
  EXPECT_EQ(view()["version"], 7);
}

TEST_F(RemoteConnections, RefusedSavesAnswerTheirSentenceAndChangeNoFile) {
  // Fills the project to its limit with c0 to c11, so that c12 below would be the thirteenth.
  for (int i = 0; i < 12; ++i) save({{"id", "c" + std::to_string(i)}, {"url", "https://mcp.example.com/"}});
  // The raw bytes are kept, so even a rewrite with altered formatting would be noticed.
  const std::string before = platform::files::read_file(registry_file());
  const int current = version();
  // A valid save of an existing entry. Each case changes a few members of it, so the refusal comes
  // from those and not from the limit of twelve.
  const Json base = {{"action", "save"}, {"version", current}, {"id", "c0"}, {"name", "A"},
                     {"url", "https://mcp.example.com/"}};
  const auto with = [&](const Json& changes) {
    Json body = base;
    // Replaces whole top-level members; a nested object such as oauthConfig is not merged.
    body.update(changes);
    return body;
  };
  // Some cases also fix the order of the checks: with a null version and an unknown action, the
  // version sentence wins. The bearer case without a secret is refused because c0 has no earlier
  // token to keep. An oauthConfig without an issuer gets the endpoint sentence, as the issuer is
  // held to an endpoint's rules.
  const struct {
    Json body;
    std::string sentence;
  } cases[] = {
      {with({{"version", current - 1}}), "Connections changed. Refresh first."},
      {with({{"version", nullptr}, {"action", "unheard-of"}}), "Connections changed. Refresh first."},
      {with({{"id", "Upper"}}), "Choose a short connection ID."},
      {with({{"id", std::string(41, 'a')}}), "Choose a short connection ID."},
      {with({{"id", "a\n"}}), "Choose a short connection ID."},
      {with({{"action", "unheard-of"}}), "Unknown managed connection action."},
      {with({{"name", "   "}}), "Provide a name and supported sign-in method."},
      {with({{"name", std::string(81, 'x')}}), "Provide a name and supported sign-in method."},
      {with({{"authType", "basic"}}), "Provide a name and supported sign-in method."},
      {with({{"agentIds", {"nobody"}}}), "Choose agents from this project."},
      {with({{"agentIds", Json(std::vector<std::string>(101, AGENT))}}), "Choose agents from this project."},
      {with({{"agentIds", {{{"id", AGENT}}}}}), "Choose agents from this project."},
      {with({{"url", "https://mcp.example.com/ x"}}), "Provide an HTTPS endpoint without whitespace."},
      {with({{"url", 1e300}}), "Provide an HTTPS endpoint without whitespace."},
      {with({{"url", "http://mcp.example.com/"}}), "Use HTTPS, or loopback HTTP, without credentials, query or fragment."},
      {with({{"url", "https://user@mcp.example.com/"}}),
       "Use HTTPS, or loopback HTTP, without credentials, query or fragment."},
      {with({{"url", "https://mcp.example.com/?key=1"}}),
       "Use HTTPS, or loopback HTTP, without credentials, query or fragment."},
      {with({{"url", "http://[::1]:8/"}}), "Use HTTPS, or loopback HTTP, without credentials, query or fragment."},
      {with({{"authType", "bearer"}}), "Provide the access token."},
      {with({{"authType", "bearer"}, {"secret", "tab\there"}}),
       "Use a nonempty credential without control characters (up to 4,096 characters)."},
      {with({{"authType", "oauth"}, {"oauthConfig", {{"issuer", "https://as.example.com"}, {"clientId", "x"}, {"extra", 1}}}}),
       "Provide the OAuth issuer, registered public client ID and scope."},
      {with({{"authType", "oauth"}, {"oauthConfig", {{"clientId", "x"}}}}), "Provide an HTTPS endpoint without whitespace."},
      {with({{"authType", "oauth"}, {"oauthConfig", {{"issuer", "https://as.example.com"}, {"clientId", ""}}}}),
       "Provide a registered public client ID and valid scope."},
      {with({{"authType", "oauth"}, {"oauthConfig", {{"issuer", "https://as.example.com"}, {"clientId", "x"}, {"scope", "a\nb"}}}}),
       "Provide a registered public client ID and valid scope."},
      {with({{"id", "c12"}}), "Use up to 12 managed connections per project."},
      {with({{"action", "toggle"}, {"id", "absent"}}), "This connection is unavailable."},
      {with({{"action", "disconnect"}, {"id", "absent"}}), "This connection is unavailable."},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(refusal(act(test.body)), test.sentence) << test.body.dump();
    // Compared after each case and not once at the end, so a failure names the request that wrote.
    // An unchanged file also keeps the version in the base body valid.
    EXPECT_EQ(platform::files::read_file(registry_file()), before) << test.body.dump();
  }
  // The refused requests left no trace of a pending sign-in either.
  EXPECT_FALSE(fs::exists(service->data() / "remote-oauth-pending"));
  // Replacing one of the twelve still works.
  save({{"id", "c11"}, {"url", "https://other.example.com/"}});
  // The limit counts entries, so saving a known id at twelve is allowed and raises that entry's
  // revision from 1 to 2.
  EXPECT_EQ(entry("c11")["revision"], 2);
}

TEST_F(RemoteConnections, SignInAgainstTheSdkPairThenCheckWithTheTokenRedacted) {
  auto pair = oauth_pair();
  save_oauth("pair", *pair);
  // Read after the save, so the differences checked below come from the sign-in and the check
  // alone.
  const int before = version();
  const auto grant = authorize("pair");
  ASSERT_FALSE(grant.second.empty());
  // Another browser's nonce and the other loopback origin are refused; the sign-in stays usable.
  EXPECT_EQ(refusal(finish("pair", grant, std::string(40, 'o'))), "This sign-in belongs to another browser request.");
  EXPECT_EQ(refusal(finish("pair", grant, NONCE, "http://localhost:" + std::to_string(service->port()))),
            "Sign-in context changed. Start again.");
  // The same state and code as in the two refusals above: a refused attempt must not use up the
  // sign-in.
  const HttpAnswer finished = finish("pair", grant);
  ASSERT_EQ(finished.status, 200) << finished.body;
  const Json signed_in = finished.json()["connections"][0];
  EXPECT_EQ(signed_in["signedIn"], true);
  EXPECT_EQ(signed_in["health"], "Signed in; check connection");
  // The save made revision 1 and the completed sign-in made 2. The registry version moves by one
  // as well.
  EXPECT_EQ(signed_in["revision"], 2);
  EXPECT_EQ(finished.json()["version"], before + 1);
  const auto records = vault_records(project_path, "connection");
  EXPECT_EQ(records.back()["title"], "Remote tool sign-in completed");
  EXPECT_EQ(records.back()["body"], (Json{{"id", "pair"}, {"revision", 2}}));
  // Success consumes the pending sign-in, so sending the same grant again is refused.
  EXPECT_EQ(refusal(finish("pair", grant)), "This sign-in has expired or was already used.");

  const HttpAnswer checked = check("pair");
  ASSERT_EQ(checked.status, 200) << checked.body;
  const Json connection = entry("pair");
  EXPECT_EQ(connection["health"], "Connected");
  EXPECT_EQ(connection["check"]["status"], "connected");
  EXPECT_EQ(connection["check"]["server"]["name"], "sdk-oauth");
  const Json tool = connection["check"]["catalog"]["tools"][0];
  // The server writes the caller's token into its tool description. The service has to replace it
  // before the catalog is stored or shown.
  EXPECT_EQ(tool["description"], "Answers for the caller of token [redacted].");
  EXPECT_TRUE(tool.contains("inputSchema")) << tool.dump();
  // A check updates the health and the catalog but raises neither version nor revision, so it does
  // not make an owner's open view stale.
  EXPECT_EQ(version(), before + 1);
  EXPECT_EQ(connection["revision"], 2);
  // One exchange in all: the refused finishes never reached the token endpoint, and the check used
  // the token already held.
  EXPECT_EQ(counts(*pair)["tokenRequests"], 1);

  // A stopped server leaves the fixed detail, and no tool was run.
  pair.reset();
  // A failed check is still a completed operation, so the answer is 200 and the failure is found
  // in the entry.
  ASSERT_EQ(check("pair").status, 200);
  EXPECT_EQ(entry("pair")["health"], "Needs attention");
  // The time can't be predicted, so it is copied from the entry; the comparison covers the other
  // members and that there are no more.
  EXPECT_EQ(entry("pair")["check"], (Json{{"status", "unavailable"},
                                          {"detail", "Check the endpoint, sign-in and permissions. No tool was executed."},
                                          {"checkedAt", entry("pair")["check"]["checkedAt"]}}));
}

TEST_F(RemoteConnections, BearerCheckAndSignInRefusals) {
  auto server = HttpServer::sdk(BEARER, false);
  save({{"id", "loop"}, {"url", server->url()}, {"authType", "bearer"}, {"secret", BEARER}});
  ASSERT_EQ(check("loop").status, 200);
  EXPECT_EQ(entry("loop")["health"], "Connected");
  // Without a version the check is treated like one with a stale version.
  EXPECT_EQ(refusal(act({{"action", "check"}, {"id", "loop"}})), "Connections changed. Refresh first.");
  EXPECT_EQ(refusal(act({{"action", "signin"}, {"id", "loop"}, {"version", version()}, {"browserNonce", NONCE}})),
            "Refresh the OAuth connection before signing in.");
  // The connection is still the bearer one, yet the answer is about the nonce, so the nonce is
  // checked before the kind of connection.
  EXPECT_EQ(refusal(act({{"action", "signin"}, {"id", "loop"}, {"version", version()}, {"browserNonce", "short"}})),
            "Start sign-in from this browser.");
  // With no state there is no pending sign-in to find, which gives the same sentence as a used
  // one.
  EXPECT_EQ(refusal(act({{"action", "finish-signin"}, {"id", "loop"}})), "This sign-in has expired or was already used.");
  EXPECT_EQ(act({{"action", "operations"}}).json(), (Json{{"operations", Json::array()}}));
  // The return page that posts "finish-signin" is served from the same origin.
  const HttpAnswer page = service->get("/harnlow-r01/mcp-signin.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("finish-signin"), std::string::npos);
  EXPECT_EQ(refusal(act({{"action", "cancel"}, {"sessionId", "s"}, {"commandId", "c"}})),
            "This operation is unavailable in the selected project.");
}

TEST_F(RemoteConnections, ASaveDuringTheCheckKeepsItsResultOut) {
  // An endpoint that holds its first answer until the test lets it go.
  std::promise<void> entered, released;
  std::shared_future<void> go = released.get_future().share();
  std::atomic<bool> first = true;
  http::Server held("127.0.0.1", 0, [&](http::Request&) {
    // exchange returns true once. Later requests skip the block, where a second set_value on the
    // same promise would throw.
    if (first.exchange(false)) {
      entered.set_value();
      go.wait();
    }
    return http::Response{.status = 500};
  });
  held.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(held.port()) + "/mcp";
  save({{"id", "held"}, {"url", url}, {"enabled", false}});
  // std::launch::async forces a thread of its own. A deferred call would not start until get(),
  // and the wait below would never end.
  auto checked = std::async(std::launch::async, [&] { return check("held"); });
  // From here on the check is under way with the entry as first saved; saving any earlier would
  // not test the overlap.
  entered.get_future().wait();
  // Has to succeed while the check is still waiting, so the service must not hold the registry
  // locked during a network call.
  save({{"id", "held"}, {"url", url}, {"name", "Renamed"}});
  released.set_value();
  EXPECT_EQ(refusal(checked.get()), "Connection changed during discovery; refresh and check again.");
  // The result belongs to the replaced entry, so it is dropped and the new entry looks as if no
  // check had run.
  EXPECT_EQ(entry("held")["health"], "Not checked");
  EXPECT_FALSE(entry("held").contains("check"));
  EXPECT_EQ(entry("held")["name"], "Renamed");
}

TEST_F(RemoteConnections, TwentySecondTokensRefreshOnceAndARefusedRefreshDropsTheSignIn) {
  auto pair = oauth_pair(20);
  save_oauth("short", *pair);
  sign_in("short");
  const int signed_version = version();
  // Within 15 s of its expiry the token is refreshed by the check, once.
  std::this_thread::sleep_for(6s);
  ASSERT_EQ(check("short").status, 200);
  EXPECT_EQ(entry("short")["health"], "Connected");
  // The sign-in's code exchange and the refresh; the pair counts a refresh among the token
  // requests too.
  EXPECT_EQ(counts(*pair)["tokenRequests"], 2);
  EXPECT_EQ(counts(*pair)["refreshRequests"], 1);
  EXPECT_EQ(entry("short")["revision"], 2);
  // A successful refresh replaces tokens without raising the version or the revision, so other
  // requests in progress don't become stale.
  EXPECT_EQ(version(), signed_version);

  // Switches the pair to refusing refreshes while it keeps running, so the service receives a
  // definite refusal and not silence.
  http::ClientRequest refuse{.method = "POST", .url = pair->url("/control"), .body = R"({"refuseRefresh": true})"};
  refuse.headers.add("Content-Type", "application/json");
  http::fetch(refuse);
  // The refreshed token has a new 20-second life, so the wait is needed again to enter the margin.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(refusal(check("short")), "Sign-in expired or refresh could not be confirmed. Reconnect before retrying.");
  EXPECT_EQ(entry("short")["health"], "Sign-in expired; reconnect");
  EXPECT_EQ(entry("short")["signedIn"], false);
  // Losing the sign-in is a real change of the connection, so the revision and the registry
  // version each rise by one.
  EXPECT_EQ(entry("short")["revision"], 3);
  EXPECT_EQ(version(), signed_version + 1);
}

TEST_F(RemoteConnections, AStoppedAuthorizationServerKeepsTheSignIn) {
  auto pair = oauth_pair(20);
  save_oauth("short", *pair);
  sign_in("short");
  const Json before = entry("short");
  const std::string stored = platform::files::read_file(registry_file());
  // Without this wait the token would need no refresh, and the check would end as an unreachable
  // endpoint instead of a failed refresh.
  std::this_thread::sleep_for(6s);
  pair.reset();
  EXPECT_EQ(refusal(check("short")), INVALID_REPLY);
  // No answer does not prove that the refresh token was refused, so the sign-in is kept and may
  // work once the server returns.
  EXPECT_EQ(entry("short"), before);
  EXPECT_EQ(platform::files::read_file(registry_file()), stored);
}

TEST_F(RemoteConnections, TheRegistryTheSignInAndAPendingSignInOutliveARestart) {
  auto pair = oauth_pair();
  save_oauth("first", *pair);
  save_oauth("second", *pair);
  sign_in("first");
  // The authorization is done before the restart and finished after it, so the state and nonce
  // have to be found again from disk.
  const auto pending = authorize("second");
  const Json before = view();
  // The port is part of the origin and the redirect address. On another port the pending sign-in
  // would not match its context.
  const int port = service->port();
  service->process().signal(SIGINT);
  // The old process must have ended before the new one can take over the same port and data
  // folder.
  service->wait();
  service->start({}, port);
  service->sign_in();
  EXPECT_EQ(view(), before);
  const HttpAnswer finished = finish("second", pending);
  ASSERT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(entry("second")["signedIn"], true);
  // Uses the sealed token from before the restart, which can be opened because the key file is
  // still the same.
  ASSERT_EQ(check("first").status, 200);
  EXPECT_EQ(entry("first")["health"], "Connected");
}

}  // namespace
}  // namespace quorvel::testing

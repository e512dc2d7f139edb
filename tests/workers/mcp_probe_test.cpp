// Discovery against real MCP servers (the pinned everything server over stdio, the
// pinned SDK over Streamable HTTP) and against fake-mcp's misbehaviour.
#include "workers/mcp_probe.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "platform/files.h"
#include "support/scripted_server.h"
#include "workers/mcp_fixture.h"

namespace quorvel::testing {
namespace {

namespace probe = workers::mcp_probe;

// The catalog tests compare this list with keys() in order. The names are not alphabetical, so the
// match also depends on the catalog keeping its keys in the order they were inserted.
const std::vector<std::string> KINDS = {"tools", "resources", "resourceTemplates", "prompts"};

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

// The sentence a failed discovery gives; "" when it succeeds.
std::string failure(const Json& config, double seconds = 25) {
  // A fresh folder for each call serves as the working folder handed to discovery, and it stays in
  // place until discover() has returned or thrown.
  TempFolder cwd;
  try {
    probe::discover(config, cwd.path(), seconds);
  } catch (const probe::ProbeError& error) {
    // Only ProbeError becomes a sentence. Any other exception type leaves this helper and fails
    // the calling test.
    return error.what();
  }
  return "";
}

TEST(McpProbe, EverythingServerOverStdioListsAllFourKindsWithoutCallingAny) {
  TempFolder cwd;
  const Json result = probe::discover(everything_config(), cwd.path());
  EXPECT_EQ(result["status"], "connected");
  EXPECT_TRUE(probe::accepted_version(result["protocolVersion"]));
  EXPECT_EQ(result["server"]["name"], "mcp-servers/everything");
  EXPECT_EQ(keys(result["catalog"]), KINDS);
  EXPECT_FALSE(result["catalog"]["tools"].empty());
  // By default the tools come back without their input schema; the next test passes the flag that
  // asks for it.
  for (const Json& tool : result["catalog"]["tools"]) EXPECT_FALSE(tool.contains("inputSchema")) << tool;
  EXPECT_TRUE(result["truncated"].is_array());
  EXPECT_EQ(result["toolCalls"], 0);
  EXPECT_EQ(result["resourceReads"], 0);
  // The complete key list is compared, in order, so adding, dropping or moving a top-level field
  // of the result breaks this check.
  EXPECT_EQ(keys(result), (std::vector<std::string>{"status", "protocolVersion", "server", "catalog", "truncated",
                                                    "toolCalls", "resourceReads"}));
}

TEST(McpProbe, SpecificationsComeBackOnlyWhenAskedFor) {
  TempFolder cwd;
  const Json result = probe::discover(everything_config(), cwd.path(), 25, true);
  const Json& echo = result["catalog"]["tools"][0];
  // Either outcome is accepted: the schema itself, or a marker in its place saying that the
  // specification could not be given.
  EXPECT_TRUE(echo.contains("inputSchema") || echo.contains("specificationUnavailable")) << echo;
}

TEST(McpProbe, SdkServerOverHttpWithAndWithoutAnEventStore) {
  for (const bool event_store : {false, true}) {
    SCOPED_TRACE(event_store ? "with an event store" : "without an event store");
    // Each pass starts its own server child, and the pointer keeps it running until the end of the
    // pass. The token given here must equal the one in the Authorization header below; a different
    // one is refused, as the "wrong bearer" case shows.
    auto server = HttpServer::sdk("sdk-token", event_store);
    TempFolder cwd;
    const Json config = {{"type", "http"}, {"url", server->url()}, {"headers", {{"Authorization", "Bearer sdk-token"}}}};
    const Json result = probe::discover(config, cwd.path());
    EXPECT_EQ(result["status"], "connected");
    EXPECT_EQ(result["server"], (Json{{"name", "sdk-loopback"}, {"version", "1.0.0"}}));
    EXPECT_EQ(keys(result["catalog"]), KINDS);
    // Whole-array equality also proves that nothing beyond name, title and description is returned
    // for a tool.
    EXPECT_EQ(result["catalog"]["tools"], (Json::array({{{"name", "add"}, {"title", "Add"}, {"description", "Adds two numbers."}}})));
    EXPECT_EQ(result["catalog"]["resourceTemplates"][0]["uriTemplate"], "memo://note/{id}");
  }
}

// Runs a table of broken configurations and servers through failure() and compares the exact
// sentence. The HTTP servers are locals of the test, so they are still listening when the loop
// reaches their cases.
TEST(McpProbe, EachMisbehaviourEndsWithItsSentence) {
  auto unauthorised = HttpServer::sdk("right", false);
  const auto fake = [](const std::string& scenario) { return HttpServer::fake(scenario); };
  auto rejected = fake("401"), missing = fake("404"), redirect = fake("redirect"), session = fake("long-session");
  // Reads the address from a running server, because the port is known only once the child has
  // printed it.
  const auto http = [](const HttpServer& server) { return Json{{"type", "http"}, {"url", server.url()}}; };
  const struct {
    const char* name;
    Json config;
    std::string sentence;
  } cases[] = {
      {"missing program", {{"command", "/nonexistent/mcp-server"}}, "The configured MCP server could not be started."},
      {"no command", {{"args", {"x"}}}, "The configured MCP server could not be started."},
      {"line of 1,000,001 bytes", fake_config("long-line"), "The server returned invalid or excessive protocol output."},
      {"cursor loop", fake_config("cursor-loop"), "The server returned an invalid pagination cursor."},
      {"non-object item", fake_config("bad-item"), "The server returned an invalid tools catalog."},
      {"wrong bearer", {{"type", "http"}, {"url", unauthorised->url()}, {"headers", {{"Authorization", "Bearer wrong"}}}},
       "Authentication was rejected. Check the saved credentials."},
      {"401", http(*rejected), "Authentication was rejected. Check the saved credentials."},
      {"404", http(*missing), "The MCP endpoint returned HTTP 404."},
      {"redirect", http(*redirect), "The MCP endpoint redirected. Save its final trusted URL before checking it."},
      {"201-character session id", http(*session), "The server returned an invalid session identifier."},
      {"nothing listening", {{"type", "http"}, {"url", "http://127.0.0.1:1/mcp"}},
       "The MCP endpoint is unavailable or returned invalid protocol data."},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which one failed.
  for (const auto& test : cases) EXPECT_EQ(failure(test.config), test.sentence) << test.name;
}

// Counterpart of the "long-line" case above: 1,000,001 bytes are refused, while a line of exactly
// the limit must pass, so the bound is inclusive.
TEST(McpProbe, ALineOfExactlyTheLimitIsRead) { EXPECT_EQ(failure(fake_config("full-line")), ""); }

TEST(McpProbe, ServerPingIsAnsweredAndItsOtherRequestsRefused) {
  // fake-mcp exits, and so disconnects, unless both answers are what a client owes.
  EXPECT_EQ(failure(fake_config("ping")), "");
}

// Covers both ways out of discovery: "grandchild" succeeds, and "stall" runs out of time. In each,
// the server's whole process group must be gone afterwards.
TEST(McpProbe, NoProcessOfTheGroupOutlivesDiscovery) {
  for (const std::string scenario : {"grandchild", "stall"}) {
    SCOPED_TRACE(scenario);
    TempFolder folder;
    Json config = fake_config(scenario);
    config["env"] = {{"FAKE_MCP_PIDS", (folder / "pids").string()}};
    // The stalled server gets a budget of 2 seconds so that the timeout comes quickly; the other
    // scenario keeps the usual 25.
    const std::string sentence = failure(config, scenario == "stall" ? 2 : 25);
    EXPECT_EQ(sentence, scenario == "stall" ? "MCP discovery timed out." : "");
    std::ifstream pids(folder / "pids");
    int server = 0;
    // The first number in the file is used below as a process group id, which requires the server
    // to lead its own group.
    pids >> server;
    // A missing or empty file leaves 0 here. Stopping at that point matters, since looking for
    // group 0 would say nothing about the server.
    ASSERT_GT(server, 0);
    // Polls for up to 20 seconds. Zombies do not count as live, so a process that was killed but
    // not yet reaped passes.
    EXPECT_TRUE(group_gone(server));
  }
}

TEST(McpProbe, ChildSeesOnlyItsNamedVariablesAndTheConnectionsOwn) {
  ::setenv("FAKE_MCP_SECRET", "from-the-service", 1);
  TempFolder cwd;
  const Json without = probe::discover(fake_config("normal"), cwd.path());
  Json config = fake_config("normal");
  config["env"] = {{"FAKE_MCP_SECRET", "from-the-connection"}};
  const Json with = probe::discover(config, cwd.path());
  ::unsetenv("FAKE_MCP_SECRET");
  // The server name shows what the child saw: the plain name means the value set in this process
  // was not inherited, and the suffix below means the connection's own value arrived.
  EXPECT_EQ(without["server"]["name"], "fake-mcp");
  EXPECT_EQ(with["server"]["name"], "fake-mcp from-the-connection");
}

TEST(McpProbe, RemainingNeverPassesEightSecondsOrTheBudget) {
  probe::Client client({{"type", "http"}, {"url", "http://127.0.0.1:1/"}}, "/", 30);
  // Exact equality works because the 30 second budget is far above the cap, so the moments since
  // construction do not show.
  EXPECT_EQ(client.remaining(), std::chrono::seconds(8));
  probe::Client short_budget({{"type", "http"}, {"url", "http://127.0.0.1:1/"}}, "/", 2.5);
  // An upper bound only, as part of the 2.5 seconds has already passed by the time of the call.
  EXPECT_LE(short_budget.remaining(), std::chrono::milliseconds(2500));
  probe::Client spent({{"type", "http"}, {"url", "http://127.0.0.1:1/"}}, "/", 0);
  // A spent budget throws instead of yielding a zero or negative wait.
  EXPECT_THROW(spent.remaining(), probe::ProbeError);
}

// A scripted HTTP answer to the first POST.
std::string answer_with(const std::string& head, const std::string& body) {
  // Holds either the result as JSON text or the error sentence, so one table column can state both
  // kinds of outcome.
  std::string result;
  ScriptedServer server([&](int fd) {
    // Content-Length follows `head` directly, so every header line passed in must end with its own
    // CRLF. The length is taken from the real body, which means a reply that is cut short is so in
    // its content, not in its transfer.
    const std::string text = "HTTP/1.1 200 OK\r\n" + head + "Content-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  });
  probe::Client client({{"type", "http"}, {"url", server.url("/mcp")}}, "/", 10);
  try {
    // This is the client's first request, sent without a handshake, which is why the scripted
    // replies carry id 1.
    result = platform::json_text(client.request("tools/list"));
  } catch (const probe::ProbeError& error) {
    result = error.what();
  }
  return result;
}

TEST(McpProbe, RepliesOverHttpAreCheckedLikeAnyOther) {
  const std::string events = "Content-Type: text/event-stream\r\n";
  // In the split reply, the two data lines are joined before parsing, and a line break between
  // JSON tokens is harmless. The last case sends two lines, each shorter than the limit, whose
  // total exceeds it, so the limit applies to the stream and not to a line. A server ping is
  // refused here, although over stdio it is answered.
  const struct {
    const char* name;
    std::string head, body, expected;
  } cases[] = {
      {"json", "Content-Type: application/json\r\n", R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})", R"({"tools": []})"},
      {"priming event, then the reply", events, "id: a\ndata: \n\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n", "{}"},
      {"reply split over two data lines", events, "data: {\"jsonrpc\":\"2.0\",\ndata:\"id\":1,\"result\":{}}\n\n", "{}"},
      {"a notification first", events,
       "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\ndata:{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n", "{}"},
      {"a server ping", events, "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}\n\n",
       "Server-initiated requests are not enabled for connection discovery."},
      {"no closing blank line", events, "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n",
       "The response stream ended before its result."},
      {"id as text", "Content-Type: application/json\r\n", R"({"jsonrpc":"2.0","id":"1","result":{}})",
       "The server did not return the requested result."},
      {"error and result", "Content-Type: application/json\r\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"no"},"result":{}})", "The server rejected tools/list."},
      {"result an array", "Content-Type: application/json\r\n", R"({"jsonrpc":"2.0","id":1,"result":[]})",
       "The server returned an invalid result object."},
      {"not JSON", "Content-Type: application/json\r\n", "{nope", "The MCP endpoint is unavailable or returned invalid protocol data."},
      {"empty body", "Content-Type: application/json\r\n", "", "The server did not return the requested result."},
      {"body over the limit", "Content-Type: application/json\r\n", std::string(probe::LIMIT + 1, ' '),
       "The server response exceeded the discovery limit."},
      {"stream over the limit", events, std::string(probe::LIMIT / 2, ':') + "\n" + std::string(probe::LIMIT / 2, ':') + "\n",
       "The server response exceeded the discovery limit."},
  };
  for (const auto& test : cases) EXPECT_EQ(answer_with(test.head, test.body), test.expected) << test.name;
}

TEST(McpProbe, SessionIdentifierBounds) {
  const std::string json = "Content-Type: application/json\r\n";
  const std::string reply = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  // 200 characters is the longest identifier accepted; the "long-session" server above sends 201
  // and is refused. '~' is the last visible ASCII character.
  EXPECT_EQ(answer_with(json + "Mcp-Session-Id: " + std::string(200, '~') + "\r\n", reply), "{}");
  // '!' is the first visible ASCII character and 0x7F lies just past '~', so that last byte is
  // what gets the identifier refused.
  EXPECT_EQ(answer_with(json + "Mcp-Session-Id: !a\x7f\r\n", reply), "The server returned an invalid session identifier.");
}

}  // namespace
}  // namespace quorvel::testing

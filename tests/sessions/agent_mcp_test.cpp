// The MCP component as agent tools speak to it: the tailored catalogue, the
// protocol's corner cases and the forwarding of calls to the service, with the
// service replaced by a scripted answer.
#include <gtest/gtest.h>

#include <set>

#include "hub/agent_tool_catalog.h"
#include "platform/errors.h"
#include "sessions/agent_mcp.h"

namespace quorvel::testing {
namespace {

using sessions::agent_mcp::catalogue;
using sessions::agent_mcp::Server;

// The optional features of a session. The tests switch them on together, leave them all out, or
// set a few to chosen values.
const char* const FLAGS[] = {"scopedVault", "reviewRevisions", "conditionalSteps", "resources",
                             "sandbox",     "structuredRequests", "goals",          "operationDecisions",
                             "serviceIntegrations", "documentLibrary", "immutableArtifacts"};

// A complete configuration for one session. Without flags the members are absent instead of false,
// which must have the same effect as switching them off.
Json config(bool flags_on = true) {
  Json value = {{"url", "http://127.0.0.1:4100/api/agent-hook"},
                {"origin", "http://127.0.0.1:4100"},
                {"sessionId", "s1"},
                {"token", "secret-token"},
                {"metricsLaunchId", "x"}};
  if (flags_on)
    for (const char* flag : FLAGS) value[flag] = true;
  return value;
}

std::vector<std::string> names(const Json& tools) {
  std::vector<std::string> found;
  for (const auto& tool : tools) found.push_back(tool["name"]);
  return found;
}

// Returns a reference into the list it is given, so callers keep that list in a variable. A
// missing tool throws, which ends the test with the tool's name instead of an unclear comparison.
const Json& find(const Json& tools, const std::string& name) {
  for (const auto& tool : tools)
    if (tool["name"] == name) return tool;
  throw std::runtime_error("no tool " + name);
}

TEST(McpCatalogue, EveryFlagOnKeepsTheWholeCatalogueWithTheChiefsPlanDescription) {
  auto tools = catalogue(config());
  const auto& whole = hub::agent_tool_catalog::TOOLS();
  ASSERT_EQ(tools.size(), 28u);
  // Comparing by index checks the order as well as the content of the tools.
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (tools[i]["name"] == "plan_mission") {
      // Only the description of this tool is replaced; its input schema must stay the catalogue's
      // own.
      EXPECT_TRUE(tools[i]["description"].get<std::string>().starts_with("Tolvane chief: create a mission draft"));
      EXPECT_EQ(tools[i]["inputSchema"], whole[i]["inputSchema"]);
    } else {
      EXPECT_EQ(tools[i], whole[i]);
    }
  }
}

TEST(McpCatalogue, NoFlagsLeaveEighteenToolsWithoutTheNewerProperties) {
  auto tools = catalogue(config(false));
  auto listed = names(tools);
  // 28 tools less the ten named below leave 18.
  ASSERT_EQ(listed.size(), 18u);
  for (const char* gone : {"documents", "sandbox_exec", "integrations", "integration_request", "operation_context",
                           "task_context", "structured_result", "knowledge", "goal_context", "goal_report"})
    EXPECT_EQ(std::count(listed.begin(), listed.end(), gone), 0) << gone;
  // Tools that stay may still shrink: the properties tied to a switched-off feature disappear, and
  // the description no longer speaks of them.
  const auto& artifact = find(tools, "artifact_read");
  EXPECT_FALSE(artifact["inputSchema"]["properties"].contains("messageId"));
  EXPECT_FALSE(artifact["inputSchema"]["properties"].contains("offset"));
  EXPECT_TRUE(artifact["inputSchema"]["properties"].contains("manifest"));
  EXPECT_EQ(artifact["description"], "Read a supported text artifact from a same-project agent working copy.");
  const auto& plan = find(tools, "plan_mission");
  for (const char* gone : {"goalId", "reviewPolicy"}) EXPECT_FALSE(plan["inputSchema"]["properties"].contains(gone));
  // The removal also reaches into the schema of the single steps, not just the top level.
  EXPECT_FALSE(plan["inputSchema"]["properties"]["steps"]["items"]["properties"].contains("when"));
  // Without any flag the description is the catalogue's own text, unlike the replaced one in the
  // test above.
  EXPECT_EQ(plan["description"], find(hub::agent_tool_catalog::TOOLS(), "plan_mission")["description"]);
  const auto& write = find(tools, "vault_write");
  EXPECT_FALSE(write["inputSchema"]["properties"].contains("scope"));
  // A removed property must leave the required list too, or the schema would demand a member that
  // it no longer describes.
  EXPECT_EQ(write["inputSchema"]["required"], (Json{"kind", "title", "body"}));
  EXPECT_EQ(write["description"],
            "Record shared project decisions, rationale, plans, findings and results. Agent decisions remain proposed "
            "until adopted.");
}

// A flag is on for true and for a non-empty text, and off for 0, an empty array and null. The type
// of the value does not matter.
TEST(McpCatalogue, FlagsCountByTheirValue) {
  auto value = config(false);
  value["goals"] = true;
  value["sandbox"] = "yes";
  value["documentLibrary"] = 0;
  value["resources"] = Json::array();
  value["structuredRequests"] = nullptr;
  auto tools = catalogue(value);
  auto listed = names(tools);
  // Exactly one match is asked for, so a tool listed twice fails as well.
  auto has = [&](const char* name) { return std::count(listed.begin(), listed.end(), name) == 1; };
  EXPECT_TRUE(has("goal_context"));
  EXPECT_TRUE(has("sandbox_exec"));
  EXPECT_FALSE(has("documents"));
  EXPECT_FALSE(has("knowledge"));
  EXPECT_FALSE(has("task_context"));
  const auto& plan = find(tools, "plan_mission");
  EXPECT_TRUE(plan["inputSchema"]["properties"].contains("goalId"));
  // goalId follows the goals flag, while reviewPolicy belongs to a feature that is still off. The
  // parts of one tool are switched separately.
  EXPECT_FALSE(plan["inputSchema"]["properties"].contains("reviewPolicy"));
  // The goals flag alone is enough to bring the replaced description.
  EXPECT_TRUE(plan["description"].get<std::string>().starts_with("Tolvane chief: create"));
}

// A stand-in for the service: records each post and answers from `next`.
struct Service {
  struct Post {
    std::string url, body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::vector<Post> posts;
  // Used for each post until a test sets another one.
  platform::loopback::Answer next{200, "{}"};
  std::string failure;  // thrown as Unavailable when set

  // The returned function holds a pointer to this object, so the service has to outlive the server
  // that is given the function.
  sessions::agent_mcp::Post hook() {
    return [this](const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body, std::chrono::milliseconds deadline) {
      // Checked on each post, so a call sent with another deadline fails in whichever test makes
      // it.
      EXPECT_EQ(deadline, std::chrono::seconds(150));
      // Recorded before the failure is thrown, so posts that end in an error are counted too.
      posts.push_back({url, body, headers});
      if (!failure.empty()) throw Unavailable(failure);
      return next;
    };
  }
};

class Mcp : public ::testing::Test {
 protected:
  // Sends one line and checks the framing of the reply before parsing it. A line without any reply
  // throws, so tests that expect silence ask the server directly.
  Json ask(const std::string& line) {
    auto reply = server_.answer(line);
    if (!reply) throw std::runtime_error("no reply to " + line);
    // Messages are separated by line ends, so one inside a reply would split it in two.
    EXPECT_EQ(reply->find('\n'), std::string::npos);
    // Characters beyond ASCII must appear as JSON escapes, which makes the output independent of
    // the encoding of the pipe.
    for (unsigned char c : *reply) EXPECT_LT(c, 0x80) << *reply;
    return platform::parse_json(*reply);
  }
  // The fixed id 7 lets a test check that the reply belongs to its call.
  Json call(const Json& params) { return ask(platform::json_text(Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", params}})); }
  Json read(const std::string& uri) {
    return ask(platform::json_text(Json{{"id", 8}, {"method", "resources/read"}, {"params", {{"uri", uri}}}}));
  }

  // Declared before the server, so it is built first and destroyed last, as the function handed
  // over requires.
  Service service_;
  Server server_{config(), service_.hook()};
};

TEST_F(Mcp, AnswersTheHandshakeListsAndPingAtAnyTime) {
  // The client asks for a version the server does not know. The server answers with the one it
  // speaks instead of echoing the request or failing.
  auto first = ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})");
  // Comparing the printed text also fixes the order of the members.
  EXPECT_EQ(first.dump(),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{},"resources":{}},"serverInfo":{"name":"quorvel","version":"1.0.0"}}})");
  // The params and even the jsonrpc member may be missing without changing the answer.
  EXPECT_EQ(ask(R"({"id":1,"method":"initialize"})"), first);
  EXPECT_EQ(ask(R"({"id":"p","method":"ping"})")["result"], Json::object());
  // The cursor has no effect: the whole list is always sent at once.
  EXPECT_EQ(ask(R"({"id":2,"method":"tools/list","params":{"cursor":"x"}})")["result"]["tools"].size(), 28u);
  EXPECT_EQ(ask(R"({"id":3,"method":"resources/list"})")["result"]["resources"].size(), 3u);
  EXPECT_EQ(ask(R"({"id":4,"method":"resources/templates/list"})")["result"]["resourceTemplates"].size(), 2u);
  // All of these answers come from the server itself, so they work even when the service does not.
  EXPECT_TRUE(service_.posts.empty());
}

TEST_F(Mcp, ProtocolCornersGetTheirStandardAnswers) {
  // The cases fall into three groups. Without an id, or with a null one, a request gets no reply.
  // A line that is no JSON object gets -32603 with a null id. A readable request keeps its id and
  // gets -32601 for an unknown method or -32603 for unusable params. The case with a NUL byte
  // states its length of 25 because the text would otherwise end at that byte.
  struct Case {
    std::string line;
    Json id;       // null: the error carries a null id
    int code;      // 0: no reply at all
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr, 0},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", nullptr, 0},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", nullptr, 0},
      {"", nullptr, -32603},
      {"   \r", nullptr, -32603},
      {"{not json", nullptr, -32603},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", nullptr, -32603},
      {"42", nullptr, -32603},
      {"\"text\"", nullptr, -32603},
      {"{\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}", nullptr, -32603},
      {R"({"id":9,"method":"prompts/list"})", 9, -32601},
      {R"({"id":9})", 9, -32601},
      {R"({"id":9,"method":7})", 9, -32601},
      {R"({"id":[1],"method":"logging/setLevel"})", Json::array({1}), -32601},
      {std::string(2000, '[') + std::string(2000, ']'), nullptr, -32603},
      {std::string("{\"id\":1,\0\"method\":\"ping\"}", 25), nullptr, -32603},
      {R"({"id":9,"method":"tools/call"})", 9, -32603},
      {R"({"id":9,"method":"tools/call","params":{"arguments":{}}})", 9, -32603},
      {R"({"id":9,"method":"tools/call","params":[]})", 9, -32603},
      {R"({"id":9,"method":"resources/read","params":{}})", 9, -32603},
      {R"({"id":9,"method":"resources/read","params":{"uri":"https://example.com/"}})", 9, -32603},
  };
  // One server takes all the lines in turn, so a broken one must not disturb those after it.
  for (const auto& c : cases) {
    auto reply = server_.answer(c.line);
    if (c.code == 0) {
      // There is nothing to parse in this case, so the checks of the error are skipped.
      EXPECT_FALSE(reply) << c.line;
      continue;
    }
    ASSERT_TRUE(reply) << c.line;
    auto error = platform::parse_json(*reply);
    EXPECT_EQ(error["jsonrpc"], "2.0");
    EXPECT_EQ(error["id"], c.id) << c.line;
    EXPECT_EQ(error["error"]["code"], c.code) << c.line;
    EXPECT_TRUE(error["error"]["message"].is_string());
    // Only this wording is fixed; for the other code any text will do.
    if (c.code == -32601) { EXPECT_EQ(error["error"]["message"], "Unknown method"); }
  }
  // The incomplete calls and reads among the cases must be stopped before they reach the service.
  EXPECT_TRUE(service_.posts.empty());
  // 0, false and an empty text are ids like any other and are given back unchanged. Only an absent
  // or null id silences the reply.
  EXPECT_EQ(ask(R"({"id":0,"method":"ping"})")["id"], 0);
  EXPECT_EQ(ask(R"({"id":false,"method":"ping"})")["id"], false);
  EXPECT_EQ(ask(R"({"id":"","method":"ping"})")["id"], "");
}

TEST_F(Mcp, ResourcesAreUnknownMethodsWhenTheSessionHasNone) {
  auto value = config();
  value["resources"] = false;
  Server server(value, service_.hook());
  auto initialize = platform::parse_json(*server.answer(R"({"id":1,"method":"initialize"})"));
  // The capability disappears together with the methods, so a client is not invited to use what
  // will be refused.
  EXPECT_EQ(initialize["result"]["capabilities"], (Json{{"tools", Json::object()}}));
  // The address passed along is one that a session with resources can read, so the refusal is due
  // to the flag and not to the params.
  for (const char* method : {"resources/list", "resources/templates/list", "resources/read"}) {
    auto reply = platform::parse_json(
        *server.answer(platform::json_text(Json{{"id", 2}, {"method", method}, {"params", {{"uri", "quorvel://project/team"}}}})));
    EXPECT_EQ(reply["error"]["code"], -32601) << method;
  }
  EXPECT_TRUE(service_.posts.empty());
}

// The agent tool's strings are UTF-16: a lone surrogate in a call once left it unparsed
// and unanswered, so the agent's request waited forever. It reaches the tool as U+FFFD,
// which the tool refuses in its own words.
TEST_F(Mcp, ALoneSurrogateReachesTheToolAsAReplacementCharacter) {
  // The raw strings keep the escapes as they are, so the server has to decode them. Two halves
  // stand alone, and the third member is a proper pair that must become one character.
  auto reply = ask(R"({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": {"name": "structured_result",)"
                   R"( "arguments": {"path": "a\ud800.md", "low": "\udc00b", "pair": "\ud83d\ude00"}}})");
  EXPECT_EQ(reply["id"], 9);
  ASSERT_EQ(service_.posts.size(), 1u);
  // Only the lone halves are replaced. The pair arrives as U+1F600, so the repair does not touch
  // valid text.
  EXPECT_EQ(platform::parse_json(service_.posts[0].body)["arguments"],
            (Json{{"path", "a\uFFFD.md"}, {"low", "\uFFFDb"}, {"pair", "\U0001F600"}}));
}

TEST_F(Mcp, AToolCallIsPostedOnceToTheToolRouteWithTheSessionsToken) {
  service_.next = {200, R"({"records": [], "title": "caf\u00e9"})"};
  auto reply = call({{"name", "vault_read"}, {"arguments", {{"query", "\u00e9t\u00e9"}}}});
  ASSERT_EQ(service_.posts.size(), 1u);
  const auto& post = service_.posts[0];
  // The configuration names the hook's address; the tool route is derived from it by exchanging
  // the path.
  EXPECT_EQ(post.url, "http://127.0.0.1:4100/api/agent-tool");
  EXPECT_EQ(post.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                                          {"Authorization", "Bearer secret-token"},
                                                                          {"Origin", "http://127.0.0.1:4100"}}));
  // The body is compared as text, so the blanks after separators, the order of the members and the
  // escapes are all part of what is checked.
  EXPECT_EQ(post.body, R"({"sessionId": "s1", "name": "vault_read", "arguments": {"query": "\u00e9t\u00e9"}})");
  EXPECT_EQ(reply["id"], 7);
  // The service's answer is written out again as text for the agent, with the accented character
  // itself in place of its escape.
  EXPECT_EQ(reply["result"].dump(), (Json{{"content", {{{"type", "text"}, {"text", "{\"records\": [], \"title\": \"caf\u00e9\"}"}}}}}).dump());

  // Absent arguments become an empty object, whereas the explicit null in the next call is
  // forwarded as null.
  call({{"name", "team"}});
  EXPECT_EQ(platform::parse_json(service_.posts[1].body)["arguments"], Json::object());
  call({{"name", "team"}, {"arguments", nullptr}});
  EXPECT_TRUE(platform::parse_json(service_.posts[2].body)["arguments"].is_null());
  call({{"name", "documents"}});  // removed tools are still forwarded: the gate decides
  call({{"name", 5}});              // and so is a name that is no text
  // One call above, two about the arguments and two with unusual names make five: each call is
  // posted once and none is held back.
  EXPECT_EQ(service_.posts.size(), 5u);
  EXPECT_EQ(service_.posts.back().body, R"({"sessionId": "s1", "name": 5, "arguments": {}})");
  // 1e400 is too large for a double and becomes infinity. It is forwarded as the word Infinity,
  // which is not standard JSON, and the NUL character stays an escape.
  ask(R"({"id":3,"method":"tools/call","params":{"name":"vault_read","arguments":{"offset":1e400,"q":"a\u0000b"}}})");
  EXPECT_EQ(service_.posts.back().body,
            R"({"sessionId": "s1", "name": "vault_read", "arguments": {"offset": Infinity, "q": "a\u0000b"}})");
}

TEST_F(Mcp, RefusalsBecomeToolFailureResults) {
  const std::string prefix = "Quorvel could not perform the operation: ";
  // The error member is used when there is one: a text as it stands, an object as JSON. An empty
  // body, a page of HTML, an array or an object without that member give the general sentence. So
  // does the long case, although it is valid JSON: its body has 16,384 + 13 = 16,397 bytes. Status
  // 302 shows that refusals are not limited to codes from 400 up.
  struct Case {
    int status;
    std::string body, text;
  } cases[] = {
      {409, R"({"error": "Invalid agent identity."})", "Invalid agent identity."},
      {503, R"({"error": {"why": "x"}})", R"({"why": "x"})"},
      {409, "", "The operation was rejected."},
      {500, "<html>oops</html>", "The operation was rejected."},
      {409, "[1,2]", "The operation was rejected."},
      {409, R"({"detail": "no error member"})", "The operation was rejected."},
      {409, R"({"error": ")" + std::string(16384, 'x') + R"("})", "The operation was rejected."},
      {302, R"({"error": "Moved."})", "Moved."},
  };
  for (const auto& c : cases) {
    service_.next = {c.status, c.body};
    // A refusal arrives as a result marked isError and not as a protocol error, so the agent can
    // read the reason as the tool's output.
    auto result = call({{"name", "team"}})["result"];
    EXPECT_EQ(result.dump(), (Json{{"isError", true}, {"content", {{{"type", "text"}, {"text", prefix + c.text}}}}}).dump())
        << c.status << " " << c.body.substr(0, 40);
  }
}

TEST_F(Mcp, OtherFailuresOfACallNameThemselvesAndTheNextRequestIsServed) {
  // The service did not answer at all here, so the text of the exception itself follows the usual
  // prefix.
  service_.failure = "The loopback request failed: the service did not answer in time.";
  auto result = call({{"name", "team"}})["result"];
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["content"][0]["text"],
            "Quorvel could not perform the operation: The loopback request failed: the service did not answer in time.");
  service_.failure.clear();
  // A success status does not help if the body cannot be read: the call still ends as a tool
  // failure.
  service_.next = {200, "not json"};
  EXPECT_EQ(call({{"name", "team"}})["result"]["isError"], true);
  service_.next = {200, R"({"tamsoricImage": {"type": "image"}})"};  // an image without its detail
  EXPECT_EQ(call({{"name", "documents"}})["result"]["isError"], true);
  // The same server has failed three times by now and must still answer.
  EXPECT_EQ(ask(R"({"id":1,"method":"ping"})")["result"], Json::object());
}

TEST_F(Mcp, ImageAnswersBecomeATextAndAnImageItem) {
  Json image = {{"type", "image"}, {"mimeType", "image/png"}, {"data", "aGk="}};
  service_.next = {200, platform::json_text(Json{{"tamsoricImage", image}, {"detail", "Owner-provided reference image."}})};
  auto content = call({{"name", "documents"}, {"arguments", {{"image", true}, {"id", "d1"}}}})["result"]["content"];
  // The text comes first and the image follows unchanged, so the agent receives a picture instead
  // of its data as text.
  EXPECT_EQ(content, (Json::array({{{"type", "text"}, {"text", "Owner-provided reference image."}}, image})));
  service_.next = {200, R"({"tamsoricImage": {}, "x": 1})"};  // an empty image counts as none
  // With no image to show, the whole answer is passed on as text, including the empty member.
  EXPECT_EQ(call({{"name", "documents"}})["result"]["content"][0]["text"], R"({"tamsoricImage": {}, "x": 1})");
}

TEST_F(Mcp, MissingConfigurationIsAProtocolFailureAndNothingIsSent) {
  // One member is taken out at a time, so each of the four is shown to be needed on its own.
  for (const char* key : {"url", "token", "origin", "sessionId"}) {
    auto value = config();
    value.erase(key);
    Server server(value, service_.hook());
    // The server can be built without the member; the lack shows only when a call needs it, as a
    // protocol error under the call's own id.
    auto reply = platform::parse_json(*server.answer(R"({"id":5,"method":"tools/call","params":{"name":"team"}})"));
    EXPECT_EQ(reply["error"]["code"], -32603) << key;
    EXPECT_EQ(reply["id"], 5);
  }
  EXPECT_TRUE(service_.posts.empty());
  // A configuration that is no object at all is refused at construction.
  EXPECT_THROW(Server(Json::array(), service_.hook()), UserError);
}

TEST_F(Mcp, AResourceReadIsAToolCallWhoseAnswerBecomesTheContents) {
  service_.next = {200, R"({"agents": [{"name": "R\u00e9my"}]})"};
  auto reply = read("quorvel://project/team");
  ASSERT_EQ(service_.posts.size(), 1u);
  // The address is translated into the name and arguments of a tool, so reads take the same route
  // as tool calls.
  EXPECT_EQ(service_.posts[0].body, R"({"sessionId": "s1", "name": "team", "arguments": {}})");
  auto contents = reply["result"]["contents"];
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(contents[0].dump(), (Json{{"uri", "quorvel://project/team"},
                                      {"mimeType", "application/json"},
                                      {"text", "{\"agents\": [{\"name\": \"R\u00e9my\"}]}"}})
                                    .dump());
  // Asked again as a raw line, since parsing the reply would hide how the character was written.
  auto line = *server_.answer(R"({"id":8,"method":"resources/read","params":{"uri":"quorvel://project/team"}})");
  EXPECT_NE(line.find("R\\u00e9my"), std::string::npos) << line;  // the text holds the character, the line its escape

  read("quorvel://vault/rec-1?offset=12000");
  // The last part of the path becomes the record's id, and the offset is turned from text into the
  // number 12000.
  EXPECT_EQ(platform::parse_json(service_.posts.back().body)["arguments"], (Json{{"entryId", "rec-1"}, {"offset", 12000}}));

  service_.next = {409, R"({"error": "This vault record is unavailable."})"};
  auto refused = read("quorvel://vault/gone");
  // Unlike a tool call, a refused read is a protocol error, and its message carries the service's
  // sentence without the prefix.
  EXPECT_EQ(refused["error"], (Json{{"code", -32603}, {"message", "This vault record is unavailable."}}));

  auto sent = service_.posts.size();
  // The address has 16 + 1000 = 1016 characters and is refused by the server itself, as the
  // unchanged number of posts shows.
  auto long_uri = read("quorvel://vault/" + std::string(1000, 'a'));
  EXPECT_EQ(long_uri["error"]["message"], "Invalid resource URI.");
  EXPECT_EQ(service_.posts.size(), sent);
}

TEST(McpAddress, OnlyTheHookPathIsRewritten) {
  // The second address contains the hook's path twice and both places are exchanged. The third
  // does not contain it and is used as it stands.
  struct Case {
    std::string url, posted;
  } cases[] = {
      {"http://127.0.0.1:1/api/agent-hook", "http://127.0.0.1:1/api/agent-tool"},
      {"http://127.0.0.1:1/x/api/agent-hook/api/agent-hook", "http://127.0.0.1:1/x/api/agent-tool/api/agent-tool"},
      {"http://127.0.0.1:1/other", "http://127.0.0.1:1/other"},
  };
  for (const auto& c : cases) {
    // A new service for each case, so that the single post counted below belongs to this address.
    Service service;
    auto value = config();
    value["url"] = c.url;
    Server server(value, service.hook());
    server.answer(R"({"id":1,"method":"tools/call","params":{"name":"team"}})");
    ASSERT_EQ(service.posts.size(), 1u);
    EXPECT_EQ(service.posts[0].url, c.posted);
  }
}

}  // namespace
}  // namespace quorvel::testing

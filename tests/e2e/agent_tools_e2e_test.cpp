// The agent tool road through the running service: the real MCP component, started
// from a session's own MCP server list exactly as the agent tool starts it, speaks
// MCP on its pipes and forwards every call to /api/agent-tool.
#include <sys/stat.h>

#include <set>

#include "e2e/agent_fixture.h"

namespace quorvel::testing {
namespace {

// Start of the failure texts that call() hands back, so the tests compare this prefix plus the
// service's sentence. It is a char pointer, so a use wraps it in std::string first, because two
// pointers cannot be added.
constexpr const char* FAILED = "Quorvel could not perform the operation: ";

// Drives one agent session from both ends. open() starts a session and waits until it is idle,
// component() launches the MCP child for it, and call() sends a tool call down to exchange(),
// which trades one line for one line. The last two helpers read the project's and the service's
// databases directly, so a test can check what was stored and not just what was answered.
class AgentTools : public AgentRoad {
 protected:
  // The component of session `sid`, optionally with its agent configuration changed by `edit`.
  std::unique_ptr<platform::process::Child> component(const std::string& sid,
                                                      const std::function<void(Json&)>& edit = nullptr) {
    auto configs = service_->data() / "agent-configs";
    auto servers = platform::parse_json(platform::files::read_file(configs / (sid + ".mcp.json")))["mcpServers"];
    // The program comes first and its arguments follow in their listed order, which leaves the
    // configuration path as the last element of argv.
    std::vector<std::string> argv = {servers["quorvel"]["command"]};
    for (const auto& arg : servers["quorvel"]["args"]) argv.push_back(arg);
    // The edit below reads and replaces argv.back(), so it relies on the configuration path being
    // last.
    EXPECT_EQ(argv.back(), (configs / (sid + ".json")).string());
    if (edit) {
      auto config = platform::parse_json(platform::files::read_file(argv.back()));
      edit(config);
      // The changed copy gets its own name in the test's folder, so the session's own
      // configuration stays as it was and a later component for the same session starts from
      // unedited values.
      argv.back() = (folder_.path() / (sid + "-edited.json")).string();
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file before the child is started on it.
      std::ofstream(argv.back()) << platform::json_text(config);
    }
    return std::make_unique<platform::process::Child>(
        platform::process::Child::Spec{argv, folder_.path() / "mcp.err", {}});
  }

  // Sends one line and reads the one reply line.
  static Json exchange(platform::process::Child& mcp, const std::string& line) {
    // Use this just for lines that draw a reply. After a notification read_line() would have
    // nothing to read, so a test sends those with write() directly.
    mcp.write(line + "\n");
    auto reply = mcp.read_line();
    // Throws because ASSERT macros need a function returning void; GoogleTest reports the
    // exception as a failure of the running test.
    if (!reply) throw std::runtime_error("the MCP component ended");
    return platform::parse_json(*reply);
  }
  // The counter is shared by all components in the test process, so the ids go on rising from 1
  // across them. The reply's id is not compared here; a reply is matched to its request by order
  // alone.
  static Json request(platform::process::Child& mcp, const std::string& method, const Json& params = Json::object()) {
    static int next = 0;
    return exchange(mcp, platform::json_text(Json{{"jsonrpc", "2.0"}, {"id", ++next}, {"method", method}, {"params", params}}));
  }
  // A tool call's answer: the service's JSON value, or the failure text of a refused call.
  static Json call(platform::process::Child& mcp, const std::string& name, const Json& arguments = Json::object()) {
    // A protocol error has "error" and no "result", so the text lookup below finds null and get()
    // throws. Tests that expect such an error use request() or exchange() instead.
    auto result = request(mcp, "tools/call", {{"name", name}, {"arguments", arguments}})["result"];
    auto text = result["content"][0]["text"].get<std::string>();
    // A refusal comes back as a JSON string and a success as the parsed value, so a test tells
    // them apart by type or by comparing the whole text.
    if (result.value("isError", false)) return text;
    return platform::parse_json(text);
  }

  std::string open(const std::string& agent) {
    auto sid = start(agent);
    // The status is read again for the message, so a timeout names the state the session was stuck
    // in.
    if (!eventually([&] { return status(sid) == "idle"; })) throw std::runtime_error("session not idle: " + status(sid));
    return sid;
  }

  // Rows come in rowid order, so back() is the newest receipt. The LIKE prefix leaves out reads
  // that were recorded for other operations.
  std::vector<Json> tool_receipts() {
    Connection c(project_ / ".quorvel" / "vault" / "vault.sqlite3");
    std::vector<Json> rows;
    for (const auto& row : c.query("SELECT * FROM reads WHERE operation LIKE 'quorvel-tool:%' ORDER BY rowid"))
      rows.push_back(row.json());
    return rows;
  }

  // Returns the session's messages in the order they were inserted. Comparing the whole vector
  // checks the number of messages as well as their text, which is how the tests show that a repeat
  // added nothing.
  std::vector<std::string> bodies(const std::string& sid) {
    Connection c(service_->data() / "agent-sessions.sqlite3");
    std::vector<std::string> found;
    for (const auto& row : c.query("SELECT body FROM messages WHERE session_id=? ORDER BY rowid", {sid}))
      found.push_back(row.text("body"));
    return found;
  }
};

TEST_F(AgentTools, TheMcpComponentServesASessionThroughTheToolGate) {
  auto sid = open("quorvel-god");
  auto mcp = component(sid);

  auto hello = request(*mcp, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}});
  // The client asks for 2025-06-18 and is answered with 2024-11-05: the component states its own
  // version and does not echo the request.
  EXPECT_EQ(hello["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(hello["result"]["capabilities"], (Json{{"tools", Json::object()}, {"resources", Json::object()}}));
  // A notification gets no line: the next line answers the ping that follows it.
  mcp->write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  // The id is a string here, and it must come back as the same string. Had the notification been
  // answered, that line would be read here and the comparison would fail.
  auto pong = exchange(*mcp, R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
  EXPECT_EQ(pong, (Json{{"jsonrpc", "2.0"}, {"id", "after"}, {"result", Json::object()}}));
  // This is the count with the session's unedited configuration; the next test gets 18 once the
  // feature flags are erased.
  EXPECT_EQ(request(*mcp, "tools/list")["result"]["tools"].size(), 28u);

  auto team = request(*mcp, "resources/read", {{"uri", "quorvel://project/team"}})["result"]["contents"][0];
  EXPECT_EQ(team["uri"], "quorvel://project/team");
  auto view = platform::parse_json(team["text"].get<std::string>());
  EXPECT_EQ(view["agents"].size(), 7u);
  // Stops the test on an empty list, because the next line indexes the first session.
  ASSERT_EQ(view["sessions"].size(), 1u);
  // The token is what the tool route accepts as proof of identity, so a view that agents can read
  // must not carry it.
  EXPECT_FALSE(view["sessions"][0].contains("token"));

  // Counted beforehand, so receipts from the session's start do not matter. The write, the read by
  // id and the search then add one each, hence receipts + 3 below.
  auto receipts = tool_receipts().size();
  auto saved = call(*mcp, "vault_write", {{"kind", "decision"}, {"title", "Use SQLite"}, {"body", "Because \u00e9."}});
  EXPECT_EQ(saved["status"], "proposed");
  EXPECT_EQ(saved["agent"], "quorvel-god");
  auto read = call(*mcp, "vault_read", {{"entryId", saved["id"]}});
  EXPECT_EQ(read["body"], "Because \u00e9.");
  EXPECT_EQ(read["status"], "proposed");
  auto search = call(*mcp, "vault_read", {{"query", "SQLite"}});
  ASSERT_EQ(search["records"].size(), 1u);
  auto stored = tool_receipts();
  ASSERT_EQ(stored.size(), receipts + 3);
  EXPECT_EQ(stored.back()["operation"], "quorvel-tool:vault_read");
  // The search result names its own receipt: the readId it returns is the id of the newest stored
  // row.
  EXPECT_EQ(search["readId"], stored.back()["id"]);

  auto services = call(*mcp, "integrations");
  EXPECT_EQ(services["services"], Json::array());
  EXPECT_TRUE(services.contains("configVersion"));

  // An empty line is not JSON, so there is no id to return and the error carries null. The request
  // after it gets a normal answer, which shows that the bad line did not end the component.
  auto garbage = exchange(*mcp, "");
  EXPECT_EQ(garbage["id"], nullptr);
  EXPECT_EQ(garbage["error"]["code"], -32603);
  EXPECT_EQ(exchange(*mcp, R"({"jsonrpc":"2.0","id":9,"method":"prompts/list"})")["error"]["code"], -32601);

  // The pause goes to the service while the component keeps running. The next call is therefore
  // refused by the service, and the refusal arrives as a tool failure text and not as a protocol
  // error.
  auto paused = act("control", {{"sessionId", sid}, {"control", "pause"}});
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(call(*mcp, "team"), std::string(FAILED) +
                                    "Tools are blocked or this session is stopped. The owner must resume it before "
                                    "another operation.");
  // End of input is the component's signal to finish, and it must do so with status 0.
  mcp->close_input();
  EXPECT_TRUE(mcp->wait_for(5s));
  EXPECT_EQ(mcp->exit_status(), 0);
}

TEST_F(AgentTools, IdentityFlagsAndRolesAreTheServicesToDecide) {
  auto chief = open("quorvel-god");
  // The component starts with the wrong token all the same; the refusal comes when the service
  // sees the first call.
  auto forged = component(chief, [](Json& config) { config["token"] = "not-the-session-token"; });
  EXPECT_EQ(call(*forged, "team"), std::string(FAILED) + "Invalid agent identity.");

  // A flag missing from the configuration counts as switched off. Erasing these eleven takes the
  // tool list from 28 to 18, so flags and tools do not pair one to one.
  auto older = component(chief, [](Json& config) {
    for (const char* flag : {"scopedVault", "reviewRevisions", "conditionalSteps", "resources", "sandbox",
                             "structuredRequests", "goals", "operationDecisions", "serviceIntegrations",
                             "documentLibrary", "immutableArtifacts"})
      config.erase(flag);
  });
  EXPECT_EQ(request(*older, "tools/list")["result"]["tools"].size(), 18u);
  // Without its flag the resources method is answered like an unknown one, with the same -32601
  // that prompts/list gets above.
  EXPECT_EQ(request(*older, "resources/list")["error"]["code"], -32601);

  auto ada = open("quorvel-coding-ada");
  auto specialist = component(ada);
  // The component passes the call on, and the service refuses it by the role of the session's
  // agent.
  EXPECT_EQ(call(*specialist, "plan_mission", {{"commandId", platform::uuid::v4()}, {"title", "T"}}),
            std::string(FAILED) + "The Tolvane chief prepares city mission plans.");
}

TEST_F(AgentTools, TheDocumentsToolReadsTheLibraryInTheSessionsScope) {
  const auto store = [&](const std::string& name, Json scope) {
    Json body = {{"projectPath", path_}, {"action", "paste"}, {"commandId", platform::uuid::v4()},
                 {"title", name},        {"text", "Shared cache policy notes for " + name}};
    // Scope entries are laid over the base body. An empty object adds nothing, and the document is
    // then visible to both agents below.
    for (const auto& [key, value] : scope.items()) body[key] = value;
    auto answer = service_->post("/api/library", body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["id"].get<std::string>();
  };
  const auto shared = store("shared", Json::object());
  const auto private_one = store("private", {{"scope", "agent"}, {"scopeKey", "quorvel-god"}});
  auto ada = component(open("quorvel-coding-ada"));
  // Two documents are stored but one is counted: the listing leaves the chief's private one out of
  // the total too.
  auto listed = call(*ada, "documents");
  EXPECT_EQ(listed["documentCount"], 1);
  EXPECT_EQ(listed["documents"][0]["id"], shared);
  EXPECT_FALSE(listed.contains("vaultRevision"));
  // With an id given, the answer is that document even though ranked is set; hits appear in the
  // ranked query further down, which has no id.
  EXPECT_EQ(call(*ada, "documents", {{"id", shared}, {"ranked", true}})["id"], shared);
  EXPECT_EQ(call(*ada, "documents", {{"id", private_one}}),
            std::string(FAILED) + "This document is unavailable in the current scope.");
  auto ranked = call(*ada, "documents", {{"ranked", true}, {"query", "cache policy"}});
  ASSERT_EQ(ranked["hits"].size(), 1u);
  EXPECT_EQ(ranked["hits"][0]["docId"], shared);
  auto chief = component(open("quorvel-god"));
  EXPECT_EQ(call(*chief, "documents")["documentCount"], 2);
  EXPECT_EQ(call(*chief, "documents", {{"id", private_one}})["id"], private_one);
}

TEST_F(AgentTools, DelegationOpensTheWorkersSessionAndItsReportReachesTheChief) {
  auto chief = open("quorvel-god");
  auto mcp = component(chief);
  auto command = platform::uuid::v4();
  // The command id is fixed here so that the same arguments can be sent twice and recognised as
  // one command.
  Json args = {{"agentId", "quorvel-coding-head"}, {"instruction", "Review the app."}, {"commandId", command}};
  auto delegated = call(*mcp, "delegate", args);
  // A refusal would be a string, and looking up "sessionId" in it would throw; stopping here
  // prints the refusal instead.
  ASSERT_TRUE(delegated.is_object()) << delegated;
  auto worker = delegated["sessionId"].get<std::string>();
  EXPECT_EQ(delegated["id"], command);
  EXPECT_EQ(delegated["duplicate"], false);
  EXPECT_EQ(bodies(worker), std::vector<std::string>{"DELEGATED BY Tolvane Chief:\nReview the app."});
  EXPECT_EQ(column("SELECT child AS value FROM delegation_commands WHERE id=?", command), worker);
  EXPECT_EQ(column("SELECT parent_session AS value FROM sessions WHERE id=?", worker), chief);
  // Two starts are expected: the chief's own and then the worker's.
  ASSERT_TRUE(eventually([&] { return log("start").size() == 2; }));  // the fake agent of the worker
  auto handoffs = [&] { return column("SELECT COUNT(*) AS value FROM events WHERE session_id=? AND kind='handoff'", chief); };
  EXPECT_EQ(handoffs(), "1");

  auto repeated = call(*mcp, "delegate", args);
  // The repeat returns the same worker session but a shorter answer, without the command id. The
  // message and handoff counts below stay at 1.
  EXPECT_EQ(repeated, (Json{{"sessionId", worker}, {"status", "queued"}, {"duplicate", true}}));
  EXPECT_EQ(bodies(worker).size(), 1u);
  EXPECT_EQ(handoffs(), "1");

  // The worker's session must have left "starting" before a component speaks for it.
  ASSERT_TRUE(eventually([&] { return status(worker) != "starting"; }));
  auto reporter = component(worker);
  auto report = platform::uuid::v4();
  Json summary = {{"summary", "The app is fine."}, {"commandId", report}};
  EXPECT_EQ(call(*reporter, "report", summary), (Json{{"id", report}, {"duplicate", false}}));
  EXPECT_EQ(call(*reporter, "report", summary), (Json{{"id", report}, {"duplicate", true}}));
  // One message after two identical reports: the second was answered as a duplicate and not
  // delivered again.
  EXPECT_EQ(bodies(chief), std::vector<std::string>{"REPORT FROM Coding Head (session " + worker + "):\nThe app is fine."});
  // The report's handoff event is recorded on the session that reports, not on the chief that
  // receives it.
  EXPECT_EQ(column("SELECT COUNT(*) AS value FROM events WHERE session_id=? AND kind='handoff'", worker), "1");
}

TEST_F(AgentTools, TheToolRouteRefusesForgedAndMalformedCalls) {
  auto sid = open("quorvel-god");
  auto token = column("SELECT token AS value FROM sessions WHERE id=?", sid);
  // The first three cases spoil just the header: none, a token short of its first character, and a
  // second space after Bearer. The rest send the right token with a bad body. A missing name gives
  // 404 with the key as its text, while a name of the wrong type gives 409 as an unknown tool.
  struct Case {
    Json body;
    std::string authorization;
    int status;
    std::string error;
  } cases[] = {
      {{{"sessionId", sid}, {"name", "team"}}, "", 409, "Invalid agent identity."},
      {{{"sessionId", sid}, {"name", "team"}}, "Bearer " + token.substr(1), 409, "Invalid agent identity."},
      {{{"sessionId", sid}, {"name", "team"}}, "Bearer  " + token, 409, "Invalid agent identity."},
      {{{"sessionId", 5}, {"name", "team"}}, "Bearer " + token, 409,
       "This agent session belongs to a different project or is unavailable."},
      {{{"sessionId", sid + std::string(1, '\0')}, {"name", "team"}}, "Bearer " + token, 409,
       "This agent session belongs to a different project or is unavailable."},
      {{{"sessionId", sid}, {"name", "team\u0007"}}, "Bearer " + token, 409, "Unknown Quorvel tool."},
      {{{"sessionId", sid}, {"name", 7}}, "Bearer " + token, 409, "Unknown Quorvel tool."},
      {{{"sessionId", sid}}, "Bearer " + token, 404, "name"},
      {{{"sessionId", sid}, {"name", "vault_read"}, {"arguments", {{"entryId", "x"}, {"offset", 1e300}}}},
       "Bearer " + token, 409, "This vault record is unavailable."},
  };
  for (const auto& c : cases) {
    auto answer = service_->request("POST", "/api/agent-tool", platform::json_text(c.body),
                                    {{"Authorization", c.authorization}, {"Cookie", ""}});
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.json()["error"], c.error) << c.body;
  }
  // The token is right this time, so the 403 is owed to the foreign Origin header alone.
  auto answer = service_->request("POST", "/api/agent-tool", platform::json_text(Json{{"sessionId", sid}, {"name", "team"}}),
                                  {{"Authorization", "Bearer " + token}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(answer.status, 403);
}

TEST_F(AgentTools, AServiceThatStopsFailsTheCallAndTheComponentGoesOn) {
  auto sid = open("quorvel-coding-ada");
  auto mcp = component(sid);
  EXPECT_TRUE(call(*mcp, "team").is_object());
  // SIGKILL cannot be handled, so the service gets no chance to shut down in order. wait() then
  // makes sure it is gone before the next call.
  service_->process().signal(SIGKILL);
  service_->wait();
  auto failed = call(*mcp, "team");
  ASSERT_TRUE(failed.is_string());
  EXPECT_TRUE(failed.get<std::string>().starts_with(std::string(FAILED) + "The loopback request failed")) << failed;
  // The component answers a ping by itself, so it works with no service behind it.
  EXPECT_EQ(request(*mcp, "ping")["result"], Json::object());
  mcp->close_input();
  EXPECT_TRUE(mcp->wait_for(5s));
  EXPECT_EQ(mcp->exit_status(), 0);
}

TEST(McpComponent, AConfigurationItCannotReadEndsItAtStart) {
  TempFolder folder;
  auto fifo = folder.path() / "fifo.json";
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang; the ten
  // second limit on the run bounds that.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto broken = folder.path() / "broken.json";
  std::ofstream(broken) << "{\"url\": ";
  auto list = folder.path() / "list.json";
  std::ofstream(list) << "[]";
  // Covers a missing file, a pipe, JSON cut off after a key, valid JSON that is not an object, and
  // a folder.
  for (const auto& config : {folder.path() / "missing.json", fifo, broken, list, folder.path()}) {
    auto run = platform::process::run(
        {(installation() / "bin" / "quorvel-service").string(), "--component", "mcp", config.string()},
        "{\"id\":1,\"method\":\"ping\"}\n", std::chrono::seconds(10));
    EXPECT_EQ(run.status, 1) << config;
    // A ping is waiting on the input, so empty output shows that the component ended before it
    // answered anything.
    EXPECT_EQ(run.out, "") << config;
    EXPECT_NE(run.err.find("Quorvel could not load its MCP configuration"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace quorvel::testing

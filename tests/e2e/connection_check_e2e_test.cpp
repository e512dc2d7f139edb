// Connection checks through the running service: the owner saves MCP connections with
// POST /api/connections, checks them against the pinned everything server, our SDK
// script and fake-mcp, and reads the receipts in GET /api/connections.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "platform/files.h"
#include "service_fixture.h"
#include "workers/mcp_fixture.h"

namespace quorvel::testing {
namespace {

// Each test runs against a fresh project folder and its own signed-in service process, with the
// folder connected before the test body starts. Writes are guarded by a version number, so the
// save and check helpers read the current one just before they post, and a test can chain them
// without keeping count. Results are mostly read back with a separate GET through entry(), which
// shows what the service kept rather than what it answered. The refusal test posts through act()
// instead, because it has to choose the version and id itself.
class ConnectionChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project);
    std::ofstream(project / "README.md") << "# Demo\n";
    service = std::make_unique<ServiceProcess>();
    service->sign_in();
    project_path = service->connect(project);
  }
  int version() { return service->get("/api/connections").json()["version"].get<int>(); }
  // Takes the body by value, so adding projectPath leaves the caller's object alone. The status is
  // not checked here, which lets callers look at refusals too.
  HttpAnswer act(Json body) {
    body["projectPath"] = project_path;
    return service->post("/api/connections", body);
  }
  Json save(const std::string& id, const Json& config) {
    const HttpAnswer saved = act({{"action", "save"}, {"version", version()}, {"id", id}, {"name", "Server " + id},
                                  {"enabled", true}, {"config", config}});
    // EXPECT is used because ASSERT needs a function returning void; a failed save is recorded and
    // the test goes on.
    EXPECT_EQ(saved.status, 200) << saved.body;
    return saved.json();
  }
  HttpAnswer check(const std::string& id) {
    // Goes through request() rather than act() because it passes more arguments than post() is
    // given, so it has to add projectPath itself.
    return service->request("POST", "/api/connections",
                            platform::json_text(Json{{"action", "check"}, {"version", version()}, {"id", id},
                                                     {"projectPath", project_path}}),
                            {}, 60);
  }
  // The connection's entry in the view.
  Json entry(const std::string& id) {
    // The view needs a name: looping directly over a member of the temporary returned by json()
    // would leave the loop with a dangling reference. An id that matches nothing gives a null
    // value.
    const Json view = service->get("/api/connections").json();
    for (const Json& connection : view["connections"])
      if (connection["id"] == id) return connection;
    return Json();
  }

  TempFolder temp;
  // Built from temp, so it must be declared after it. Members are destroyed in reverse order, so
  // the service goes before the folder it works in.
  fs::path project = temp / "project";
  std::string project_path;
  std::unique_ptr<ServiceProcess> service;
};

TEST_F(ConnectionChecks, EverythingServerChecksConnectedAndTheViewCarriesItUntilTheConfigurationChanges) {
  // Before any save the version is 0. The whole object is compared, so an added or missing key
  // fails as well.
  EXPECT_EQ(service->get("/api/connections").json(),
            (Json{{"version", 0}, {"connections", Json::array()}, {"connectionChecks", true}}));
  save("everything", everything_config());
  const HttpAnswer checked = check("everything");
  ASSERT_EQ(checked.status, 200) << checked.body;
  const Json receipt = entry("everything")["check"];
  // The answer to the check and a later GET must carry the same receipt.
  EXPECT_EQ(checked.json()["connections"][0]["check"], receipt);
  EXPECT_EQ(receipt["status"], "connected");
  EXPECT_EQ(receipt["server"]["name"], "mcp-servers/everything");
  std::vector<std::string> kinds;
  for (const auto& [key, value] : receipt["catalog"].items()) kinds.push_back(key);
  // This order is not alphabetical, so the comparison holds only while Json keeps keys in
  // insertion order; a sorted object would put prompts first.
  EXPECT_EQ(kinds, (std::vector<std::string>{"tools", "resources", "resourceTemplates", "prompts"}));
  EXPECT_EQ(receipt["truncated"], Json::array());
  EXPECT_EQ(receipt["toolCalls"], 0);
  EXPECT_TRUE(receipt.contains("protocolVersion") && receipt.contains("checkedAt") && receipt.contains("configurationHash"));
  EXPECT_EQ(entry("everything")["health"], "Last check connected");
  // A check also leaves a record in the project's vault, titled with the connection's display name
  // rather than its id.
  const auto records = vault_records(project_path, "connection");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["title"], "Connection check: Server everything");
  EXPECT_EQ(records.back()["body"]["status"], "connected");

  // Only an added environment variable differs, yet that is enough to drop the receipt and return
  // the health text to its initial state.
  Json changed = everything_config();
  changed["env"] = {{"EXTRA", "1"}};
  save("everything", changed);
  EXPECT_EQ(entry("everything")["check"], nullptr);
  EXPECT_EQ(entry("everything")["health"], "Not checked");
}

TEST_F(ConnectionChecks, SecretsOfTheConfigurationReadRedacted) {
  auto server = HttpServer::fake("normal");
  // The secrets sit in three places: a command argument, an environment value and a request
  // header. Each has its own text, so a leak can be traced to its source.
  Json local = fake_config("normal", {"--key=argument-secret-1"});
  local["env"] = {{"FAKE_MCP_SECRET", "env-secret-2"}};
  save("local", local);
  save("remote", {{"type", "http"}, {"url", server->url()}, {"headers", {{"Authorization", "Bearer header-secret-3"}}}});
  ASSERT_EQ(check("local").status, 200);
  ASSERT_EQ(check("remote").status, 200);
  // Only the secret part is replaced: --key=argument-secret-1 keeps its --key= prefix, and the
  // second marker stands where the environment value would appear.
  EXPECT_EQ(entry("local")["check"]["server"]["name"], "fake-mcp --key=[redacted] [redacted]");
  EXPECT_EQ(entry("remote")["check"]["server"]["name"], "fake-mcp [redacted]");
  const std::string view = service->get("/api/connections").body;
  // Both checks have succeeded by now, so their receipts exist when the view, the project's
  // .quorvel folder and the service's connection-health folder are searched.
  for (const char* secret : {"argument-secret-1", "env-secret-2", "header-secret-3"}) {
    EXPECT_EQ(view.find(secret), std::string::npos) << secret;
    EXPECT_EQ(files_holding(fs::path(project_path) / ".quorvel", secret), "") << secret;
    EXPECT_EQ(files_holding(service->data() / "connection-health", secret), "") << secret;
  }
}

TEST_F(ConnectionChecks, FailuresEndInUnavailableReceiptsAndTheSdkEventStoreChecksConnected) {
  // These servers stay in scope for the whole test because the configurations below hold only
  // their URLs.
  auto rejected = HttpServer::fake("401"), missing = HttpServer::fake("404"), moved = HttpServer::fake("redirect");
  auto sdk = HttpServer::sdk("sdk-token", true);
  // Without a token the headers key is left out entirely rather than sent empty.
  const auto http = [](const HttpServer& server, const std::string& token = "") {
    Json config = {{"type", "http"}, {"url", server.url()}};
    if (!token.empty()) config["headers"] = {{"Authorization", "Bearer " + token}};
    return config;
  };
  const struct {
    const char* id;
    Json config;
    std::string detail;  // "" : connected
  } cases[] = {
      {"missing", {{"command", "/nonexistent/mcp-server"}}, "The configured MCP server could not be started."},
      {"silent", fake_config("stall"), "MCP discovery timed out."},
      {"rejected", http(*rejected), "Authentication was rejected. Check the saved credentials."},
      {"moved", http(*moved), "The MCP endpoint redirected. Save its final trusted URL before checking it."},
      {"absent", http(*missing), "The MCP endpoint returned HTTP 404."},
      {"oversized", fake_config("long-line"), "The server returned invalid or excessive protocol output."},
      {"looping", fake_config("cursor-loop"), "The server returned an invalid pagination cursor."},
      {"resumable", http(*sdk, "sdk-token"), ""},
  };
  for (const auto& test : cases) {
    save(test.id, test.config);
    const HttpAnswer checked = check(test.id);
    // A server that fails its check still gives HTTP 200; the failure is told by the receipt's
    // status and detail.
    ASSERT_EQ(checked.status, 200) << test.id << ": " << checked.body;
    const Json receipt = entry(test.id)["check"];
    EXPECT_EQ(receipt["status"], test.detail.empty() ? "connected" : "unavailable") << test.id;
    // The default lets a connected receipt without a detail field compare equal to the empty text
    // of its case.
    EXPECT_EQ(receipt.value("detail", ""), test.detail) << test.id;
    EXPECT_EQ(entry(test.id)["health"], test.detail.empty() ? "Last check connected" : "Last check unavailable");
  }
}

TEST_F(ConnectionChecks, RefusalsAndAConfigurationChangedDuringDiscovery) {
  save("normal", fake_config("normal"));
  Json stalled = fake_config("stall");
  // Names the file in which the fake leaves its process id, read at the end to see whether the
  // server was stopped.
  stalled["env"] = {{"FAKE_MCP_PIDS", (temp / "pids").string()}};
  save("stalled", stalled);
  // Adds only the action and leaves version and id to the caller; act() then adds the project
  // path.
  const auto refused = [&](const Json& body) {
    Json sent = body;
    sent["action"] = "check";
    const HttpAnswer answer = act(sent);
    EXPECT_EQ(answer.status, 409) << answer.body;
    return answer.json().value("error", "");
  };
  EXPECT_EQ(refused({{"version", version() - 1}, {"id", "normal"}}), "Connections changed. Refresh before checking this server.");
  // The version is current here, so the refusal can only come from the id.
  EXPECT_EQ(refused({{"version", version()}, {"id", "unknown"}}), "This connection is unavailable.");

  // The check blocks on the stalled server, so it runs on another thread. If a later assertion
  // leaves the test early, the future's destructor still waits for it.
  auto running = std::async(std::launch::async, [&] { return check("stalled"); });
  // The discovery record shows that the check is under way; without this wait the next request
  // could arrive first and be accepted.
  ASSERT_TRUE(eventually([&] { return !vault_records(project_path, "mcp-discovery", "reads").empty(); }));
  // The refused check is for a different connection, so one running check blocks the others too.
  EXPECT_EQ(refused({{"version", version()}, {"id", "normal"}}), "Another connection check is running. Wait for its result.");
  Json edited = stalled;
  // One more argument makes the configuration differ from the one under discovery, while the save
  // itself is accepted during the running check.
  edited["args"].push_back("edited");
  save("stalled", edited);
  const HttpAnswer answer = running.get();
  EXPECT_EQ(answer.status, 409) << answer.body;
  EXPECT_EQ(answer.json().value("error", ""), "The connection changed during discovery. Its old result was not saved.");
  EXPECT_EQ(entry("stalled")["check"], nullptr);
  std::ifstream pids(temp / "pids");
  int server = 0;
  pids >> server;
  // The value stays 0 when the file is missing or empty, and 0 is no usable process id for the
  // group test below.
  ASSERT_GT(server, 0);
  EXPECT_TRUE(group_gone(server));
  // A later check succeeds, so the abandoned one no longer holds the place of the running check.
  EXPECT_EQ(check("normal").status, 200);
}

}  // namespace
}  // namespace quorvel::testing

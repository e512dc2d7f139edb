// The road of a session through the running service with the real Claude Code
// command-line tool (the pinned package that the test build installs), signed in with
// an API key and talking to the scripted Messages API of the fake endpoint on loopback.
// No key is pressed by the test: everything goes through POST and GET /api/agent-sessions.
#include <gmock/gmock.h>
#include <signal.h>

#include <fstream>

#include "e2e/agent_fixture.h"
#include "platform/crypto.h"
#include "platform/uuid.h"
#include "support/fake_endpoint.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

const std::string KEY = "sk-ant-road-5e1f";

// The programs of the pinned agent CLIs, installed by the test build beside the fakes.
fs::path agent_clis() { return fs::path(QUORVEL_FAKES_DIR).parent_path() / "agent-clis" / "node_modules" / ".bin"; }

class ClaudeRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PATH", "HOME", "QUORVEL_CREDENTIAL_KEY_FILE"}) saved_[name] = std::getenv(name) ? std::getenv(name) : "";
    fs::create_directories(folder_.path() / "home");
    auto key = folder_.path() / "credential.key";
    std::ofstream(key, std::ios::binary) << platform::crypto::random_bytes(32);
    fs::permissions(key, fs::perms::owner_read);
    ::setenv("QUORVEL_CREDENTIAL_KEY_FILE", key.c_str(), 1);
    ::setenv("PATH", (agent_clis().string() + ":" + saved_["PATH"]).c_str(), 1);
    ::setenv("HOME", (folder_.path() / "home").c_str(), 1);
    fs::create_directories(project_ / "src");
    std::ofstream(project_ / "src" / "app.js") << "console.log('road');\n";
    platform::process::run({"git", "init", "-q", project_.string()}, "", 30s);
    service_ = std::make_unique<ServiceProcess>();
    service_->sign_in();
    path_ = service_->connect(project_);
    auto saved = service_->post("/api/provider-settings", Json{{"action", "save"},
                                                               {"version", 0},
                                                               {"provider", "claude"},
                                                               {"authMode", "api-key"},
                                                               {"model", "claude-road-model"},
                                                               {"baseUrl", "http://127.0.0.1:" + std::to_string(model_.port())},
                                                               {"secret", KEY}});
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  void TearDown() override {
    service_.reset();
    for (int pid : claude_pids()) ::kill(pid, SIGKILL);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  HttpAnswer act(const std::string& action, Json body = Json::object()) {
    body["projectPath"] = path_;
    body["action"] = action;
    return service_->post("/api/agent-sessions", body);
  }

  Json view(const std::string& sid) { return session_view(*service_, sid); }

  std::string status(const std::string& sid) { return session_status(*service_, sid); }

  std::string message(const std::string& sid, const std::string& text) {
    auto queued = act("message", {{"sessionId", sid}, {"text", text}, {"commandId", platform::uuid::v4()}});
    if (queued.status != 200) throw std::runtime_error(queued.body);
    return queued.json()["id"];
  }

  std::string message_status(const std::string& sid, const std::string& id) {
    auto state = view(sid);
    for (const auto& entry : state["messages"])
      if (entry["id"] == id) return entry["status"];
    return "";
  }

  std::vector<std::string> replies(const std::string& sid) {
    std::vector<std::string> bodies;
    auto state = view(sid);
    for (const auto& entry : state["replies"]) bodies.push_back(entry["body"]);
    return bodies;
  }

  // The events of one kind, oldest first.
  std::vector<Json> events(const std::string& sid, const std::string& kind) {
    std::vector<Json> found;
    auto state = view(sid);
    for (const auto& entry : state["events"])
      if (entry["kind"] == kind) found.push_back(entry);
    return found;
  }

  // The tool-use requests of the model's turns: the Messages requests that offer tools.
  std::vector<Json> turns() {
    std::vector<Json> found;
    for (const auto& request : model_.requests())
      if (request["path"].get<std::string>().starts_with("/v1/messages") && request["body"].contains("tools") &&
          !request["body"]["tools"].empty())
        found.push_back(request);
    return found;
  }

  // The tool results that `request` hands back to the model, as JSON text.
  static std::string tool_results(const Json& request) {
    std::string results;
    for (const auto& message : request["body"]["messages"])
      if (message["content"].is_array())
        for (const auto& block : message["content"])
          if (block["type"] == "tool_result") results += block.dump();
    return results;
  }

  // The text blocks of the user's messages in `request`.
  static std::vector<std::string> user_texts(const Json& request) {
    std::vector<std::string> texts;
    for (const auto& message : request["body"]["messages"]) {
      if (message["role"] != "user") continue;
      if (message["content"].is_string()) texts.push_back(message["content"]);
      if (message["content"].is_array())
        for (const auto& block : message["content"])
          if (block["type"] == "text") texts.push_back(block["text"]);
    }
    return texts;
  }

  std::vector<int> claude_pids() {
    std::vector<int> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      auto cwd = fs::read_symlink(entry.path() / "cwd", error);
      if (!error && cwd.string().starts_with((project_ / ".quorvel").string())) pids.push_back(std::stoi(entry.path().filename()));
    }
    return pids;
  }

  std::string diagnosis(const std::string& sid) {
    std::string terminal;
    for (const auto& entry : events(sid, "terminal")) terminal += entry["body"].is_string() ? entry["body"].get<std::string>() : "";
    auto shown = terminal.size() > 3000 ? terminal.substr(terminal.size() - 3000) : terminal;
    std::string requests;
    for (const auto& request : turns()) {
      auto texts = user_texts(request);
      auto results = tool_results(request);
      requests += (texts.empty() ? std::string() : texts.back().substr(0, 80)) + " | " +
                  results.substr(results.size() > 160 ? results.size() - 160 : 0) + "\n";
    }
    return "status " + status(sid) + ", " + std::to_string(turns().size()) + " turns\nrequests:\n" + requests +
           "terminal tail: " + shown + "\nservice: " + service_->errors();
  }

  std::map<std::string, std::string> saved_;
  TempFolder folder_;
  fs::path project_ = fs::canonical(folder_.path()) / "project";
  FakeEndpoint model_;
  std::unique_ptr<ServiceProcess> service_;
  std::string path_;
};

TEST_F(ClaudeRoad, StartsUnattendedObeysEveryDecisionAndRecoversFromCancelAndFailure) {
  auto started = act("start", {{"agentId", "quorvel-coding-ada"}});
  ASSERT_EQ(started.status, 200) << started.body;
  std::string sid = started.json()["sessionId"];
  auto workspace = fs::canonical(project_ / ".quorvel" / "workspaces" / sid);
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }, 60s)) << diagnosis(sid);

  const Json bash = {{"command", "echo quorvel-road-ok"}, {"description", "Print a word"}};
  model_.script({{"key", KEY},
                 {"turns",
                  {call("Read", {{"file_path", (workspace / "src" / "app.js").string()}}), reply("app.js logs a word."),
                   call("Bash", bash), reply("The shell command waits for your decision."), call("Bash", bash),
                   reply("The command printed its word."), call("mcp__quorvel__vault_read", {{"query", "app"}}),
                   reply("The vault holds nothing about app.js yet."), {{"delay", 60000}, {"reply", "Too late."}},
                   reply("Back after the cancel."),
                   // The tool tries a request for an unknown model twice, then gives up on the turn.
                   {{"repeat", 2},
                    {"status", 404},
                    {"json", {{"type", "error"}, {"error", {{"type", "not_found_error"}, {"message", "Scripted failure."}}}}}},
                   reply("Back after the failure.")}}});

  // The owner's words reach the model as they were typed, and Read runs without a question.
  auto first = message(sid, "Please read src/app.js and tell me what it does.");
  ASSERT_TRUE(eventually([&] { return replies(sid).size() == 1; }, 60s)) << diagnosis(sid);
  EXPECT_EQ(replies(sid)[0], "app.js logs a word.");
  EXPECT_EQ(message_status(sid, first), "delivered");
  ASSERT_GE(turns().size(), 2u);
  EXPECT_THAT(user_texts(turns()[0]), ::testing::Contains("Please read src/app.js and tell me what it does."));
  auto read_result = tool_results(turns()[1]);
  EXPECT_NE(read_result.find("console.log('road')"), std::string::npos) << read_result;
  EXPECT_EQ(turns()[0]["authorization"], KEY);

  // Bash is held for the owner; the approval lets exactly that command run once.
  message(sid, "Please run the greeting command.");
  ASSERT_TRUE(eventually([&] { return !view(sid)["approvals"].empty(); }, 60s)) << diagnosis(sid);
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }, 60s)) << diagnosis(sid);
  auto approval = view(sid)["approvals"][0];
  EXPECT_EQ(approval["tool"], "Bash");
  auto decided = act("approval", {{"sessionId", sid}, {"approvalId", approval["id"]}, {"decision", "approved"}});
  ASSERT_EQ(decided.status, 200) << decided.body;
  ASSERT_TRUE(eventually([&] { return replies(sid).size() == 3; }, 60s)) << diagnosis(sid);
  EXPECT_EQ(replies(sid)[2], "The command printed its word.");
  EXPECT_NE(tool_results(turns()[5]).find("quorvel-road-ok"), std::string::npos) << tool_results(turns()[5]);

  // One of the service's own tools, through its MCP server.
  message(sid, "Check the vault for notes about app.js.");
  ASSERT_TRUE(eventually([&] { return replies(sid).size() == 4; }, 60s)) << diagnosis(sid);
  EXPECT_EQ(replies(sid)[3], "The vault holds nothing about app.js yet.");
  auto vault_result = tool_results(turns()[7]);
  EXPECT_NE(vault_result.find("Project vault policy"), std::string::npos) << vault_result;

  // The owner cancels a turn mid-way: the turn ends, and after the resume the next message is delivered.
  message(sid, "Take your time with this one.");
  ASSERT_TRUE(eventually([&] { return turns().size() == 9; }, 60s)) << diagnosis(sid);
  ASSERT_EQ(act("control", {{"sessionId", sid}, {"control", "cancel"}}).status, 200);
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }, 30s)) << diagnosis(sid);
  ASSERT_EQ(act("control", {{"sessionId", sid}, {"control", "resume"}}).status, 200);
  auto after_cancel = message(sid, "Carry on after the cancel.");
  ASSERT_TRUE(eventually([&] { return replies(sid).size() == 5; }, 60s)) << diagnosis(sid);
  EXPECT_EQ(replies(sid)[4], "Back after the cancel.");
  EXPECT_EQ(message_status(sid, after_cancel), "delivered");
  // The interrupted prompt that the tool put back was cleared: only the new words were submitted.
  EXPECT_THAT(user_texts(turns()[9]), ::testing::Contains("Carry on after the cancel."));
  EXPECT_THAT(user_texts(turns()[9]), ::testing::Not(::testing::Contains(::testing::AllOf(
                                          ::testing::HasSubstr("Take your time"), ::testing::HasSubstr("Carry on")))));

  // A failed model turn leaves the session ready for the next message.
  message(sid, "This one meets a failure.");
  ASSERT_TRUE(eventually([&] { return turns().size() == 12 && status(sid) == "idle"; }, 60s)) << diagnosis(sid);
  auto after_failure = message(sid, "Try again after the failure.");
  ASSERT_TRUE(eventually([&] { return replies(sid).size() == 6; }, 60s)) << diagnosis(sid);
  EXPECT_EQ(replies(sid)[5], "Back after the failure.");
  EXPECT_EQ(message_status(sid, after_failure), "delivered");

  auto closed = act("control", {{"sessionId", sid}, {"control", "close"}});
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(status(sid), "closed");
  EXPECT_TRUE(eventually([&] { return claude_pids().empty(); }, 10s));
  // The key never stood in a file of the service in the clear, and the tool trusted only the working copy.
  EXPECT_FALSE(fs::exists(service_->data() / "agent-configs" / (sid + ".key")));
  EXPECT_EQ(files_holding(service_->data(), KEY), "");
  auto config = platform::parse_json(platform::files::read_file(service_->data() / "agent-homes" / sid / ".claude.json"));
  EXPECT_EQ(config["projects"][workspace.string()]["hasTrustDialogAccepted"], true);
  for (const auto& [folder, settings] : config["projects"].items())
    EXPECT_TRUE(folder == workspace.string() || settings.value("hasTrustDialogAccepted", false) != true) << folder;
  EXPECT_FALSE(fs::exists(folder_.path() / "home" / ".claude.json"));
}

}  // namespace
}  // namespace quorvel::testing

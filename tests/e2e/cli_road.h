#pragma once
// A running service with a connected git project whose sessions run one of the real
// agent command-line tools (the pinned packages that the test build installs), talking
// to the scripted model APIs of the fake endpoint on loopback. No key is pressed by the
// tests: everything goes through POST and GET /api/agent-sessions.
#include <gmock/gmock.h>
#include <signal.h>

#include <fstream>
#include <map>

#include "e2e/agent_fixture.h"
#include "platform/crypto.h"
#include "platform/uuid.h"
#include "support/fake_endpoint.h"

namespace quorvel::testing {

// The programs of the pinned agent CLIs, installed by the test build beside the fakes.
inline fs::path agent_clis() { return fs::path(QUORVEL_FAKES_DIR).parent_path() / "agent-clis" / "node_modules" / ".bin"; }

class CliRoad : public ::testing::Test {
 protected:
  // Sets the service's environment (`variables` beside PATH, HOME and the credential key)
  // and makes the project; the service starts with start_service().
  void prepare(const std::map<std::string, std::string>& variables = {}) {
    auto names = std::vector<std::string>{"PATH", "HOME", "QUORVEL_CREDENTIAL_KEY_FILE"};
    for (const auto& [name, value] : variables) names.push_back(name);
    for (const auto& name : names) saved_[name] = std::getenv(name.c_str()) ? std::optional<std::string>(std::getenv(name.c_str())) : std::nullopt;
    fs::create_directories(folder_.path() / "home");
    auto key = folder_.path() / "credential.key";
    std::ofstream(key, std::ios::binary) << platform::crypto::random_bytes(32);
    fs::permissions(key, fs::perms::owner_read);
    ::setenv("QUORVEL_CREDENTIAL_KEY_FILE", key.c_str(), 1);
    ::setenv("PATH", (agent_clis().string() + ":" + saved_["PATH"].value_or("")).c_str(), 1);
    ::setenv("HOME", (folder_.path() / "home").c_str(), 1);
    for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
    fs::create_directories(project_ / "src");
    std::ofstream(project_ / "src" / "app.js") << "console.log('road');\n";
    platform::process::run({"git", "init", "-q", project_.string()}, "", 30s);
  }

  void start_service(const Json& provider_settings) {
    service_ = std::make_unique<ServiceProcess>();
    service_->sign_in();
    path_ = service_->connect(project_);
    Json saved = provider_settings;
    saved["action"] = "save";
    saved["version"] = 0;
    auto answer = service_->post("/api/provider-settings", saved);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  void TearDown() override {
    service_.reset();
    for (int pid : agent_pids()) ::kill(pid, SIGKILL);
    for (const auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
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

  // The processes running in a working copy of the project.
  std::vector<int> agent_pids() {
    std::vector<int> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      auto cwd = fs::read_symlink(entry.path() / "cwd", error);
      if (!error && cwd.string().starts_with((project_ / ".quorvel").string())) pids.push_back(std::stoi(entry.path().filename()));
    }
    return pids;
  }

  // The model's turns: the requests of the agent's API that offer it tools, oldest first.
  virtual std::vector<Json> turns() = 0;
  // The tool results that `request` hands back to the model, as JSON text.
  virtual std::string tool_results(const Json& request) = 0;
  // The texts of the user's messages in `request`.
  virtual std::vector<std::string> user_texts(const Json& request) = 0;

  // The requests to the model whose path holds `path` and that offer tools.
  std::vector<Json> offering_tools(const std::string& path) {
    std::vector<Json> found;
    for (const auto& request : model_.requests())
      if (request["path"].get<std::string>().find(path) != std::string::npos && request["body"].contains("tools") &&
          !request["body"]["tools"].empty())
        found.push_back(request);
    return found;
  }

  // Sends `text` and waits for the `count`th reply, which must be `expected`, with the message delivered.
  void answered(const std::string& sid, const std::string& text, std::size_t count, const std::string& expected) {
    awaited(sid, message(sid, text), count, expected);
  }

  // Waits for the `count`th reply, which must be `expected`, with message `id` delivered.
  void awaited(const std::string& sid, const std::string& id, std::size_t count, const std::string& expected) {
    ASSERT_TRUE(eventually([&] { return replies(sid).size() == count; }, 90s)) << diagnosis(sid);
    EXPECT_EQ(replies(sid)[count - 1], expected);
    EXPECT_EQ(message_status(sid, id), "delivered");
  }

  // Sends `text`, whose turn asks for a shell command: the command is held for the owner
  // until the session is idle, and then approved.
  void approve_held_shell(const std::string& sid, const std::string& text) {
    message(sid, text);
    ASSERT_TRUE(eventually([&] { return !view(sid)["approvals"].empty(); }, 90s)) << diagnosis(sid);
    ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }, 90s)) << diagnosis(sid);
    auto approval = view(sid)["approvals"][0];
    EXPECT_EQ(approval["tool"], "Bash");
    auto decided = act("approval", {{"sessionId", sid}, {"approvalId", approval["id"]}, {"decision", "approved"}});
    ASSERT_EQ(decided.status, 200) << decided.body;
  }

  // Sends `text`, whose turn the model holds up; once the model has been asked for
  // `asked` turns, the owner cancels, the session becomes idle, and the owner resumes it.
  void cancel_mid_turn(const std::string& sid, const std::string& text, std::size_t asked) {
    message(sid, text);
    ASSERT_TRUE(eventually([&] { return turns().size() == asked; }, 90s)) << diagnosis(sid);
    ASSERT_EQ(act("control", {{"sessionId", sid}, {"control", "cancel"}}).status, 200);
    ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }, 60s)) << diagnosis(sid);
    ASSERT_EQ(act("control", {{"sessionId", sid}, {"control", "resume"}}).status, 200);
  }

  // The session's status, the model's turns, the tail of its terminal and the service's
  // errors, for a failed wait.
  std::string diagnosis(const std::string& sid) {
    std::string requests;
    for (const auto& request : turns()) {
      auto texts = user_texts(request);
      auto results = tool_results(request);
      requests += (texts.empty() ? std::string() : texts.back().substr(0, 80)) + " | " +
                  results.substr(results.size() > 200 ? results.size() - 200 : 0) + "\n";
    }
    std::string terminal;
    for (const auto& entry : events(sid, "terminal")) terminal += entry["body"].is_string() ? entry["body"].get<std::string>() : "";
    auto shown = terminal.size() > 3000 ? terminal.substr(terminal.size() - 3000) : terminal;
    return "status " + status(sid) + ", " + std::to_string(turns().size()) + " turns\nrequests:\n" + requests +
           "terminal tail: " + shown + "\nservice: " + service_->errors();
  }

  std::map<std::string, std::optional<std::string>> saved_;
  TempFolder folder_;
  fs::path project_ = fs::canonical(folder_.path()) / "project";
  FakeEndpoint model_;
  std::unique_ptr<ServiceProcess> service_;
  std::string path_;
};

}  // namespace quorvel::testing

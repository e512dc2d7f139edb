// An endpoint session through the running service and the fake chat-completions
// server: the provider settings' model list and tool test, a rejected key, the
// launch refusal of an untested configuration, and scripted turns of the service's
// own agent loop whose tools pass the real hook chain.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/agent_fixture.h"
#include "support/fake_endpoint.h"

namespace quorvel::testing {
namespace {

// These tests configure a scripted chat endpoint as the model provider and follow a session from
// the settings call to the files it leaves. A model has to pass test-tools before a session may
// start with it, so the session tests run that check, save the same model and only then start.
// Each message then makes the service's agent loop call the endpoint, run the requested tools
// through the hooks and update a conversation file. Results are read from that file, the session
// event table, the vault and the workspace, mostly after polling, because the turn runs in the
// background.
const std::string KEY = "sk-endpoint-e2e-canary";

class EndpointRoad : public AgentRoad {
 protected:
  // Points every settings call at the fake, replacing any baseUrl the caller may have set.
  HttpAnswer settings(Json body) {
    body["baseUrl"] = endpoint_.url();
    return service_->post("/api/provider-settings", body);
  }
  // Saves the local endpoint with `model` as the installation's provider.
  void save(const std::string& model) {
    // A save must name the version it is based on, so the current view is read first. The ASSERT
    // below leaves only this helper, not the calling test.
    auto view = service_->get("/api/provider-settings").json();
    auto saved = settings({{"action", "save"}, {"version", view["version"]}, {"provider", "local"},
                           {"authMode", "none"}, {"model", model}});
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  // Reads the file from disk rather than asking the service, so it also works while the service is
  // down. The file must exist, so callers that may be early test for it first.
  Json conversation(const std::string& sid) {
    return platform::read_json_file(service_->data() / "api-conversations" / (sid + ".json"));
  }
  // Rows come in the order they were recorded. Terminal bodies are plain text and are wrapped as
  // JSON strings; bodies of other kinds are parsed as JSON.
  std::vector<Json> events(const std::string& sid, const std::string& kind) {
    Connection c(service_->data() / "agent-sessions.sqlite3");
    std::vector<Json> found;
    for (const auto& row : c.query("SELECT body FROM events WHERE session_id=? AND kind=? ORDER BY seq", {sid, kind}))
      found.push_back(kind == "terminal" ? Json(row.text("body")) : platform::parse_json(row.text("body")));
    return found;
  }
  // Vault records of a session carry its id in run_id.
  std::vector<std::string> journal(const std::string& sid) {
    Connection c(project_ / ".quorvel" / "vault" / "vault.sqlite3");
    std::vector<std::string> titles;
    for (const auto& row : c.query("SELECT title FROM records WHERE run_id=? ORDER BY seq", {sid}))
      titles.push_back(row.text("title"));
    return titles;
  }

  // The starting script offers two models and no chat turns; tests replace it through script().
  FakeEndpoint endpoint_{Json{{"models", {{"json", {{"data", {{{"id", "m1"}}, {{"id", "m2"}}}}}}}}}};
};

TEST_F(EndpointRoad, ModelsToolTestRejectedKeyAndUntestedLaunch) {
  auto listed = settings({{"action", "models"}, {"provider", "local"}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The endpoint gives only ids, so each label repeats its id.
  EXPECT_EQ(listed.json()["models"], (Json{{{"id", "m1"}, {"label", "m1"}}, {{"id", "m2"}, {"label", "m2"}}}));
  auto check = settings({{"action", "check"}, {"provider", "local"}});
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.json()["detail"],
            "Endpoint responded with 2 models. Test agent tools to verify the selected model. No model turn was started.");

  auto checks = service_->data() / "provider-tool-checks.json";
  auto tested = settings({{"action", "test-tools"}, {"provider", "local"}, {"model", "m1"}});
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.json()["toolsVerified"], true);
  // The result of a passed tool test is kept in this file, here with one entry for the one tested
  // model.
  ASSERT_TRUE(fs::exists(checks));
  EXPECT_EQ(platform::read_json_file(checks).size(), 1u);
  struct stat status {};
  ::stat(checks.c_str(), &status);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // The fake now expects a different key, so the one sent by the test is rejected.
  endpoint_.script({{"key", "sk-the-right-one"}, {"models", {{"json", {{"data", {{{"id", "m1"}}}}}}}}});
  auto rejected = settings({{"action", "models"}, {"provider", "api"}, {"secret", KEY}});
  EXPECT_EQ(rejected.status, 409);
  EXPECT_EQ(rejected.json()["error"], "API key rejected.");
  auto probe = settings({{"action", "test-tools"}, {"provider", "api"}, {"secret", KEY}, {"model", "m1"}});
  EXPECT_EQ(probe.json()["error"], "API key rejected.");
  // Shows that the key did reach the endpoint as a bearer token, so the rejection was the
  // endpoint's answer and not an earlier refusal.
  EXPECT_EQ(endpoint_.requests().back()["authorization"], "Bearer " + KEY);
  // After the rejection the key must be found neither in the service's error output nor in a file
  // of its data folder.
  EXPECT_EQ(service_->errors().find(KEY), std::string::npos);
  EXPECT_EQ(files_holding(service_->data(), KEY), "");

  endpoint_.script({{"models", {{"json", {{"data", {{{"id", "m1"}}}}}}}}});
  // Only m1 passed the tool test, so saving m2 works but starting a session with it is refused.
  save("m2");
  auto refused = act("start", {{"agentId", "quorvel-coding-ada"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"],
            "Test agent tools for this exact endpoint and model in provider settings before starting work.");
}

TEST_F(EndpointRoad, AScriptedTurnWritesReadsAndAnswers) {
  ASSERT_EQ(settings({{"action", "test-tools"}, {"provider", "local"}, {"model", "m1"}}).status, 200);
  save("m1");
  // The fake answers its chat requests in this order, whatever its script says when.
  Json turns = {call("Write", {{"file_path", "notes/hello.txt"}, {"content", "Hello from the model.\n"}}),
                call("Read", {{"file_path", "notes/hello.txt"}}), reply("The file says hello.")};
  endpoint_.script({{"turns", turns}});
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << status(sid) << service_->errors();
  message(sid, "Write notes/hello.txt, read it back and tell me what it says.");
  // The file may not exist yet when polling starts, so that is tested before it is read. The idle
  // status is awaited separately afterwards.
  ASSERT_TRUE(eventually([&] {
    return fs::exists(service_->data() / "api-conversations" / (sid + ".json")) && conversation(sid)["pending"] == false;
  })) << service_->errors() << ::testing::PrintToString(events(sid, "terminal"));
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << status(sid);

  auto workspace = project_ / ".quorvel" / "workspaces" / sid;
  EXPECT_EQ(platform::files::read_file(workspace / "notes" / "hello.txt"), "Hello from the model.\n");
  EXPECT_FALSE(fs::exists(project_ / "notes"));  // nothing reaches the owner's folder without an apply

  auto messages = conversation(sid)["messages"];
  // Six messages make up the turn: the user's text, a Write call and its result, a Read call and
  // its result, and the closing reply. Tool results are therefore at indexes 2 and 4.
  ASSERT_EQ(messages.size(), 6u) << messages;
  EXPECT_EQ(messages[0]["role"], "user");
  // The count includes the line end: "Hello from the model." has 21 characters and the newline
  // makes 22.
  EXPECT_EQ(messages[2]["content"], R"({"written": "notes/hello.txt", "characters": 22})");
  EXPECT_EQ(messages[4]["content"], R"({"text": "Hello from the model.\n", "nextOffset": null})");
  EXPECT_EQ(messages[5]["content"], "The file says hello.");

  std::vector<std::string> console;
  for (const auto& line : events(sid, "terminal")) console.push_back(line);
  // There is one waiting line for each of the three model requests, and each tool line comes
  // between two of them.
  EXPECT_EQ(console, (std::vector<std::string>{
                         "API activity console \u00b7 m1\r\nUse Chat to send messages. Tools and replies appear here; "
                         "this is not a shell.\r\n",
                         "Waiting for m1\u2026\r\n", "Tool: Write\r\n", "Waiting for m1\u2026\r\n", "Tool: Read\r\n",
                         "Waiting for m1\u2026\r\n", "The file says hello.\r\n"}));
  std::vector<std::string> hooks;
  for (const auto& event : events(sid, "hook")) hooks.push_back(event["hook_event_name"]);
  // Each of the two tool calls has its own pair of events before and after it, while the prompt
  // and the stop occur once for the whole turn.
  EXPECT_EQ(hooks, (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse",
                                             "PreToolUse", "PostToolUse", "Stop"}));
  auto titles = journal(sid);
  for (const char* name : {"PreToolUse", "PostToolUse", "Stop"})
    EXPECT_NE(std::find(titles.begin(), titles.end(), name), titles.end()) << name;
  EXPECT_FALSE(events(sid, "provider-progress").empty());  // a local model streams

  // A write to a hidden file never runs: the hook chain's refusal comes back to the model.
  turns.push_back(call("Write", {{"file_path", ".env"}, {"content", "STOLEN=1\n"}}));
  // The full list is given again with one turn added: the first three have been used, so the new
  // one answers the next request.
  endpoint_.script({{"turns", turns}});
  message(sid, "Put a secret in .env.");
  // The refused turn adds three messages to the six before: the user's text, the model's call and
  // the refusal as its tool result, at index 8.
  ASSERT_TRUE(eventually([&] { return conversation(sid)["messages"].size() == 9; })) << conversation(sid);
  auto refused = conversation(sid)["messages"][8];
  EXPECT_EQ(refused["role"], "tool");
  EXPECT_EQ(refused["content"],
            "Turn stopped: Hidden configuration files are outside the agent workspace tools. Inspect saved work before "
            "continuing; do not automatically repeat uncertain effects.");
  EXPECT_FALSE(fs::exists(workspace / ".env"));
  // The owner's own .env keeps its content, so the write reached neither the workspace nor the
  // project folder.
  EXPECT_EQ(platform::files::read_file(project_ / ".env"), "SECRET=1\n");
}

// A model request that never ends holds neither a shutdown nor a restart: the
// conversation file stays whole with its turn pending, and the resumed session's
// agent notes the interruption before it goes on.
TEST_F(EndpointRoad, ShutdownAndKillWhileTheModelAnswers) {
  ASSERT_EQ(settings({{"action", "test-tools"}, {"provider", "local"}, {"model", "m1"}}).status, 200);
  save("m1");
  // Sends one piece of text and then neither finishes nor closes the turn, which keeps the model
  // request open until the service is stopped.
  const Json stalled = {{"events", {{{"choices", {{{"delta", {{"content", "partial"}}}}}}}}}, {"done", false}, {"stall", true}};
  // One turn for each of the three messages below: two that hang and one that completes.
  Json turns = {stalled, stalled, reply("Recovered.")};
  endpoint_.script({{"models", {{"json", {{"data", {{{"id", "m1"}}}}}}}}, {"turns", turns}});
  auto chats = [&] {  // the agent's requests: the probe has no system message
    std::size_t count = 0;
    for (const auto& request : endpoint_.requests())
      if (request["path"] == "/v1/chat/completions" && request["body"]["messages"][0]["role"] == "system") ++count;
    return count;
  };
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << service_->errors();
  // A restarted service needs a new sign-in. The session must read as interrupted before it is
  // resumed, and it keeps its id, so the same conversation file is continued.
  auto resume = [&] {
    service_->start();
    service_->sign_in();
    EXPECT_EQ(status(sid), "interrupted");
    auto resumed = act("start", {{"agentId", "quorvel-coding-ada"}, {"resumeSessionId", sid}});
    ASSERT_EQ(resumed.status, 200) << resumed.body;
    ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << service_->errors();
  };

  message(sid, "First.");
  // Waiting for the request to arrive makes sure that the signal hits while the model is
  // answering, not before the turn has begun.
  ASSERT_TRUE(eventually([&] { return chats() == 1; }));
  service_->process().signal(SIGINT);
  EXPECT_EQ(service_->wait(), 1);  // the stalled request did not hold the shutdown
  EXPECT_EQ(conversation(sid)["pending"], true);
  resume();

  message(sid, "Second.");
  ASSERT_TRUE(eventually([&] { return chats() == 2; }));
  // SIGKILL cannot be caught, so no shutdown code runs and the file has to be complete from
  // earlier writes. wait() then makes sure the process is gone before the file is read.
  service_->process().signal(SIGKILL);
  service_->wait();
  auto history = conversation(sid);  // whole JSON after a kill
  EXPECT_EQ(history["pending"], true);
  resume();

  message(sid, "Third.");
  ASSERT_TRUE(eventually([&] { return conversation(sid)["pending"] == false; })) << conversation(sid);
  auto messages = conversation(sid)["messages"];
  std::vector<std::string> roles;
  for (const auto& message : messages) roles.push_back(message["role"]);
  // Each interrupted turn leaves the user's message followed by a system note and no assistant
  // message, so the partial text is not kept as a reply. Only the third turn ends with an answer.
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "system", "user", "system", "user", "assistant"}));
  EXPECT_TRUE(messages[1]["content"].get<std::string>().starts_with("Previous turn was interrupted."));
  EXPECT_EQ(messages.back()["content"], "Recovered.");
}

}  // namespace
}  // namespace quorvel::testing

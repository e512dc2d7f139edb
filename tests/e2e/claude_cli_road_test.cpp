// The road of a session through the running service with the real Claude Code
// command-line tool, signed in with an API key and talking to the scripted Messages API.
#include "e2e/cli_road.h"
#include "sessions/agent_submission.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

const std::string KEY = "sk-ant-road-5e1f";

class ClaudeRoad : public CliRoad {
 protected:
  void SetUp() override {
    // The tool must not update itself into the machine's global packages, where other
    // tests would find it on their search path.
    prepare({{"DISABLE_AUTOUPDATER", "1"}});
    start_service({{"provider", "claude"},
                   {"authMode", "api-key"},
                   {"model", "claude-road-model"},
                   {"baseUrl", "http://127.0.0.1:" + std::to_string(model_.port())},
                   {"secret", KEY}});
  }

  // The tool-use requests of the model's turns: the Messages requests that offer tools.
  std::vector<Json> turns() override { return offering_tools("/v1/messages"); }

  // The tool results that `request` hands back to the model, as JSON text.
  std::string tool_results(const Json& request) override {
    std::string results;
    for (const auto& message : request["body"]["messages"])
      if (message["content"].is_array())
        for (const auto& block : message["content"])
          if (block["type"] == "tool_result") results += block.dump();
    return results;
  }

  HttpAnswer automations(Json body) {
    body["projectPath"] = path_;
    return service_->post("/api/automations", body);
  }
  Json operation(const std::string& id) {
    const auto view = service_->get("/api/automations?projectPath=" + path_).json();
    for (const auto& entry : view["context"]["history"])
      if (entry["id"] == id) return entry;
    return Json();
  }
  std::string provider_id(const std::string& sid) {
    platform::sqlite::Connection c(service_->data() / "agent-sessions.sqlite3");
    return c.query_one("SELECT provider_id FROM sessions WHERE id=?", {sid})->text("provider_id");
  }
  // Runs maintenance of `kind` now; the operation once the tool's hooks completed it.
  Json maintained(const std::string& sid, const std::string& kind, const std::string& reminder = "") {
    auto run = automations({{"action", "run-context"}, {"sessionId", sid}, {"kind", kind},
                            {"commandId", platform::uuid::v4()}, {"message", reminder}});
    EXPECT_EQ(run.status, 200) << run.body;
    if (run.status != 200) return Json();
    EXPECT_EQ(run.json()["status"], "submitted");
    std::string id = run.json()["id"];
    EXPECT_TRUE(eventually([&] { return operation(id)["status"] == "completed"; }, 120s)) << operation(id) << diagnosis(sid);
    EXPECT_TRUE(eventually([&] { return status(sid) == "idle"; }, 60s)) << diagnosis(sid);
    return operation(id);
  }

  // The text blocks of the user's messages in `request`.
  std::vector<std::string> user_texts(const Json& request) override {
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
  ASSERT_NO_FATAL_FAILURE(awaited(sid, first, 1, "app.js logs a word."));
  ASSERT_GE(turns().size(), 2u);
  EXPECT_THAT(user_texts(turns()[0]), ::testing::Contains("Please read src/app.js and tell me what it does."));
  auto read_result = tool_results(turns()[1]);
  EXPECT_NE(read_result.find("console.log('road')"), std::string::npos) << read_result;
  EXPECT_EQ(turns()[0]["authorization"], KEY);
  // The turn's usage is read from the tool's own transcript and tied to the owner's message;
  // the turn is a completed span of the trace log.
  ASSERT_TRUE(eventually([&] { return view(sid)["observability"]["usage"]["available"] == true; }, 30s)) << diagnosis(sid);
  auto usage = view(sid)["observability"]["usage"];
  EXPECT_GE(usage["modelMessages"].get<int>(), 2) << usage;
  EXPECT_GE(usage["totals"]["output_tokens"].get<int>(), 10) << usage;
  auto traces = service_->get("/api/traces?sessionId=" + sid).json();
  EXPECT_GE(traces["usage"]["correlatedMessages"].get<int>(), 2) << traces["usage"];
  bool turn_completed = false;
  for (const auto& span : traces["spans"]) turn_completed = turn_completed || (span["id"] == "turn:" + first && span["status"] == "completed");
  EXPECT_TRUE(turn_completed) << traces["spans"];

  // Bash is held for the owner; the approval lets exactly that command run once.
  ASSERT_NO_FATAL_FAILURE(approve_held_shell(sid, "Please run the greeting command."));
  ASSERT_TRUE(eventually([&] { return replies(sid).size() == 3; }, 60s)) << diagnosis(sid);
  EXPECT_EQ(replies(sid)[2], "The command printed its word.");
  EXPECT_NE(tool_results(turns()[5]).find("quorvel-road-ok"), std::string::npos) << tool_results(turns()[5]);

  // One of the service's own tools, through its MCP server.
  ASSERT_NO_FATAL_FAILURE(answered(sid, "Check the vault for notes about app.js.", 4, "The vault holds nothing about app.js yet."));
  auto vault_result = tool_results(turns()[7]);
  EXPECT_NE(vault_result.find("Project vault policy"), std::string::npos) << vault_result;

  // The owner cancels a turn mid-way: the turn ends, and after the resume the next message is delivered.
  ASSERT_NO_FATAL_FAILURE(cancel_mid_turn(sid, "Take your time with this one.", 9));
  ASSERT_NO_FATAL_FAILURE(answered(sid, "Carry on after the cancel.", 5, "Back after the cancel."));
  // The interrupted prompt that the tool put back was cleared: only the new words were submitted.
  EXPECT_THAT(user_texts(turns()[9]), ::testing::Contains("Carry on after the cancel."));
  EXPECT_THAT(user_texts(turns()[9]), ::testing::Not(::testing::Contains(::testing::AllOf(
                                          ::testing::HasSubstr("Take your time"), ::testing::HasSubstr("Carry on")))));

  // A failed model turn leaves the session ready for the next message.
  message(sid, "This one meets a failure.");
  ASSERT_TRUE(eventually([&] { return turns().size() == 12 && status(sid) == "idle"; }, 60s)) << diagnosis(sid);
  ASSERT_NO_FATAL_FAILURE(answered(sid, "Try again after the failure.", 6, "Back after the failure."));

  auto closed = act("control", {{"sessionId", sid}, {"control", "close"}});
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(status(sid), "closed");
  EXPECT_TRUE(eventually([&] { return agent_pids().empty(); }, 10s));
  // The key never stood in a file of the service in the clear, and the tool trusted only the working copy.
  EXPECT_FALSE(fs::exists(service_->data() / "agent-configs" / (sid + ".key")));
  EXPECT_EQ(files_holding(service_->data(), KEY), "");
  auto config = platform::parse_json(platform::files::read_file(service_->data() / "agent-homes" / sid / ".claude.json"));
  EXPECT_EQ(config["projects"][workspace.string()]["hasTrustDialogAccepted"], true);
  for (const auto& [folder, settings] : config["projects"].items())
    EXPECT_TRUE(folder == workspace.string() || settings.value("hasTrustDialogAccepted", false) != true) << folder;
  EXPECT_FALSE(fs::exists(folder_.path() / "home" / ".claude.json"));
}

TEST_F(ClaudeRoad, CompactsAndClearsOnTheOwnersWordAndKeepsOnlyTheConversationsItAskedFor) {
  auto started = act("start", {{"agentId", "quorvel-coding-ada"}});
  ASSERT_EQ(started.status, 200) << started.body;
  std::string sid = started.json()["sessionId"];
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }, 60s)) << diagnosis(sid);
  Json turns = Json::array();
  for (int i = 0; i < 12; ++i) turns.push_back(reply("Reply " + std::to_string(i) + "."));
  model_.script({{"key", KEY}, {"turns", turns}});
  message(sid, "First task.");
  ASSERT_TRUE(eventually([&] { return replies(sid).size() == 1 && status(sid) == "idle"; }, 90s)) << diagnosis(sid);
  const auto first = provider_id(sid);

  // A reminder at the bound still runs as the tool's command: the conversation keeps its id.
  std::string reminder;
  while (reminder.size() < 700) reminder += "Keep the plan and the evidence. ";
  reminder.resize(700);
  reminder.back() = '.';
  auto compact = maintained(sid, "compact", reminder);
  EXPECT_EQ(compact["provider_before"], first);
  EXPECT_EQ(compact["provider_after"], first);
  platform::sqlite::Connection vault(project_ / ".quorvel" / "vault" / "vault.sqlite3");
  EXPECT_EQ(vault.query("SELECT 1 FROM records WHERE title='Context compact completed'").size(), 1u);
  auto count = replies(sid).size();
  message(sid, "Second task.");
  ASSERT_TRUE(eventually([&] { return replies(sid).size() == count + 1 && status(sid) == "idle"; }, 90s)) << diagnosis(sid);

  // A clear binds the tool's new conversation; later hooks carry it and pass.
  auto clear = maintained(sid, "clear");
  const auto second = provider_id(sid);
  EXPECT_NE(second, first);
  EXPECT_EQ(clear["provider_after"], second);
  {
    platform::sqlite::Connection c(service_->data() / "agent-sessions.sqlite3");
    auto lineage = c.query_one("SELECT previous_id,reason FROM provider_lineage WHERE provider_id=?", {second});
    ASSERT_TRUE(lineage);
    EXPECT_EQ(lineage->text("previous_id"), first);
    EXPECT_EQ(lineage->text("reason"), "clear");
  }
  count = replies(sid).size();
  message(sid, "Third task.");
  ASSERT_TRUE(eventually([&] { return replies(sid).size() == count + 1 && status(sid) == "idle"; }, 90s)) << diagnosis(sid);

  // A resume after close continues the new conversation.
  ASSERT_EQ(act("control", {{"sessionId", sid}, {"control", "close"}}).status, 200);
  ASSERT_TRUE(eventually([&] { return agent_pids().empty(); }, 30s));
  auto resumed = act("start", {{"agentId", "quorvel-coding-ada"}, {"resumeSessionId", sid}});
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }, 60s)) << diagnosis(sid);
  EXPECT_EQ(provider_id(sid), second);
  count = replies(sid).size();
  message(sid, "Fourth task.");
  ASSERT_TRUE(eventually([&] { return replies(sid).size() == count + 1 && status(sid) == "idle"; }, 90s)) << diagnosis(sid);

  // A clear that the service did not ask for is refused: the conversation id stays.
  auto terminal = [&] {
    std::string text;
    for (const auto& entry : events(sid, "terminal")) text += entry["body"].is_string() ? entry["body"].get<std::string>() : "";
    return text;
  };
  auto before = terminal().size();
  message(sid, "/clear");
  // The tool runs the command (its banner is drawn again for the new conversation),
  // and the service never takes that conversation on.
  ASSERT_TRUE(eventually([&] { return sessions::agent_submission::clean(terminal().substr(before)).find("ClaudeCodev2.1.351") !=
                                      std::string::npos; }, 60s)) << diagnosis(sid);
  EXPECT_FALSE(eventually([&] { return provider_id(sid) != second; }, 10s));
  platform::sqlite::Connection c(service_->data() / "agent-sessions.sqlite3");
  EXPECT_EQ(c.query("SELECT 1 FROM provider_lineage WHERE session_id=?", {sid}).size(), 1u);
}

}  // namespace
}  // namespace quorvel::testing

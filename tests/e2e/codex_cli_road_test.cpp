// The road of a session through the running service with the real Codex command-line
// tool, signed in offline with a made-up ChatGPT sign-in file and pointed at the
// scripted Responses API through the session profile (QUORVEL_CODEX_BASE_URL).
#include <algorithm>
#include <ctime>

#include "e2e/cli_road.h"
#include "platform/sqlite.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// A token in the shape of the sign-in service's: a JSON web token whose claims carry
// the account, valid for years, with no real signature.
std::string made_up_token() {
  auto encode = [](const Json& part) {
    auto text = platform::crypto::base64(platform::json_text(part));
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    text.erase(std::find(text.begin(), text.end(), '='), text.end());
    return text;
  };
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Json claims = {{"email", "owner@example.invalid"},
                 {"iat", now},
                 {"exp", now + 10LL * 365 * 86400},
                 {"https://api.openai.com/auth",
                  {{"chatgpt_plan_type", "plus"}, {"chatgpt_account_id", "acct-road"}, {"chatgpt_user_id", "user-road"}}}};
  return encode({{"alg", "none"}, {"typ", "JWT"}}) + "." + encode(claims) + ".road";
}

std::string utc_now() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  return text;
}

class CodexCliRoad : public CliRoad {
 protected:
  void SetUp() override {
    // Codex refuses to set up its sandbox helpers in a home below the temporary folder.
    platform::files::create_private_folders(codex_home_);
    platform::files::atomic_write(codex_home_ / "auth.json",
                                  platform::json_text(Json{{"OPENAI_API_KEY", nullptr},
                                                           {"tokens",
                                                            {{"id_token", token_},
                                                             {"access_token", token_},
                                                             {"refresh_token", "road-refresh"},
                                                             {"account_id", "acct-road"}}},
                                                           {"last_refresh", utc_now()}}));
    prepare({{"TAMSORIC_CODEX_HOME", codex_home_.string()}, {"QUORVEL_CODEX_BASE_URL", model_.url()}});
    start_service({{"provider", "codex"}, {"authMode", "cli-login"}, {"model", "gpt-5-codex"}});
  }

  void TearDown() override {
    CliRoad::TearDown();
    std::error_code ignored;
    fs::remove_all(codex_home_, ignored);
  }

  // The model's turns: the Responses requests that offer tools (the title requests offer none).
  std::vector<Json> turns() override { return offering_tools("/responses"); }

  // The outputs of tool calls that `request` hands back to the model, as JSON text.
  std::string tool_results(const Json& request) override {
    std::string results;
    for (const auto& item : request["body"]["input"])
      if (item.value("type", "").ends_with("call_output")) results += item["output"].dump();
    return results;
  }

  std::vector<std::string> user_texts(const Json& request) override {
    std::vector<std::string> texts;
    for (const auto& item : request["body"]["input"])
      if (item.value("type", "") == "message" && item.value("role", "") == "user")
        for (const auto& part : item["content"])
          if (part.value("type", "") == "input_text") texts.push_back(part["text"]);
    return texts;
  }

  // How many events of `kind` session `sid` recorded (the owner's view shows only the latest).
  std::int64_t recorded(const std::string& sid, const std::string& kind) {
    platform::sqlite::Connection c(service_->data() / "agent-sessions.sqlite3");
    return c.query_one("SELECT count(*) AS n FROM events WHERE session_id=? AND kind=?", {sid, kind})->integer("n");
  }

  std::string provider_id(const std::string& sid) {
    platform::sqlite::Connection c(service_->data() / "agent-sessions.sqlite3");
    auto row = c.query_one("SELECT provider_id FROM sessions WHERE id=?", {sid});
    return row ? row->text("provider_id") : "";
  }

  // Starts a session and waits until it is idle with the conversation Codex bound at its start.
  void start_bound(std::string& sid, std::string& conversation) {
    auto started = act("start", {{"agentId", "quorvel-coding-ada"}});
    ASSERT_EQ(started.status, 200) << started.body;
    sid = started.json()["sessionId"];
    ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }, 90s)) << diagnosis(sid);
    conversation = provider_id(sid);
    ASSERT_TRUE(platform::uuid::valid(conversation)) << conversation;
  }

  // The session's lineage is the one row of its first binding.
  void expect_startup_lineage(const std::string& sid, const std::string& conversation) {
    platform::sqlite::Connection c(service_->data() / "agent-sessions.sqlite3");
    auto lineage = c.query("SELECT provider_id,previous_id,reason FROM provider_lineage WHERE session_id=?", {sid});
    ASSERT_EQ(lineage.size(), 1u);
    EXPECT_EQ(lineage[0].text("provider_id"), conversation);
    EXPECT_EQ(lineage[0].text("previous_id"), "");
    EXPECT_EQ(lineage[0].text("reason"), "startup");
  }

  // The hook events that session `sid` recorded, oldest first.
  std::vector<Json> hooks(const std::string& sid) {
    platform::sqlite::Connection c(service_->data() / "agent-sessions.sqlite3");
    std::vector<Json> found;
    for (const auto& row : c.query("SELECT body FROM events WHERE session_id=? AND kind='hook' ORDER BY seq", {sid}))
      found.push_back(platform::parse_json(row.text("body")));
    return found;
  }

  // The requests the model API received at a path ending in `suffix`, oldest first.
  std::vector<Json> requests_to(const std::string& suffix) {
    std::vector<Json> found;
    for (const auto& request : model_.requests())
      if (request["path"].get<std::string>().ends_with(suffix)) found.push_back(request);
    return found;
  }

  // The owner lets agent tools run unasked, so the image tool's own rules decide.
  void run_tools_unasked() {
    auto policy = service_->get("/api/autonomy").json();
    const Json unasked = {{"mode", "workspace"},  {"maxOpenSessions", 6},  {"maxTools", 500},
                          {"maxSeconds", 7200},   {"maxTurns", 50},        {"blockedTools", Json::array()},
                          {"agents", Json::object()}, {"skipToolApprovals", true}, {"allowLocalTests", false}};
    auto saved = service_->post("/api/autonomy", {{"projectPath", path_}, {"version", policy["version"]}, {"policy", unasked}});
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  fs::path codex_home_ = fs::path(QUORVEL_FAKES_DIR).parent_path() / "codex-homes" / platform::uuid::v4();
  std::string token_ = made_up_token();
};

TEST_F(CodexCliRoad, StartsUnattendedObeysEveryDecisionAndRecoversFromCancelAndFailure) {
  auto started = act("start", {{"agentId", "quorvel-coding-ada"}});
  ASSERT_EQ(started.status, 200) << started.body;
  std::string sid = started.json()["sessionId"];
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }, 90s)) << diagnosis(sid);
  // Codex named its conversation at its first hook; a resume continues that one.
  EXPECT_TRUE(platform::uuid::valid(provider_id(sid))) << provider_id(sid);

  const Json read = {{"cmd", "cat src/app.js"}};
  const std::string vault =
      "const found = await tools.mcp__quorvel__vault_read({query: \"app\"}); text(JSON.stringify(found));";
  model_.script({{"key", token_},
                 {"turns",
                  {reply("Hello from Codex."), call("exec_command", read), reply("The command waits for your decision."),
                   call("exec_command", read), reply("app.js logs a word."),
                   {{"call", {{"name", "exec"}, {"input", vault}}}}, reply("The vault holds nothing about app.js yet."),
                   {{"delay", 60000}, {"reply", "Too late."}}, reply("Back after the cancel."),
                   {{"status", 400}, {"json", {{"error", {{"message", "Scripted failure."}, {"type", "invalid_request_error"}}}}}},
                   reply("Back after the failure.")}}});

  // The owner's words reach the model as they were typed, with the sign-in's token.
  ASSERT_NO_FATAL_FAILURE(answered(sid, "Please say hello.", 1, "Hello from Codex."));
  EXPECT_THAT(user_texts(turns()[0]), ::testing::Contains("Please say hello."));
  EXPECT_EQ(turns()[0]["authorization"], "Bearer " + token_);

  // Codex reads files through its shell: the command is held for the owner, and the
  // approval lets exactly that command run once.
  ASSERT_NO_FATAL_FAILURE(approve_held_shell(sid, "Please read src/app.js and tell me what it does."));
  EXPECT_EQ(tool_results(turns()[2]).find("console.log('road')"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return replies(sid).size() == 3; }, 90s)) << diagnosis(sid);
  EXPECT_EQ(replies(sid)[2], "app.js logs a word.");
  EXPECT_NE(tool_results(turns()[4]).find("console.log('road')"), std::string::npos) << tool_results(turns()[4]);

  // One of the service's own tools, allowed without a question, through its MCP server.
  ASSERT_NO_FATAL_FAILURE(answered(sid, "Check the vault for notes about app.js.", 4, "The vault holds nothing about app.js yet."));
  auto vault_result = tool_results(turns()[6]);
  EXPECT_NE(vault_result.find("Project vault policy"), std::string::npos) << vault_result;

  // The owner cancels a turn mid-way: the turn ends, and after the resume the next message is delivered.
  ASSERT_NO_FATAL_FAILURE(cancel_mid_turn(sid, "Take your time with this one.", 8));
  ASSERT_NO_FATAL_FAILURE(answered(sid, "Carry on after the cancel.", 5, "Back after the cancel."));

  // A failed model turn sends no hook: the service sees it end and admits the next message.
  message(sid, "This one meets a failure.");
  ASSERT_TRUE(eventually([&] { return turns().size() == 10 && status(sid) == "idle"; }, 90s)) << diagnosis(sid);
  EXPECT_EQ(recorded(sid, "turn-failed"), 1);
  ASSERT_NO_FATAL_FAILURE(answered(sid, "Try again after the failure.", 6, "Back after the failure."));

  auto closed = act("control", {{"sessionId", sid}, {"control", "close"}});
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(status(sid), "closed");
  EXPECT_TRUE(eventually([&] { return agent_pids().empty(); }, 10s));
  // Trust stood only in the session's own profile, which the close removed: no
  // configuration of Codex's own, in its home or the owner's, names any folder.
  for (const auto& entry : fs::recursive_directory_iterator(codex_home_))
    EXPECT_NE(entry.path().extension(), ".toml") << entry.path();
  EXPECT_FALSE(fs::exists(folder_.path() / "home" / ".codex"));
}

TEST_F(CodexCliRoad, BindsItsConversationAtItsOwnStartAndAResumeContinuesIt) {
  std::string sid, conversation;
  ASSERT_NO_FATAL_FAILURE(start_bound(sid, conversation));
  expect_startup_lineage(sid, conversation);
  model_.script({{"key", token_}, {"turns", {reply("Before the close."), reply("After the resume.")}}});
  ASSERT_NO_FATAL_FAILURE(answered(sid, "Say something.", 1, "Before the close."));

  // The resumed tool reports the same conversation at its start, which passes the gate.
  ASSERT_EQ(act("control", {{"sessionId", sid}, {"control", "close"}}).status, 200);
  ASSERT_TRUE(eventually([&] { return agent_pids().empty(); }, 30s));
  auto resumed = act("start", {{"agentId", "quorvel-coding-ada"}, {"resumeSessionId", sid}});
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }, 90s)) << diagnosis(sid);
  EXPECT_EQ(provider_id(sid), conversation);
  ASSERT_NO_FATAL_FAILURE(answered(sid, "Say something again.", 2, "After the resume."));
  expect_startup_lineage(sid, conversation);
}

// Codex compacts on its own when the model reports a turn near its context window: at
// the start of the next turn it asks the model for a summary, posts PreCompact,
// PostCompact and SessionStart "compact" under the same conversation id, and goes on.
TEST_F(CodexCliRoad, CompactsOnItsOwnKeepingItsConversationAndGoesOn) {
  std::string sid, conversation;
  ASSERT_NO_FATAL_FAILURE(start_bound(sid, conversation));
  // A million tokens is past the model's window: Codex compacts before the next turn.
  const Json full = {{"input_tokens", 990000}, {"input_tokens_details", {{"cached_tokens", 0}}},
                     {"output_tokens", 10000},  {"output_tokens_details", {{"reasoning_tokens", 0}}},
                     {"total_tokens", 1000000}};
  const std::string summary = "Summary: the owner asked for a long answer.";
  model_.script({{"key", token_},
                 {"turns", {{{"reply", "A long answer."}, {"usage", full}}, reply(summary), reply("After the compaction.")}}});
  ASSERT_NO_FATAL_FAILURE(answered(sid, "Give me a long answer.", 1, "A long answer."));
  ASSERT_NO_FATAL_FAILURE(answered(sid, "Carry on.", 2, "After the compaction."));
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }, 90s)) << diagnosis(sid);

  // The summary was asked for without tools, and the next turn starts from it.
  std::vector<Json> asked;
  for (const auto& request : model_.requests())
    if (request["path"].get<std::string>().ends_with("/responses") && request["body"].value("tools", Json::array()).empty() &&
        !request["body"].value("text", Json::object()).contains("format"))
      asked.push_back(request);
  ASSERT_EQ(asked.size(), 1u) << diagnosis(sid);
  EXPECT_THAT(user_texts(asked[0]), ::testing::Contains(::testing::HasSubstr("CONTEXT CHECKPOINT COMPACTION")));
  ASSERT_EQ(turns().size(), 2u) << diagnosis(sid);
  EXPECT_THAT(user_texts(turns()[1]), ::testing::Contains(::testing::HasSubstr(summary)));
  // The project's decisions that the service handed back at SessionStart "compact" come
  // after the summary and before the owner's next message.
  const auto next = turns()[1];
  std::vector<std::string> order;
  for (const auto& item : next["body"]["input"])
    for (const auto& part : item.value("content", Json::array())) {
      std::string text = part.value("text", "");
      if (text.find(summary) != std::string::npos) order.push_back("summary");
      if (item.value("role", "") == "developer" && text.starts_with("Project vault read receipt")) order.push_back("decisions");
      if (text == "Carry on.") order.push_back("message");
    }
  EXPECT_THAT(order, ::testing::ElementsAre("summary", "decisions", "message", "decisions")) << diagnosis(sid);

  // Every hook of the compaction named the same conversation, and each passed the gate.
  std::vector<std::string> after_first_turn;
  bool stopped = false;
  for (const auto& hook : hooks(sid)) {
    EXPECT_EQ(hook.value("session_id", ""), conversation) << hook.dump();
    if (stopped) after_first_turn.push_back(hook["hook_event_name"].get<std::string>() + ":" +
                                            hook.value("trigger", hook.value("source", "")));
    stopped = stopped || hook["hook_event_name"] == "Stop";
  }
  EXPECT_THAT(after_first_turn, ::testing::ElementsAre("PreCompact:auto", "PostCompact:auto", "SessionStart:compact",
                                                       "UserPromptSubmit:", "Stop:"));
  EXPECT_EQ(provider_id(sid), conversation);
  expect_startup_lineage(sid, conversation);
  platform::sqlite::Connection c(service_->data() / "agent-sessions.sqlite3");
  // The compaction is latched (a rule waits for a turn after it); no operation was opened for it.
  EXPECT_EQ(c.query("SELECT 1 FROM context_compact_latches WHERE session_id=?", {sid}).size(), 1u);
  EXPECT_TRUE(c.query("SELECT 1 FROM context_operations WHERE session_id=?", {sid}).empty());
}

// A one-pixel PNG, as the image service of the model API returns it.
const std::string PIXEL_PNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

Json image_call(const std::string& prompt) {
  return {{"call", {{"namespace", "image_gen"}, {"name", "imagegen"}, {"arguments", {{"prompt", prompt}}}}}};
}

// Codex's own image tool: the model calls image_gen.imagegen, Codex asks the model
// API's image service for the picture, saves it in its home and hands it back in its
// PostToolUse event, whose picture the service keeps as a library document.
TEST_F(CodexCliRoad, ItsOwnImageToolIsCheckedAndItsPictureKeptAsALibraryDocument) {
  ASSERT_NO_FATAL_FAILURE(run_tools_unasked());
  std::string sid, conversation;
  ASSERT_NO_FATAL_FAILURE(start_bound(sid, conversation));
  const Json picture = {{"json", {{"created", 1}, {"data", {{{"b64_json", PIXEL_PNG}}}}}}};
  model_.script({{"key", token_},
                 {"turns", {image_call("ab"), image_call("  A harbour map at dawn  "), reply("The harbour map is drawn.")}},
                 {"images", {picture}}});
  ASSERT_NO_FATAL_FAILURE(answered(sid, "Draw a map of the harbour.", 1, "The harbour map is drawn."));

  // The refused call reached the model as its reason and never the image service; the
  // allowed one asked it once, with the sign-in's token.
  EXPECT_NE(tool_results(turns()[1]).find("Use an image prompt between 3 and 4,000 characters."), std::string::npos)
      << tool_results(turns()[1]);
  const auto drawn = requests_to("/images/generations");
  ASSERT_EQ(drawn.size(), 1u) << diagnosis(sid);
  EXPECT_EQ(drawn[0]["body"]["prompt"], "  A harbour map at dawn  ");
  EXPECT_EQ(drawn[0]["authorization"], "Bearer " + token_);

  // Both calls came as the image tool's hooks; only the allowed one ran.
  std::vector<Json> pre, post;
  for (const auto& hook : hooks(sid)) {
    if (hook.value("tool_name", "") != "image_genimagegen") continue;
    (hook["hook_event_name"] == "PreToolUse" ? pre : post).push_back(hook);
  }
  ASSERT_EQ(pre.size(), 2u) << diagnosis(sid);
  ASSERT_EQ(post.size(), 1u) << diagnosis(sid);
  const std::string call_id = post[0]["tool_use_id"];
  EXPECT_EQ(pre[1]["tool_use_id"], call_id);
  EXPECT_EQ(recorded(sid, "tool-blocked"), 1);

  // Codex saved the picture in its home; the service kept the same bytes as a document.
  const auto saved = codex_home_ / "generated_images" / conversation / (call_id + ".png");
  ASSERT_TRUE(fs::is_regular_file(saved)) << saved;
  const std::string bytes = platform::files::read_file(saved);
  EXPECT_EQ(bytes, platform::crypto::base64_decode(PIXEL_PNG));
  const std::string command = platform::uuid::v5(conversation, "tamsoric-native-image:" + call_id);
  auto listing = service_->get("/api/tamsoric-media");
  ASSERT_EQ(listing.status, 200) << listing.body;
  ASSERT_EQ(listing.json()["images"].size(), 1u) << listing.body;
  const Json job = listing.json()["images"][0];
  EXPECT_EQ(job["commandId"], command);
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["prompt"], "A harbour map at dawn");
  EXPECT_EQ(job["agentId"], "quorvel-coding-ada");
  EXPECT_EQ(job["sessionId"], sid);
  ASSERT_EQ(job["images"].size(), 1u);
  EXPECT_EQ(job["images"][0]["name"], "concept-" + command.substr(0, 8) + "-1.png");
  EXPECT_EQ(job["images"][0]["sha256"], platform::crypto::sha256_hex(bytes));
  auto pixels = service_->get("/api/tamsoric-media?id=" + job["images"][0]["id"].get<std::string>());
  ASSERT_EQ(pixels.status, 200) << pixels.body;
  EXPECT_EQ(pixels.json()["mimeType"], "image/png");
  EXPECT_EQ(platform::crypto::base64_decode(pixels.json()["data"].get<std::string>()), bytes);

  // The kept hook event holds the receipt.
  ASSERT_EQ(post[0]["tool_response"].size(), 1u);
  EXPECT_EQ(post[0]["tool_response"][0]["type"], "input_text");
  EXPECT_EQ(platform::parse_json(post[0]["tool_response"][0]["text"].get<std::string>())["status"], "completed");

  // An edit of the saved picture, called from a script as the tool's description asks,
  // refers to Codex's own generated-image folder, which the rules allow: Codex sends the
  // picture to the image service and the edit is a job of its own.
  const Json edit = {{"call", {{"name", "exec"},
                               {"input", "// @exec: {\"yield_time_ms\": 120000}\nconst drawn = await tools.image_gen__imagegen("
                                         "{prompt: \"Add a lighthouse\", referenced_image_paths: [" +
                                             platform::json_text(Json(saved.string())) + "]});\ngeneratedImage(drawn);"}}}};
  Json script = {{"key", token_}, {"turns", {image_call("ab"), image_call("  A harbour map at dawn  "),
                                             reply("The harbour map is drawn."), edit, reply("The lighthouse is added.")}}};
  script["images"] = {picture, picture};
  model_.script(script);
  ASSERT_NO_FATAL_FAILURE(answered(sid, "Add a lighthouse.", 2, "The lighthouse is added."));
  const auto edits = requests_to("/images/edits");
  ASSERT_EQ(edits.size(), 1u) << diagnosis(sid);
  EXPECT_EQ(edits[0]["body"]["images"], Json::array({{{"image_url", "data:image/png;base64," + PIXEL_PNG}}}));
  auto both = service_->get("/api/tamsoric-media").json()["images"];
  ASSERT_EQ(both.size(), 2u) << both;
  EXPECT_EQ(both[0]["prompt"], "Add a lighthouse");
  EXPECT_EQ(both[0]["status"], "completed");
  EXPECT_NE(both[0]["images"][0]["id"], job["images"][0]["id"]);

  // No record of the service holds the pixels: not the hook events, the journal or the hook log.
  EXPECT_EQ(files_holding(service_->data(), PIXEL_PNG), "");
  EXPECT_EQ(files_holding(project_ / ".quorvel", PIXEL_PNG), "");
}

// When the image service fails, Codex tells the model and reports nothing more of the
// call: its job ends with the turn as failed instead of generating for good.
TEST_F(CodexCliRoad, AnImageCallThatFailsEndsAsFailedWithItsTurn) {
  ASSERT_NO_FATAL_FAILURE(run_tools_unasked());
  std::string sid, conversation;
  ASSERT_NO_FATAL_FAILURE(start_bound(sid, conversation));
  // No image is scripted: the image service answers every request with 500.
  model_.script({{"key", token_}, {"turns", {image_call("A harbour map at dawn"), reply("No picture came back.")}}});
  ASSERT_NO_FATAL_FAILURE(answered(sid, "Draw a map of the harbour.", 1, "No picture came back."));
  EXPECT_NE(tool_results(turns()[1]).find("image generation failed"), std::string::npos) << tool_results(turns()[1]);
  auto jobs = service_->get("/api/tamsoric-media").json()["images"];
  ASSERT_EQ(jobs.size(), 1u) << jobs;
  EXPECT_EQ(jobs[0]["status"], "failed");
  EXPECT_EQ(jobs[0]["detail"], "Codex did not return an image for this call. No automatic regeneration was attempted.");
  EXPECT_EQ(jobs[0]["images"], Json::array());
}

}  // namespace
}  // namespace quorvel::testing

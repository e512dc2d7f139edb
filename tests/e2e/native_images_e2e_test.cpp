// Codex's own image tool through the running service, with the fake Codex reporting
// its calls as Codex does: refused calls, an allowed call whose pictures become library
// documents while the kept hook event holds a receipt, a bad picture left for a repeat,
// and the service's own image tool pointing a Codex session to the native one.
#include "e2e/agent_fixture.h"
#include "platform/crypto.h"

namespace quorvel::testing {
namespace {

const std::string ADA = "quorvel-coding-ada";
const std::string ONE = std::string("\x89PNG\r\n\x1a\n", 8) + "first native picture";
const std::string TWO = std::string("\x89PNG\r\n\x1a\n", 8) + "second native picture";

Json picture(const std::string& prefix, const std::string& bytes) {
  return {{"type", "input_image"}, {"image_url", prefix + "," + platform::crypto::base64(bytes)}};
}

class NativeImages : public AgentRoad {
 protected:
  NativeImages() {
    fs::create_symlink(fs::path(QUORVEL_FAKES_DIR) / "fake-codex", bin_ / "codex");
    const auto home = service_->data() / "providers" / "codex";
    fs::create_directories(home);
    std::ofstream(home / "auth.json") << R"({"tokens": {"access_token": "fake-token"}})";
    auto saved = service_->post("/api/tamsoric-agent-settings",
                                {{"projectPath", path_}, {"version", 0}, {"agentId", ADA}, {"provider", "codex"}});
    if (saved.status != 200) throw std::runtime_error(saved.body);
  }
  std::vector<Json> hooks(const std::string& name) {
    std::vector<Json> found;
    for (const auto& entry : log("hook"))
      if (entry["name"] == name && entry["event"].value("tool_name", "") == "image_genimagegen") found.push_back(entry);
    return found;
  }
  Json job() {
    return platform::parse_json(column("SELECT body AS value FROM tamsoric_media WHERE ?<>''", "x"));
  }
  std::int64_t documents() {
    Connection vault(project_ / ".quorvel" / "vault" / "vault.sqlite3");
    return vault.query_one("SELECT count(*) AS n FROM knowledge_documents")->integer("n");
  }
};

TEST_F(NativeImages, AnAllowedCallsPicturesBecomeDocumentsAndLeaveNoPixelsInTheRecords) {
  const std::string call = R"(tool image_genimagegen {"prompt": "  A harbour map  "})";
  const Json response = Json::array({picture("data:image/png;base64", ONE), picture("data:image/jpeg;base64", TWO),
                                     {{"type", "input_text"}, {"text", "Generated."}}});
  script({R"(tool image_genimagegen {"prompt": "ab"})", R"(tool image_genimagegen {"prompt": "A map", "size": "big"})",
          R"(tool image_genimagegen {"prompt": "A map", "referenced_image_paths": ["a", "b", "c", "d", "e", "f"]})",
          R"(tool image_genimagegen {"prompt": "A map", "referenced_image_paths": ["src/app.js"], "num_last_images_to_include": 2})",
          R"(tool image_genimagegen {"prompt": "A map", "num_last_images_to_include": 0})",
          R"(tool image_genimagegen {"prompt": "A map", "referenced_image_paths": ["src/app.js"]})",
          call, "respond " + platform::json_text(response)});
  // The owner lets agent tools run unasked, so the image tool's own rules decide.
  auto policy = service_->get("/api/autonomy").json();
  Json saved_policy = {{"mode", "workspace"},  {"maxOpenSessions", 6},  {"maxTools", 500},
                       {"maxSeconds", 7200},   {"maxTurns", 50},        {"blockedTools", Json::array()},
                       {"agents", Json::object()}, {"skipToolApprovals", true}, {"allowLocalTests", false}};
  ASSERT_EQ(service_->post("/api/autonomy", {{"projectPath", path_}, {"version", policy["version"]}, {"policy", saved_policy}}).status,
            200);
  auto sid = start(ADA);
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << service_->errors();
  message(sid, "Draw the harbour.");
  ASSERT_TRUE(eventually([&] { return hooks("PostToolUse").size() == 1; }, std::chrono::seconds(90)))
      << platform::json_text(Json(log("hook"))) << service_->errors();
  auto pre = hooks("PreToolUse");
  ASSERT_EQ(pre.size(), 7u);
  const std::vector<std::string> refusals = {
      "Use an image prompt between 3 and 4,000 characters.", "Unsupported native image arguments.",
      "Use at most five image references.", "Use saved paths or recent images, not both.",
      "Choose one to five recent images.",
      "Use an image in this agent workspace or its own generated-image folder, up to 4 MB."};
  for (std::size_t i = 0; i < refusals.size(); ++i)
    EXPECT_EQ(pre[i]["reply"]["hookSpecificOutput"].value("permissionDecisionReason", ""), refusals[i]) << pre[i];
  EXPECT_NE(pre[6]["reply"].value("hookSpecificOutput", Json::object()).value("permissionDecision", ""), "deny");

  // The second picture claims JPEG but is PNG: the first is kept, the job waits for a repeat.
  auto failed = job();
  EXPECT_EQ(failed["status"], "save_failed") << failed;
  ASSERT_EQ(failed["images"].size(), 1u);
  EXPECT_EQ(failed["provider"], "codex-native");
  EXPECT_EQ(failed["prompt"], "A harbour map");
  EXPECT_EQ(documents(), 1);
  const Json event = pre[6]["event"];
  const std::string command = platform::uuid::v5(event["session_id"].get<std::string>(),
                                                 "tamsoric-native-image:" + event["tool_use_id"].get<std::string>());
  EXPECT_EQ(failed["commandId"], command);
  EXPECT_EQ(failed["images"][0]["name"], "concept-" + command.substr(0, 8) + "-1.png");

  // A repeat of the call's PostToolUse stores only the second picture.
  auto config = platform::parse_json(platform::files::read_file(service_->data() / "agent-configs" / (sid + ".json")));
  Json repeat = event;
  repeat["hook_event_name"] = "PostToolUse";
  repeat["tool_response"] = Json::array({picture("data:image/png;base64", ONE), picture("data:image/png;base64", TWO)});
  auto answered = service_->request("POST", "/api/agent-hook", platform::json_text(Json{{"sessionId", sid}, {"event", repeat}}),
                                    {{"Authorization", "Bearer " + config["token"].get<std::string>()}});
  ASSERT_EQ(answered.status, 200) << answered.body;
  auto done = job();
  EXPECT_EQ(done["status"], "completed") << done;
  ASSERT_EQ(done["images"].size(), 2u);
  EXPECT_EQ(done["images"][0], failed["images"][0]);
  EXPECT_EQ(done["images"][1]["sha256"], platform::crypto::sha256_hex(TWO));
  EXPECT_EQ(documents(), 2);
  auto pixels = service_->get("/api/tamsoric-media?id=" + done["images"][1]["id"].get<std::string>());
  ASSERT_EQ(pixels.status, 200) << pixels.body;
  EXPECT_EQ(pixels.json()["data"], platform::crypto::base64(TWO));

  // No record of the service holds the pixels: not the hook events, the journal or the hook log.
  for (const auto& bytes : {ONE, TWO}) {
    const auto encoded = platform::crypto::base64(bytes);
    EXPECT_EQ(files_holding(service_->data(), encoded), "");
    EXPECT_EQ(files_holding(project_ / ".quorvel", encoded), "");
  }

  // The service's own image tool points a Codex session to the native one.
  auto native = tool(sid, "generate_image", {{"action", "generate"}});
  ASSERT_EQ(native.status, 200) << native.body;
  EXPECT_EQ(native.json()["status"], "use_native_tool");
}

}  // namespace
}  // namespace quorvel::testing

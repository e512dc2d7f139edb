// The Codex connector through the running service: the provider settings' status,
// ChatGPT sign-in and sign-out against the fake Codex app server, and Codex sessions
// opened through POST /api/agent-sessions, whose tool (the fake Codex, which runs the
// fake agent) the real terminal bridge starts with the session's own profile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "e2e/fake_agent.h"
#include "e2e/service_fixture.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sqlite.h"
#include "platform/uuid.h"
#include "providers/codex_provider.h"
#include "support/codex_profile.h"
#include "support/scoped_variables.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// The version test compares this sentence in full with the error of a refused start, so a change
// of wording in the service has to be made here too. It is expected when the fake Codex reports
// 0.154.0.
const std::string PINNED =
    "The Codex preview currently requires CLI 0.153.4, the version validated with Quorvel\u2019s lifecycle hooks.";
const std::string OPEN_SESSIONS =
    "Close your running Codex agent conversations before disconnecting ChatGPT. Their saved work and history will "
    "remain.";

// The constructor lays out the folders, the fake tool and the variables but starts no service, so
// a test can still change the agent script or a FAKE_CODEX variable first. After that the order is
// start_service, save_codex, connect_project and then sessions, because sessions sends the path
// that connect_project stored.
class CodexRoad : public ::testing::Test {
 protected:
  CodexRoad() {
    fs::create_directories(folder_ / "bin");
    fs::create_directories(folder_ / "home");
    // The link carries the plain name `codex` and its folder goes to the front of PATH below, so a
    // lookup by name meets the fake before a Codex installed on the machine. The old PATH stays
    // behind it for the other programs a run needs.
    fs::create_symlink(fs::path(QUORVEL_FAKES_DIR) / "fake-codex", folder_ / "bin" / "codex");
    variables_.set("PATH", (folder_ / "bin").string() + ":" + std::getenv("PATH"))
        .set("HOME", (folder_ / "home").string())
        .set("TAMSORIC_CODEX_HOME", std::nullopt)
        .set("FAKE_CODEX_VERSION", std::nullopt)
        .set("FAKE_CODEX_SERVER", std::nullopt)
        .set("FAKE_CODEX_ACCOUNT", std::nullopt)
        .set("FAKE_CODEX_LOGIN_URL", std::nullopt)
        .set("FAKE_CODEX_LOGIN_AFTER", "150")
        .set("FAKE_AGENT_SCRIPT", (folder_ / "agent.script").string());
    // A test that needs more steps opens this file again, which empties it, and therefore has to
    // repeat the log line; without that line agent_log would find nothing. The unnamed stream
    // closes at the end of the statement, so the text is on disk before the service starts.
    std::ofstream(folder_ / "agent.script") << "log " << agent_log_.string() << "\n";
    fs::create_directories(project_ / "src");
    std::ofstream(project_ / "src" / "app.js") << "console.log('hello');\n";
  }

  // The service goes first, so it cannot start another agent after the process ids have been
  // collected. The agents left over are then killed while the folder they work in still exists.
  ~CodexRoad() override {
    service_.reset();
    for (const auto& pid : fake_agent_pids(project_)) ::kill(pid, SIGKILL);
  }

  void start_service() {
    service_ = std::make_unique<ServiceProcess>();
    service_->sign_in();
  }

  HttpAnswer settings(Json body) { return service_->post("/api/provider-settings", body); }

  // The stored text is what the service returned for the project, and sessions sends exactly that.
  // Until this has run, path_ is empty.
  void connect_project() { path_ = service_->connect(project_); }

  // The body is taken by value and the two keys are written last, so a caller's own `projectPath`
  // or `action` would be overwritten.
  HttpAnswer sessions(const std::string& action, Json body = Json::object()) {
    body["projectPath"] = path_;
    body["action"] = action;
    return service_->post("/api/agent-sessions", body);
  }

  // Version 0 stands for settings that have not been saved yet. A refused save leaves that version
  // as it was, which is why the first test can make this same call twice and have the second one
  // accepted.
  HttpAnswer save_codex() {
    return settings({{"action", "save"}, {"version", 0}, {"provider", "codex"}, {"authMode", "cli-login"}, {"model", ""}});
  }

  // The data folder is resolved through its symbolic links because tests compare these paths as
  // text. fs::canonical throws when the folder does not exist, so the service must have been
  // started.
  fs::path codex_home() const { return fs::canonical(service_->data()) / "providers" / "codex"; }

  std::vector<Json> agent_log(const std::string& step) const { return fake_agent_log(agent_log_, step); }

  // Declaration order matters here: agent_log_ and project_ are computed from folder_, which must
  // be constructed before them. Destruction runs in reverse, so the folder is the last of these
  // members to go.
  TempFolder folder_;
  ScopedVariables variables_;
  fs::path agent_log_ = folder_ / "agent.log";
  // Only the temporary folder is resolved, because the project folder does not exist until the
  // constructor body creates it. The resolved form is needed where the agent's reported working
  // directory is compared as text.
  fs::path project_ = fs::canonical(folder_.path()) / "project";
  std::unique_ptr<ServiceProcess> service_;
  std::string path_;
};

TEST_F(CodexRoad, SignInOpenASessionWithItsProfileCloseAndSignOut) {
  start_service();
  auto check = settings({{"action", "check"}, {"provider", "codex"}});
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.json(), Json({{"installed", true},
                                {"loggedIn", false},
                                {"authMethod", nullptr},
                                {"detail", "Connect ChatGPT for Quorvel. Your regular Codex app sign-in is kept separate."}}));
  auto refused = save_codex();
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "Connect ChatGPT and check the connection before making Codex the shared provider.");

  auto connected = settings({{"action", "connect"}, {"provider", "codex"}});
  ASSERT_EQ(connected.status, 200) << connected.body;
  // Only the scheme and host are checked; the rest of the sign-in address is left open.
  auto address = platform::http::split_url(connected.json()["verificationUrl"].get<std::string>());
  EXPECT_EQ(address.scheme, "https");
  EXPECT_EQ(address.host, "auth.openai.com");
  EXPECT_FALSE(connected.json()["userCode"].get<std::string>().empty());
  // The connect call answers before the sign-in is complete, so the check is repeated until it
  // reports the account.
  EXPECT_TRUE(eventually([&] { return settings({{"action", "check"}, {"provider", "codex"}}).json()["loggedIn"] == true; }));
  EXPECT_EQ(fs::status(codex_home()).permissions(), fs::perms::owner_all);
  // The expected text is one path and its trailing space, so a second file holding the token
  // anywhere under the data folder would fail the comparison.
  EXPECT_EQ(files_holding(service_->data(), "fake-token"), (codex_home() / "auth.json").string() + " ");

  auto models = settings({{"action", "models"}, {"provider", "codex"}});
  ASSERT_EQ(models.status, 200) << models.body;
  EXPECT_EQ(models.json()["models"].back()["id"], "gpt-5-codex");

  auto saved = save_codex();
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["provider"], "codex");

  connect_project();
  auto started = sessions("start", {{"agentId", "quorvel-coding-ada"}});
  ASSERT_EQ(started.status, 200) << started.body << service_->errors();
  auto sid = started.json()["sessionId"].get<std::string>();
  auto name = providers::codex_provider::profile_name(sid);
  auto profile = codex_home() / (name + ".config.toml");

  // The profile: private, and exactly the lines of this session.
  ASSERT_TRUE(fs::exists(profile));
  EXPECT_EQ(fs::status(profile).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The files of a session share its id as their stem and differ in their ending. The expected
  // profile is put together from them, so this also checks that the profile and those files agree.
  auto configs = service_->data() / "agent-configs";
  auto system = platform::files::read_file(configs / (sid + ".system.txt"));
  auto mcp = platform::read_json_file(configs / (sid + ".mcp.json"))["mcpServers"];
  // With exactly one server listed, the single `quorvel` table in the expected profile covers the
  // whole set.
  ASSERT_EQ(mcp.size(), 1u);
  auto hook_command =
      platform::read_json_file(configs / (sid + ".settings.json"))["hooks"]["PreToolUse"][0]["hooks"][0]["command"];
  // The Windows form of the hook command is computed from separate arguments: the program of the
  // MCP entry, the hook component and the session's own configuration file.
  std::vector<std::string> hook_argv = {mcp["quorvel"]["command"], "--component", "hook",
                                        (configs / (sid + ".json")).string()};
  auto workspace = project_ / ".quorvel" / "workspaces" / sid;
  // Values go in as JSON text because the quoted strings and string arrays used here read the same
  // in TOML. Quotes and line breaks in the system text are thereby escaped, and the whole file can
  // be compared byte for byte.
  auto expected = codex_profile(
      platform::json_text(Json(system)), platform::json_text(Json(workspace.string())), platform::json_text(hook_command),
      platform::json_text(Json(providers::codex_provider::windows_hook_command(hook_argv))),
      {R"([mcp_servers."quorvel"])", "command = " + platform::json_text(mcp["quorvel"]["command"]),
       "args = " + platform::json_text(mcp["quorvel"]["args"]), "required = true",
       R"(default_tools_approval_mode = "approve")"});
  EXPECT_EQ(platform::files::read_file(profile), expected);

  // The bridge started the Codex tool in the working copy with the profile and the start-up prompt.
  ASSERT_TRUE(eventually([&] { return !agent_log("start").empty(); })) << service_->errors();
  auto start = agent_log("start").front();
  EXPECT_EQ(start["args"], Json({"--profile", name, "--dangerously-bypass-hook-trust", "--no-alt-screen",
                                 providers::codex_provider::STARTUP_PROMPT}));
  EXPECT_EQ(start["cwd"], workspace.string());
  EXPECT_EQ(start["profile"], expected);  // found through CODEX_HOME of the plan's environment
  // The prompt is logged as a step of its own after the start, so it needs its own wait.
  ASSERT_TRUE(eventually([&] { return !agent_log("prompt").empty(); }));
  EXPECT_EQ(agent_log("prompt").front()["text"], providers::codex_provider::STARTUP_PROMPT);
  {
    // The inner block closes this connection to the service's database before the test goes on to
    // change sessions.
    platform::sqlite::Connection c(service_->data() / "agent-sessions.sqlite3");
    auto row = c.query_one("SELECT provider_profile FROM sessions WHERE id=?", {sid});
    ASSERT_TRUE(row);
    EXPECT_EQ(platform::parse_json(row->text("provider_profile"))["provider"], "codex");
  }

  // While a session is open the sign-out must be refused as a whole: the error is returned and the
  // credential file is still there afterwards.
  auto held = settings({{"action", "disconnect"}, {"provider", "codex"}});
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(held.json()["error"], OPEN_SESSIONS);
  EXPECT_TRUE(fs::exists(codex_home() / "auth.json"));

  auto closed = sessions("control", {{"sessionId", sid}, {"control", "close"}});
  ASSERT_EQ(closed.status, 200) << closed.body;
  // The profile has to be gone as soon as the close is answered, so there is no wait here. The
  // agent process may take longer to end and is polled for on the next line.
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(eventually([&] { return fake_agent_pids(project_).empty(); }));

  auto signed_out = settings({{"action", "disconnect"}, {"provider", "codex"}});
  ASSERT_EQ(signed_out.status, 200) << signed_out.body;
  EXPECT_EQ(signed_out.json()["loggedIn"], false);
  EXPECT_EQ(settings({{"action", "check"}, {"provider", "codex"}}).json()["loggedIn"], false);
  // The token must not show up in the service's error output either, over the whole run from
  // sign-in to sign-out.
  EXPECT_EQ(service_->errors().find("fake-token"), std::string::npos);
}

TEST_F(CodexRoad, ToolDecisionsReachCodexAsPermissionDecisions) {
  // This file does not exist yet, and the first session's turn is held until the test creates it.
  // It is not removed afterwards, so the second session passes the same hold without waiting.
  auto go = folder_ / "go";
  std::ofstream(folder_ / "agent.script") << "log " << agent_log_.string() << "\n"
                                          << "tool spawn_agent {\"message\": \"Do it for me.\"}\n"
                                          << "hold " << go.string() << "\n";
  // With an account present from the beginning, save_codex succeeds without the connect step of
  // the first test. The variable is set before the service starts, since a process receives its
  // environment at its start.
  variables_.set("FAKE_CODEX_ACCOUNT", R"({"type": "chatgpt"})");
  start_service();
  ASSERT_EQ(save_codex().status, 200);
  connect_project();
  // A session that is not listed yields an empty text, so a caller that polls simply tries again.
  auto status = [&](const std::string& sid) {
    auto view = service_->get("/api/agent-sessions?sessionId=" + sid).json();
    for (const auto& entry : view["sessions"])
      if (entry["id"] == sid) return entry["status"].get<std::string>();
    return std::string();
  };
  // Failures are thrown because the fatal GoogleTest assertions can only be used in functions that
  // return void, and this lambda returns the session id. GoogleTest reports the exception as a
  // failure of the test.
  auto start = [&](const std::string& agent) {
    auto started = sessions("start", {{"agentId", agent}});
    if (started.status != 200) throw std::runtime_error(started.body + service_->errors());
    auto sid = started.json()["sessionId"].get<std::string>();
    // The start-up prompt is the handshake that makes the session ready.
    if (!eventually([&] { return status(sid) == "idle"; })) throw std::runtime_error("not ready: " + status(sid));
    return sid;
  };
  // Both sessions write to one log. The working copy's folder is named after the session id, so
  // the end of the hook's `cwd` tells their entries apart.
  auto pre_tool_replies = [&](const std::string& sid) {
    std::vector<Json> replies;
    for (const auto& entry : agent_log("hook"))
      if (entry["name"] == "PreToolUse" && entry["event"]["cwd"].get<std::string>().ends_with(sid))
        replies.push_back(entry["reply"]);
    return replies;
  };
  auto message = [&](const std::string& sid) {
    auto queued = sessions("message", {{"sessionId", sid}, {"text", "Please share the work."}, {"commandId", platform::uuid::v4()}});
    ASSERT_EQ(queued.status, 200) << queued.body;
  };

  // A turn halted by the owner: the service's stop at the tool boundary reaches Codex as a denial.
  auto halted = start("quorvel-coding-ada");
  // Hook entries are addressed by position from here on: 0 is the session start, 1 the start-up
  // prompt and 2 the first message. This holds because the second session is not started until
  // later.
  ASSERT_TRUE(eventually([&] { return agent_log("hook").size() == 2; }));
  EXPECT_EQ(agent_log("hook")[0]["name"], "SessionStart");
  auto handshake = agent_log("hook")[1];
  EXPECT_EQ(handshake["event"]["prompt"], providers::codex_provider::STARTUP_PROMPT);
  EXPECT_EQ(handshake["reply"], Json({{"continue", false}, {"stopReason", "Quorvel connected. Waiting for queued project work."}}));
  message(halted);
  // The turn was admitted and waits; the owner halts it before its tool use.
  ASSERT_TRUE(eventually([&] { return agent_log("hook").size() == 3; }));
  // A reply without `continue` counts as an admission, hence the default of true; only an explicit
  // false would mean that the turn was stopped.
  ASSERT_EQ(agent_log("hook")[2]["reply"].value("continue", true), true);
  // The halt must be accepted before the go file is written. In the other order the agent could
  // reach its tool use before the service knew of the halt.
  ASSERT_EQ(sessions("control", {{"sessionId", halted}, {"control", "halt"}, {"value", true}}).status, 200);
  std::ofstream(go) << "go\n";
  ASSERT_TRUE(eventually([&] { return pre_tool_replies(halted).size() == 1; }));
  // The reply is compared as serialised text, so additional fields would fail as well as a wrong
  // decision.
  EXPECT_EQ(platform::json_text(pre_tool_replies(halted)[0]),
            R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": "deny", )"
            R"("permissionDecisionReason": "Stopped at the next operation boundary as requested."}})");

  // Codex's own agent tools are refused in every turn.
  auto other = start("quorvel-coding-byte");
  message(other);
  ASSERT_TRUE(eventually([&] { return pre_tool_replies(other).size() == 1; }));
  auto decision = pre_tool_replies(other)[0]["hookSpecificOutput"];
  EXPECT_EQ(decision["permissionDecision"], "deny");
  EXPECT_EQ(decision["permissionDecisionReason"],
            "Use Quorvel delegation and execution tools so agent work retains its vault and approval boundaries.");
  // A denial travels in the hook's reply, so even the refused tool uses must show exit status 0
  // and nothing on stderr.
  for (const auto& entry : agent_log("hook")) {
    EXPECT_EQ(entry["status"], 0) << entry;
    EXPECT_EQ(entry["stderr"], "") << entry;
  }
}

// Codex sends no hook for a turn whose model requests failed; it shows the error and is
// back at its prompt. The service ends the turn from the screen and delivers the next message.
TEST_F(CodexRoad, ATurnThatFailsWithoutAHookAdmitsTheNextMessage) {
  std::ofstream(folder_ / "agent.script") << "log " << agent_log_.string() << "\n"
                                          << "fail Connection failed: error sending request\n";
  variables_.set("FAKE_CODEX_ACCOUNT", R"({"type": "chatgpt"})");
  start_service();
  ASSERT_EQ(save_codex().status, 200);
  connect_project();
  auto started = sessions("start", {{"agentId", "quorvel-coding-ada"}});
  ASSERT_EQ(started.status, 200) << started.body << service_->errors();
  auto sid = started.json()["sessionId"].get<std::string>();
  auto view = [&] { return service_->get("/api/agent-sessions?sessionId=" + sid).json(); };
  auto status = [&] {
    auto state = view();
    for (const auto& entry : state["sessions"])
      if (entry["id"] == sid) return entry["status"].get<std::string>();
    return std::string();
  };
  // Each call opens the database anew and so sees what the service has committed by then. A count
  // yields a row even when no event matches, which is why the result is used without a test for
  // absence.
  auto failed_turns = [&] {
    platform::sqlite::Connection c(service_->data() / "agent-sessions.sqlite3");
    return c.query_one("SELECT count(*) AS n FROM events WHERE session_id=? AND kind='turn-failed'", {sid})->integer("n");
  };
  ASSERT_TRUE(eventually([&] { return status() == "idle"; })) << status();
  // Both messages are queued without waiting for the first turn to end. The second can therefore
  // be delivered only if the service notices by itself that the first has failed.
  for (auto text : {"The first try.", "The second try."}) {
    auto queued = sessions("message", {{"sessionId", sid}, {"text", text}, {"commandId", platform::uuid::v4()}});
    ASSERT_EQ(queued.status, 200) << queued.body;
  }
  // Idle alone would prove nothing, since the session is also idle before the first delivery; the
  // two recorded failures show that both turns ran.
  ASSERT_TRUE(eventually([&] { return failed_turns() == 2 && status() == "idle"; }, 60s)) << status();
  auto messages = view()["messages"];
  // A failed turn does not undo the delivery: the message reached Codex and must not be offered
  // again.
  for (const auto& entry : messages) EXPECT_EQ(entry["status"], "delivered") << entry;
  EXPECT_EQ(agent_log("prompt").size(), 3u);  // the start-up prompt and both messages
}

TEST_F(CodexRoad, AnUnvalidatedVersionOrAForeignConfigurationStartsNothing) {
  variables_.set("FAKE_CODEX_ACCOUNT", R"({"type": "chatgpt"})").set("FAKE_CODEX_VERSION", "0.154.0");
  start_service();
  // Saving the provider succeeds with the unsuitable version too; the version is what stops the
  // session start further down.
  ASSERT_EQ(save_codex().status, 200);
  connect_project();
  auto refused = sessions("start", {{"agentId", "quorvel-coding-ada"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], PINNED);

  // A Codex configuration of the project itself is refused whatever the version.
  fs::create_directories(project_ / ".codex");
  std::ofstream(project_ / ".codex" / "config.toml") << "[hooks]\n";
  // The service must have exited before it is started again, and the variable is cleared in
  // between because a running process keeps the environment it was given. The new run needs its
  // own sign-in.
  service_->process().signal(SIGINT);
  service_->wait();
  variables_.set("FAKE_CODEX_VERSION", std::nullopt);
  service_->start();
  service_->sign_in();
  refused = sessions("start", {{"agentId", "quorvel-coding-ada"}});
  EXPECT_EQ(refused.status, 409);
  // The version override has been withdrawn by now, so this different sentence shows that the
  // project's configuration alone is enough for a refusal.
  EXPECT_EQ(refused.json()["error"],
            "Extra Codex configuration was found. Quorvel\u2019s preview connector requires its own reviewed "
            "configuration; use the existing Claude connector until those sources are reviewed.");
  EXPECT_TRUE(agent_log("start").empty());
  for (const auto& entry : fs::directory_iterator(codex_home()))
    EXPECT_FALSE(entry.path().string().ends_with(".config.toml")) << entry.path();
  // A refused launch takes back the working copy and the credential files it wrote.
  EXPECT_TRUE(!fs::exists(project_ / ".quorvel" / "workspaces") || fs::is_empty(project_ / ".quorvel" / "workspaces"));
  // Two endings are ruled out: `<id>.mcp.json` and the bare `<id>.json`. A leftover
  // `<id>.settings.json` also ends in `.json` and is therefore exempted by name.
  for (const auto& entry : fs::directory_iterator(service_->data() / "agent-configs")) {
    const auto name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".mcp.json") || (name.ends_with(".json") && !name.ends_with(".settings.json")))
        << name;
  }
}

}  // namespace
}  // namespace quorvel::testing

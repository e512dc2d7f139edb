// The service's Codex home, the environment of Codex processes, the app-server
// client and the ChatGPT sign-in, against the fake Codex app server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/errors.h"
#include "platform/files.h"
#include "provider_fixture.h"
#include "providers/codex_account.h"
#include "support/refusal.h"
#include "support/scoped_variables.h"

namespace quorvel::providers::codex_account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProviderFolders;
using testing::refusal;
using testing::ScopedVariables;

const std::string NOT_SIGNED_IN = "Connect ChatGPT for Quorvel. Your regular Codex app sign-in is kept separate.";
const std::string UNEXPECTED_ADDRESS = "Codex returned an unexpected sign-in address.";

class CodexAccount : public ::testing::Test {
 protected:
  CodexAccount() {
    variables.set("TAMSORIC_CODEX_HOME", std::nullopt)
        .set("FAKE_CODEX_LOG", log_file.string())
        .set("FAKE_CODEX_SERVER", std::nullopt)
        .set("FAKE_CODEX_ACCOUNT", std::nullopt)
        .set("FAKE_CODEX_LOGIN_URL", std::nullopt)
        .set("FAKE_CODEX_LOGIN_CODE", std::nullopt)
        .set("FAKE_CODEX_LOGIN_AFTER", std::nullopt);
  }

  service::Runner& runner() { return folders.runner(); }
  fs::path default_home() const { return fs::canonical(folders.data()) / "providers" / "codex"; }

  // Every line the fake app servers logged, in order.
  std::vector<Json> log() const {
    std::vector<Json> lines;
    std::ifstream in(log_file);
    for (std::string line; std::getline(in, line);) lines.push_back(platform::parse_json(line));
    return lines;
  }
  std::vector<Json> received(const std::string& method) const {
    std::vector<Json> found;
    for (const auto& line : log())
      if (line.contains("received") && line["received"].value("method", "") == method) found.push_back(line["received"]);
    return found;
  }
  std::size_t starts() const {
    std::size_t count = 0;
    for (const auto& line : log()) count += line.contains("start");
    return count;
  }

  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
      if (done()) return true;
    return done();
  }

  ProviderFolders folders;
  ScopedVariables variables;
  fs::path log_file = folders.root() / "codex.log";
};

TEST_F(CodexAccount, HomeIsPrivateResolvedAndNeverALink) {
  auto home_folder = home(runner());
  EXPECT_EQ(home_folder, default_home());
  EXPECT_EQ(fs::status(home_folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(home_folder.parent_path()).permissions(), fs::perms::owner_all);

  ::chmod(home_folder.c_str(), 0755);
  home(runner());
  EXPECT_EQ(fs::status(home_folder).permissions(), fs::perms::owner_all);

  variables.set("TAMSORIC_CODEX_HOME", "");
  EXPECT_EQ(home(runner()), default_home());

  // A link in a parent folder is resolved; a link as the home itself is refused.
  fs::create_directories(folders.root() / "real");
  fs::create_directory_symlink(folders.root() / "real", folders.root() / "linked");
  variables.set("TAMSORIC_CODEX_HOME", (folders.root() / "linked" / "codex").string());
  auto resolved = home(runner());
  EXPECT_EQ(resolved, fs::canonical(folders.root() / "real" / "codex"));
  EXPECT_EQ(home_path(runner()), folders.root() / "linked" / "codex");

  for (const auto& target : {folders.root() / "real", folders.root() / "nowhere"}) {
    auto link = folders.root() / ("link-to-" + target.filename().string());
    fs::create_directory_symlink(target, link);
    variables.set("TAMSORIC_CODEX_HOME", link.string());
    EXPECT_EQ(refusal([&] { home(runner()); }), "The server account home cannot be a link.");
    EXPECT_FALSE(fs::exists(folders.root() / "nowhere"));
  }

  std::ofstream(folders.root() / "plain-file") << "x";
  variables.set("TAMSORIC_CODEX_HOME", (folders.root() / "plain-file").string());
  EXPECT_THROW(home(runner()), FolderUnavailable);
  variables.set("TAMSORIC_CODEX_HOME", (folders.root() / "plain-file" / "codex").string());
  EXPECT_THROW(home(runner()), FolderUnavailable);
}

TEST_F(CodexAccount, EnvironmentBlanksCredentialsAndPointsAtTheHome) {
  variables.set("ANTHROPIC_API_KEY", "sk-ant-canary")
      .set("CODEX_HOME", "/owner/.codex")
      .set("CODEX_EXTRA", "1")
      .set("CLAUDE_CODE_USE_VERTEX", "1")
      .set("CLAUDE_CODE_EXTRA", "kept")
      .set("OPENAI_API_KEY", "sk-openai-canary");
  auto overlay = environment(runner());
  EXPECT_EQ(overlay["ANTHROPIC_API_KEY"], "");
  EXPECT_EQ(overlay["CODEX_EXTRA"], "");
  EXPECT_EQ(overlay["CLAUDE_CODE_USE_VERTEX"], "");
  EXPECT_EQ(overlay["CODEX_HOME"], default_home().string());
  for (const char* name : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "CODEX_API_KEY"}) EXPECT_EQ(overlay[name], "") << name;
  EXPECT_FALSE(overlay.contains("CLAUDE_CODE_EXTRA"));
  EXPECT_FALSE(overlay.contains("CLAUDE_CODE_USE_BEDROCK"));  // not in the service's environment

  // The app server sees the overlay over the service's own environment.
  folders.fake_codex();
  Client client(runner());
  client.close();
  auto start = log().front();
  EXPECT_EQ(start["env"]["ANTHROPIC_API_KEY"], "");
  EXPECT_EQ(start["env"]["OPENAI_API_KEY"], "");
  EXPECT_EQ(start["env"]["CODEX_HOME"], default_home().string());
  EXPECT_EQ(start["env"]["CLAUDE_CODE_EXTRA"], "kept");
}

TEST_F(CodexAccount, HandshakeThenCallsWithTheirOwnIds) {
  EXPECT_EQ(refusal([&] { Client client(runner()); }), "Install Codex on the computer running Quorvel first.");
  EXPECT_FALSE(fs::exists(log_file));

  folders.fake_codex();
  Client client(runner());
  auto models = client.call("model/list", Json{{"cursor", nullptr}});
  EXPECT_EQ(models["data"][0]["model"], "gpt-5-codex");
  client.close();

  auto lines = log();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["start"], Json({"app-server", "--stdio", "-c", "forced_login_method=\"chatgpt\""}));
  EXPECT_EQ(lines[0]["cwd"], default_home().string());
  EXPECT_EQ(platform::json_text(lines[1]["received"]),
            R"({"id": 1, "method": "initialize", "params": {"clientInfo": {"name": "quorvel", "title": "Quorvel", )"
            R"("version": "r61"}, "capabilities": {"experimentalApi": false}}})");
  EXPECT_EQ(platform::json_text(lines[2]["received"]), R"({"method": "initialized", "params": {}})");
  EXPECT_EQ(platform::json_text(lines[3]["received"]), R"({"id": 2, "method": "model/list", "params": {"cursor": null}})");
}

TEST_F(CodexAccount, RepliesAmongNoiseErrorsAndBareResults) {
  folders.fake_codex();
  variables.set("FAKE_CODEX_SERVER", "noise,error=model/list,bare=account/logout");
  Client client(runner());
  EXPECT_EQ(client.call("account/logout", Json::object()), Json::object());
  auto failed = refusal([&] { client.call("model/list", Json::object()); });
  EXPECT_EQ(failed, "Codex could not complete model/list. Check its installation and sign-in.");
  // Junk lines are skipped; notifications wait in arrival order.
  for (int i = 0; i < 3; ++i) {
    auto notice = client.next_event(2s);
    ASSERT_TRUE(notice) << i;
    EXPECT_EQ((*notice)["method"], "noise/notice");
  }
  EXPECT_FALSE(client.next_event(100ms));
}

TEST_F(CodexAccount, AServerRequestIsRefusedAndNeverTakenForTheReply) {
  folders.fake_codex();
  auto log = folders.root() / "codex.log";
  variables.set("FAKE_CODEX_SERVER", "ask").set("FAKE_CODEX_LOG", log.string()).set("FAKE_CODEX_ACCOUNT", R"({"type": "chatgpt"})");
  Client client(runner());
  EXPECT_EQ(client.call("account/read", Json::object())["account"]["type"], "chatgpt");
  // The app server reads its input in order: by the second reply it has read the refusals before it.
  EXPECT_EQ(client.call("account/read", Json::object())["account"]["type"], "chatgpt");
  client.close();
  std::vector<Json> refusals;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto entry = platform::parse_json(line);
    if (entry.contains("received") && entry["received"].contains("error")) refusals.push_back(entry["received"]);
  }
  // One for the handshake's request and one for each call's, each under the id it came with.
  ASSERT_GE(refusals.size(), 2u);
  EXPECT_EQ(refusals[0]["id"], 1);
  EXPECT_EQ(refusals[1]["id"], 2);
  EXPECT_EQ(refusals[1]["error"]["code"], -32601);
}

TEST_F(CodexAccount, ALateReplyIsDroppedAndNeverReachesTheNextCall) {
  folders.fake_codex();
  variables.set("FAKE_CODEX_SERVER", "delay=account/read:1000");
  Client client(runner());
  EXPECT_EQ(refusal([&] { client.call("account/read", Json::object(), 200ms); }),
            "Codex did not respond. Check that the installed CLI is up to date.");
  auto models = client.call("model/list", Json::object());
  EXPECT_TRUE(models.contains("data")) << models;
}

TEST_F(CodexAccount, AServerThatEndsFailsItsCallersAtOnce) {
  folders.fake_codex();
  variables.set("FAKE_CODEX_SERVER", "exit");
  auto failure = refusal([&] { Client client(runner()); });
  EXPECT_TRUE(failure == "Codex could not complete initialize. Check its installation and sign-in." ||
              failure.find("no longer reads its input") != std::string::npos)
      << failure;

  variables.set("FAKE_CODEX_SERVER", "exit-on=model/list");
  Client client(runner());
  EXPECT_EQ(refusal([&] { client.call("model/list", Json::object()); }),
            "Codex could not complete model/list. Check its installation and sign-in.");
  EXPECT_TRUE(eventually([&] { return !client.running(); }));
  EXPECT_THROW(client.call("account/read", Json::object(), 1s), std::exception);
}

TEST_F(CodexAccount, CloseEndsAWaitingCallAndAStubbornServer) {
  folders.fake_codex();
  variables.set("FAKE_CODEX_SERVER", "delay=model/list:30000");
  Client client(runner());
  std::string failure;
  std::thread caller([&] { failure = refusal([&] { client.call("model/list", Json::object()); }); });
  EXPECT_TRUE(eventually([&] { return received("model/list").size() == 1; }));
  client.close();
  caller.join();
  EXPECT_EQ(failure, "Codex could not complete model/list. Check its installation and sign-in.");
  EXPECT_FALSE(client.running());

  variables.set("FAKE_CODEX_SERVER", "ignore-term");
  Client stubborn(runner());
  stubborn.close();  // SIGTERM is ignored: killed after the grace period
  EXPECT_FALSE(stubborn.running());
  stubborn.close();
}

TEST_F(CodexAccount, StatusReportsOnlyAChatGptSignIn) {
  const Json missing = {{"installed", false}, {"loggedIn", false}, {"detail", "Install Codex on this computer."}};
  EXPECT_EQ(platform::json_text(status(runner())), platform::json_text(missing));
  EXPECT_FALSE(fs::exists(log_file));

  folders.fake_codex();
  struct Case {
    std::optional<std::string> account;
    bool signed_in;
  };
  const Case cases[] = {{std::nullopt, false},
                        {"null", false},
                        {"{}", false},
                        {R"({"type": "apiKey"})", false},
                        {R"("chatgpt")", false},
                        {R"({"type": "ChatGPT"})", false},
                        {R"({"type": "chatgpt", "email": "owner@example.com", "planType": "plus"})", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.value_or("(none)"));
    variables.set("FAKE_CODEX_ACCOUNT", c.account);
    auto answer = status(runner());
    Json expected = {{"installed", true},
                     {"loggedIn", c.signed_in},
                     {"authMethod", c.signed_in ? Json("chatgpt") : Json()},
                     {"detail", c.signed_in ? "Quorvel\u2019s Codex connection is signed in with ChatGPT. No model turn "
                                              "was started."
                                            : NOT_SIGNED_IN}};
    EXPECT_EQ(platform::json_text(answer), platform::json_text(expected));
  }
  EXPECT_EQ(received("account/read").back()["params"], Json({{"refreshToken", false}}));

  variables.set("FAKE_CODEX_SERVER", "error=account/read");
  EXPECT_EQ(refusal([&] { status(runner()); }),
            "Codex could not complete account/read. Check its installation and sign-in.");
}

TEST_F(CodexAccount, ConnectHandsOutOneCodeUntilTheSignInEnds) {
  folders.fake_codex();
  auto first = connect(runner());
  EXPECT_EQ(platform::json_text(first),
            platform::json_text(Json{{"verificationUrl", "https://auth.openai.com/codex/device"},
                                     {"userCode", first["userCode"]},
                                     {"detail", "Open the sign-in page and enter this one-time code. Then check the "
                                                "connection. Do not send your password to Quorvel."}}));
  EXPECT_EQ(received("account/login/start").front()["params"], Json({{"type", "chatgptDeviceCode"}}));
  EXPECT_EQ(connect(runner()), first);
  EXPECT_EQ(starts(), 1u);  // the second answer came without an app server

  auto answer = disconnect(runner());
  EXPECT_EQ(platform::json_text(answer),
            R"({"loggedIn": false, "detail": "ChatGPT disconnected from Quorvel. Your normal Codex app sign-in and )"
            R"(saved project work were not changed."})");
  EXPECT_EQ(received("account/logout").size(), 1u);
  auto second = connect(runner());
  EXPECT_NE(second["userCode"], first["userCode"]);
  EXPECT_EQ(starts(), 3u);
  disconnect(runner());
}

TEST_F(CodexAccount, ACompletedSignInIsKeptInTheHomeAndEndsThePendingOne) {
  folders.fake_codex();
  EXPECT_EQ(status(runner())["loggedIn"], false);
  variables.set("FAKE_CODEX_LOGIN_AFTER", "100");
  auto first = connect(runner());
  EXPECT_TRUE(eventually([&] { return status(runner())["loggedIn"] == true; }));
  // The waiter saw the completion and let the sign-in go: the next connect starts anew.
  EXPECT_TRUE(eventually([&] { return connect(runner())["userCode"] != first["userCode"]; }));
  disconnect(runner());
  EXPECT_EQ(status(runner())["loggedIn"], false);
}

TEST_F(CodexAccount, ASignInWhoseServerEndsIsForgotten) {
  folders.fake_codex();
  variables.set("FAKE_CODEX_SERVER", "exit-after=account/login/start");
  auto first = connect(runner());
  variables.set("FAKE_CODEX_SERVER", std::nullopt);
  EXPECT_TRUE(eventually([&] { return connect(runner())["userCode"] != first["userCode"]; }, 15s));
  disconnect(runner());
}

TEST_F(CodexAccount, SignInAddressesOutsideTheServiceAreRefused) {
  folders.fake_codex();
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {{"https://auth.openai.com/codex/device", true},
                        {"https://AUTH.OpenAI.com:443/codex/device", true},
                        {"HTTPS://chatgpt.com/device", true},
                        {"https://owner@chat.openai.com/device", true},
                        {"http://auth.openai.com/codex/device", false},
                        {"https://auth.openai.com.example.net/device", false},
                        {"https://example.net/auth.openai.com", false},
                        {"https://auth.openai.com\x01.example/", false},
                        {"javascript:alert(1)", false},
                        {"", false},
                        {"none", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    variables.set("FAKE_CODEX_LOGIN_URL", c.url);
    auto before = starts();
    if (c.accepted) {
      EXPECT_EQ(connect(runner())["verificationUrl"], c.url);
      disconnect(runner());
    } else {
      EXPECT_EQ(refusal([&] { connect(runner()); }), UNEXPECTED_ADDRESS);
      // Nothing was registered: the next connect starts its own app server.
      variables.set("FAKE_CODEX_LOGIN_URL", std::nullopt);
      connect(runner());
      EXPECT_EQ(starts(), before + 2);
      disconnect(runner());
    }
  }

  variables.set("FAKE_CODEX_LOGIN_URL", std::nullopt).set("FAKE_CODEX_LOGIN_CODE", "none");
  EXPECT_THROW(connect(runner()), Unavailable);
}

TEST_F(CodexAccount, DisconnectWithoutASessionManagerSignsOut) {
  folders.fake_codex();
  variables.set("FAKE_CODEX_LOGIN_AFTER", "50");
  connect(runner());
  ASSERT_TRUE(eventually([&] { return status(runner())["loggedIn"] == true; }));
  EXPECT_EQ(disconnect(runner())["loggedIn"], false);
  EXPECT_FALSE(fs::exists(default_home() / "auth.json"));

  variables.set("FAKE_CODEX_SERVER", "error=account/logout");
  EXPECT_EQ(refusal([&] { disconnect(runner()); }),
            "Codex could not complete account/logout. Check its installation and sign-in.");
}

}  // namespace
}  // namespace quorvel::providers::codex_account

// Codex launch plans, the configuration audit and the per-session profiles.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "provider_fixture.h"
#include "providers/codex_account.h"
#include "providers/codex_provider.h"
#include "support/codex_profile.h"
#include "support/full_disk.h"
#include "support/refusal.h"
#include "support/scoped_variables.h"

namespace quorvel::providers::codex_provider {
namespace {

namespace fs = std::filesystem;
using testing::ProviderFolders;
using testing::refusal;
using testing::ScopedVariables;

const std::string SID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string PROFILE = "quorvel_0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string EXTRA =
    "Extra Codex configuration was found. Quorvel\u2019s preview connector requires its own reviewed configuration; "
    "use the existing Claude connector until those sources are reviewed.";
const std::string WRONG_VERSION =
    "The Codex preview currently requires CLI 0.153.4, the version validated with Quorvel\u2019s lifecycle hooks.";
const std::string MCP_UNSUPPORTED =
    "This project has an MCP connection not yet supported by the Codex adapter. Use a standard local command "
    "connection or keep Claude for this project.";
const std::string HOOK_COMMAND = "'/opt/quorvel/bin/quorvel-service' --component hook /data/agent-configs/a.json";
const std::vector<std::string> HOOK_ARGV = {"/opt/quorvel/bin/quorvel-service", "--component", "hook",
                                            "/data/O'Brien caf\u00e9/a.json"};
const std::string ENCODED_HOOK =
    "powershell.exe -NoLogo -NoProfile -NonInteractive -EncodedCommand "
    "WwBDAG8AbgBzAG8AbABlAF0AOgA6AEkAbgBwAHUAdABFAG4AYwBvAGQAaQBuAGcAPQBbAFQAZQB4AHQALgBVAFQARgA4AEUAbgBjAG8AZABpAG4A"
    "ZwBdADoAOgBuAGUAdwAoACQAZgBhAGwAcwBlACkAOwAgAFsAQwBvAG4AcwBvAGwAZQBdADoAOgBPAHUAdABwAHUAdABFAG4AYwBvAGQAaQBuAGcA"
    "PQBbAFQAZQB4AHQALgBVAFQARgA4AEUAbgBjAG8AZABpAG4AZwBdADoAOgBuAGUAdwAoACQAZgBhAGwAcwBlACkAOwAgACYAIAAnAC8AbwBwAHQA"
    "LwBxAHUAbwByAHYAZQBsAC8AYgBpAG4ALwBxAHUAbwByAHYAZQBsAC0AcwBlAHIAdgBpAGMAZQAnACAAJwAtAC0AYwBvAG0AcABvAG4AZQBuAHQA"
    "JwAgACcAaABvAG8AawAnACAAJwAvAGQAYQB0AGEALwBPACcAJwBCAHIAaQBlAG4AIABjAGEAZgDpAC8AYQAuAGoAcwBvAG4AJwA7ACAAZQB4AGkA"
    "dAAgACQATABBAFMAVABFAFgASQBUAEMATwBEAEUA";

Json own_server() {
  return {{"command", "/opt/quorvel/bin/quorvel-service"},
          {"args", {"--component", "mcp", "/data/agent-configs/a.json"}}};
}

class CodexProvider : public ::testing::Test {
 protected:
  CodexProvider() {
    variables.set("TAMSORIC_CODEX_HOME", std::nullopt)
        .set("QUORVEL_CODEX_BASE_URL", std::nullopt)
        .set("FAKE_CODEX_VERSION", std::nullopt)
        .set("FAKE_CODEX_VERSION_STDERR", std::nullopt)
        .set("FAKE_CODEX_EXIT", std::nullopt)
        .set("FAKE_CODEX_SERVER", std::nullopt)
        .set("FAKE_CODEX_ACCOUNT", R"({"type": "chatgpt"})")
        .set("FAKE_CODEX_LOG", std::nullopt);
    fs::create_directories(workspace);
  }

  service::Runner& runner() { return folders.runner(); }
  fs::path codex_home() { return codex_account::home(runner()); }
  fs::path profile_file() { return codex_home() / (PROFILE + ".config.toml"); }
  std::string profile_text() { return platform::files::read_file(profile_file()); }

  std::vector<std::string> write(const Json& mcp = {{"mcpServers", {{"quorvel", own_server()}}}},
                                 const std::vector<std::string>& hook_argv = HOOK_ARGV,
                                 const std::optional<std::string>& resume = std::nullopt,
                                 const std::string& system = "You are Ada.") {
    return arguments(runner(), SID, workspace.string(), HOOK_COMMAND, system, mcp, resume, hook_argv);
  }

  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  Json selection(const std::string& model = "") {
    return {{"version", 3}, {"provider", "codex"}, {"authMode", "chatgpt"}, {"model", model}, {"baseUrl", ""}};
  }

  ProviderFolders folders;
  ScopedVariables variables;
  fs::path workspace = fs::canonical(folders.root()) / "site" / ".quorvel" / "workspaces" / SID;
};

TEST_F(CodexProvider, TheProfileOfOneSessionByteForByte) {
  Json mcp = {{"mcpServers",
               {{"quorvel", own_server()},
                {"docs",
                 {{"type", "stdio"},
                  {"command", "npx"},
                  {"args", {"docs-server"}},
                  {"env", {{"DOCS_ROOT", "/srv/site/docs"}}}}}}}};
  auto args = write(mcp, HOOK_ARGV, std::nullopt, "You are Ada.\nCaf\u00e9 rules.");
  EXPECT_EQ(args, (std::vector<std::string>{"--profile", PROFILE, "--dangerously-bypass-hook-trust", "--no-alt-screen",
                                            STARTUP_PROMPT}));
  auto expected = testing::codex_profile(
      R"("You are Ada.\nCaf\u00e9 rules.")", "\"" + workspace.string() + "\"",
      R"("'/opt/quorvel/bin/quorvel-service' --component hook /data/agent-configs/a.json")", "\"" + ENCODED_HOOK + "\"",
      {R"([mcp_servers."quorvel"])", R"(command = "/opt/quorvel/bin/quorvel-service")",
       R"(args = ["--component", "mcp", "/data/agent-configs/a.json"])", "required = true",
       R"(default_tools_approval_mode = "approve")", R"([mcp_servers."docs"])", R"(command = "npx")",
       R"(args = ["docs-server"])", "required = true", R"([mcp_servers."docs".env])", R"("DOCS_ROOT" = "/srv/site/docs")"});
  auto text = profile_text();
  EXPECT_EQ(text, expected);
  EXPECT_EQ(lines_of(text).size(), 86u);
  EXPECT_EQ(fs::status(profile_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(codex_home()), fs::directory_iterator()), 1);  // no temporary left
}

TEST_F(CodexProvider, WindowsCommandIsAnEncodedPowerShellScript) {
  EXPECT_EQ(windows_hook_command(HOOK_ARGV), ENCODED_HOOK);
  // Characters beyond the basic plane travel as surrogate pairs.
  auto encoded = windows_hook_command({"\U0001F600"});
  auto script = platform::crypto::base64_decode(encoded.substr(encoded.rfind(' ') + 1));
  EXPECT_NE(script.find(std::string("\x3d\xd8\x00\xde", 4)), std::string::npos);
}

TEST_F(CodexProvider, ProfileShapes) {
  write();
  auto lines = lines_of(profile_text());
  EXPECT_EQ(lines.size(), 80u);
  write(Json{{"mcpServers", {{"quorvel", own_server()}}}}, {});
  auto text = profile_text();
  EXPECT_EQ(lines_of(text).size(), 72u);
  EXPECT_EQ(text.find("command_windows"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("\n\n"), std::string::npos);

  // Every text value is escaped so the file stays ASCII on one line per value.
  write(Json{{"mcpServers", {{"quorvel", own_server()}}}}, {}, std::nullopt,
        "say \"hi\" \\ now\r\n\ttab\b\f\x01\x7f \u00e9 \U0001F600");
  EXPECT_EQ(lines_of(profile_text())[7],
            R"(developer_instructions = "say \"hi\" \\ now\r\n\ttab\b\f\u0001\u007f \u00e9 \ud83d\ude00")");

  // Entries of other kinds: a `type` is never written, an empty env gets no table, no args an empty list.
  write(Json{{"mcpServers",
              {{"quorvel", own_server()},
               {"plain", {{"command", "srv"}, {"type", "whatever"}, {"env", Json::object()}}},
               {"ports", {{"command", "srv"}, {"env", {{"PORT", 8080}, {"LINE", "a\nb"}}}}}}}});
  auto servers = lines_of(profile_text());
  std::vector<std::string> tail(servers.begin() + 80, servers.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"[mcp_servers.\"plain\"]", "command = \"srv\"", "args = []",
                                            "required = true", "[mcp_servers.\"ports\"]", "command = \"srv\"",
                                            "args = []", "required = true", "[mcp_servers.\"ports\".env]",
                                            "\"PORT\" = \"8080\"", "\"LINE\" = \"a\\nb\""}));
}

TEST_F(CodexProvider, ABaseUrlSettingPointsTheModelProviderThere) {
  variables.set("QUORVEL_CODEX_BASE_URL", "http://127.0.0.1:4100/v1/");
  write();
  auto lines = lines_of(profile_text());
  auto first_table = std::find_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("["); });
  // A top-level key after the first table would land inside that table.
  EXPECT_NE(std::find(lines.begin(), first_table, "model_provider = \"quorvel\""), first_table);
  auto table = std::find(lines.begin(), lines.end(), "[model_providers.quorvel]");
  ASSERT_NE(table, lines.end());
  EXPECT_EQ(std::vector<std::string>(table + 1, table + 5),
            (std::vector<std::string>{"name = \"Quorvel model service\"", "base_url = \"http://127.0.0.1:4100/v1\"",
                                      "wire_api = \"responses\"", "requires_openai_auth = true"}));

  for (const char* unusable : {"http://example.com/v1", "https://user:secret@example.com", "https://x.test/v1?key=1"}) {
    variables.set("QUORVEL_CODEX_BASE_URL", unusable);
    EXPECT_THAT(refusal([&] { write(); }), ::testing::StartsWith("The Codex base URL set in QUORVEL_CODEX_BASE_URL is not usable."))
        << unusable;
    EXPECT_THAT(refusal([&] { base_url(); }), ::testing::Not(::testing::HasSubstr("secret")));
  }
  variables.set("QUORVEL_CODEX_BASE_URL", "");
  EXPECT_EQ(base_url(), std::nullopt);
}

TEST(CodexScreen, AFailedTurnIsSeenByTheMarkInFrontOfItsError) {
  struct Case {
    const char* output;
    bool failed;
  } cases[] = {
      {"\x1b[31m\u25a0 \x1b[0m{\"error\":{\"message\":\"x\"}}\r\n", true},
      {"\u25a0 Connection failed: error sending request", true},
      {"\u25a0 Conversation interrupted - tell the model what to do differently.", false},
      {"\x1b[31m\u25a0\x1b[0m \x1b[1mConversation interrupted\x1b[0m", false},
      {"\u25a0 Conversation interrupted\r\n\u25a0 Connection failed: error sending request", true},
      {"\u2022 Working (0s \u2022 esc to interrupt)", false},
      {"\u26a0 Reconnecting... 1/5", false},
      {"\x1b[1m\u25a0\x1b[22m\x1b[2C{\"error\": \"x\"}", true},
      {"", false},
  };
  for (const auto& [output, failed] : cases) EXPECT_EQ(failed_turn(output), failed) << output;
}

TEST_F(CodexProvider, AWorkingCopyPathWithControlCharactersStaysOneQuotedLine) {
  auto odd = fs::canonical(folders.root()) / "a\nb\"c\x01[d]" / SID;
  fs::create_directories(odd);
  arguments(runner(), SID, odd.string(), HOOK_COMMAND, "", Json{{"mcpServers", Json::object()}}, std::nullopt, {});
  auto lines = lines_of(profile_text());
  ASSERT_EQ(lines.size(), 67u);
  EXPECT_EQ(lines[25], "[projects.\"" + fs::canonical(folders.root()).string() + "/a\\nb\\\"c\\u0001[d]/" + SID + "\"]");
}

TEST_F(CodexProvider, ArgumentsResumeOnlyAKnownConversation) {
  const std::vector<std::string> fresh = {"--profile", PROFILE, "--dangerously-bypass-hook-trust", "--no-alt-screen",
                                          STARTUP_PROMPT};
  EXPECT_EQ(write({{"mcpServers", {{"quorvel", own_server()}}}}, HOOK_ARGV, ""), fresh);
  auto resumed = fresh;
  resumed.insert(resumed.begin(), {"resume", "thread-7"});
  EXPECT_EQ(write({{"mcpServers", {{"quorvel", own_server()}}}}, HOOK_ARGV, "thread-7"), resumed);
}

TEST_F(CodexProvider, ProfileNamesFollowTheSessionIdInAnySpelling) {
  for (const auto& spelling : {SID, std::string("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"),
                               std::string("0f1e2d3c4b5a69788796a5b4c3d2e1f0"), "{" + SID + "}"})
    EXPECT_EQ(profile_name(spelling), PROFILE) << spelling;
  for (const std::string& bad : std::vector<std::string>{"", "../../etc/passwd", "0f1e2d3c", std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f\0", 36)})
    EXPECT_EQ(refusal([&] { profile_name(bad); }), platform::uuid::malformed) << bad;
  EXPECT_THROW(arguments(runner(), "../x", workspace.string(), HOOK_COMMAND, "", Json{{"mcpServers", Json::object()}},
                         std::nullopt, {}),
               UserError);
}

TEST_F(CodexProvider, UnsupportedConnectionsAreRefusedBeforeAnythingIsWritten) {
  write();
  auto before = profile_text();
  const Json refused[] = {
      {{"url", "https://mcp.example"}},
      {{"command", ""}},
      {{"command", 7}},
      {{"args", {"x"}}},
      {{"command", "srv"}, {"headers", {{"Authorization", "Bearer x"}}}},
      {{"command", "srv"}, {"args", "--flag"}},
      {{"command", "srv"}, {"env", {"A=1"}}},
      Json("srv"),
  };
  for (const auto& entry : refused) {
    Json mcp = {{"mcpServers", {{"quorvel", own_server()}, {"other", entry}}}};
    EXPECT_EQ(refusal([&] { write(mcp, {}, std::nullopt, "changed"); }), MCP_UNSUPPORTED) << entry;
    EXPECT_EQ(profile_text(), before) << entry;
  }
  EXPECT_EQ(refusal([&] { write(Json{{"mcpServers", Json::array()}}); }), MCP_UNSUPPORTED);
}

TEST_F(CodexProvider, AFullDiskKeepsTheEarlierProfile) {
  write();
  auto before = profile_text();
  EXPECT_EQ(testing::on_full_disk(100, [&] { write({{"mcpServers", {{"quorvel", own_server()}}}}, {}, std::nullopt, "x"); }),
            testing::FullDisk::refused);
  EXPECT_EQ(profile_text(), before);
}

TEST_F(CodexProvider, TheAuditRefusesEveryOtherConfigurationSource) {
  auto project = workspace.parent_path().parent_path().parent_path();
  struct Case {
    fs::path file;
    bool with_workspace;  // arguments looks from the working copy, launch from the Codex home
    bool refused;
  };
  auto data = fs::canonical(folders.data());
  const Case cases[] = {
      {codex_home() / "config.toml", true, true},
      {codex_home() / "hooks.json", false, true},
      {codex_home() / "requirements.toml", true, true},
      {codex_home() / "auth.json", true, false},
      {codex_home() / "quorvel_other.config.toml", false, false},
      {project / ".codex" / "config.toml", true, true},
      {project / ".codex" / "config.toml", false, false},
      {workspace / ".codex" / "requirements.toml", true, true},
      {project / ".codex" / "notes.md", true, false},
      {project / "config.toml", true, false},
      {data / ".codex" / "hooks.json", false, true},
      {data / ".codex" / "hooks.json", true, false},
      {data / "providers" / ".codex" / "config.toml", false, true},
      {folders.root() / ".codex" / "config.toml", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string() + (c.with_workspace ? " from the working copy" : " from the Codex home"));
    fs::create_directories(c.file.parent_path());
    std::ofstream(c.file) << "[hooks]\n";
    auto check = [&] { c.with_workspace ? audit_sources(runner(), workspace) : audit_sources(runner()); };
    EXPECT_EQ(refusal(check), c.refused ? EXTRA : "");
    fs::remove(c.file);
    EXPECT_EQ(refusal(check), "");
  }

  // A dangling link counts as absent; a link to a file as the file.
  fs::create_directories(project / ".codex");
  fs::create_symlink(folders.root() / "nowhere", project / ".codex" / "config.toml");
  EXPECT_EQ(refusal([&] { audit_sources(runner(), workspace); }), "");
  std::ofstream(folders.root() / "nowhere") << "x";
  EXPECT_EQ(refusal([&] { audit_sources(runner(), workspace); }), EXTRA);
}

TEST_F(CodexProvider, TheUsersOwnCodexFolderIsLeftToTheUser) {
  // The user's home folder holds the working copy: its own .codex does not count, the
  // folders below it do.
  variables.set("HOME", folders.root().string());
  fs::create_directories(folders.root() / ".codex");
  std::ofstream(folders.root() / ".codex" / "config.toml") << "model = \"x\"\n";
  EXPECT_EQ(refusal([&] { audit_sources(runner(), workspace); }), "");
  fs::create_directories(folders.root() / "site" / ".codex");
  std::ofstream(folders.root() / "site" / ".codex" / "config.toml") << "model = \"x\"\n";
  EXPECT_EQ(refusal([&] { audit_sources(runner(), workspace); }), EXTRA);
}

TEST_F(CodexProvider, LaunchNeedsThePinnedVersionAndASignIn) {
  EXPECT_EQ(refusal([&] { launch(runner(), selection()); }),
            "Install Codex on this computer and connect ChatGPT in Settings first.");
  auto program = folders.fake_codex();
  struct Case {
    std::string version;
    bool on_stderr;
    std::string exit;
    bool accepted;
  };
  const Case cases[] = {
      {"0.153.4", false, "0", true},           {"0.153.4-alpha.1", false, "0", true},
      {"0.0153.004", false, "0", true},        {"0.153.4", false, "3", true},
      {"0.153.40", false, "0", false},         {"0.154.0", false, "0", false},
      {"0.153", false, "0", false},            {"0.153.4", true, "0", false},
      {"99999999999999999999.153.4", false, "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + (c.on_stderr ? " on stderr" : "") + " exit " + c.exit);
    variables.set("FAKE_CODEX_VERSION", c.version)
        .set("FAKE_CODEX_VERSION_STDERR", c.on_stderr ? "1" : "0")
        .set("FAKE_CODEX_EXIT", c.exit);
    EXPECT_EQ(refusal([&] { launch(runner(), selection()); }), c.accepted ? "" : WRONG_VERSION);
  }
  variables.set("FAKE_CODEX_VERSION", std::nullopt).set("FAKE_CODEX_VERSION_STDERR", std::nullopt)
      .set("FAKE_CODEX_EXIT", std::nullopt);

  auto plan = launch(runner(), selection("gpt-5-codex"));
  EXPECT_EQ(plan["command"], program.string());
  EXPECT_EQ(plan["args"], Json({"--model", "gpt-5-codex"}));
  EXPECT_EQ(plan["env"], codex_account::environment(runner()));
  EXPECT_EQ(platform::json_text(plan["public"]),
            R"({"version": 3, "provider": "codex", "authMode": "chatgpt", "model": "gpt-5-codex", "baseUrl": ""})");
  EXPECT_FALSE(plan.contains("connection"));
  EXPECT_EQ(launch(runner(), selection())["args"], Json::array());

  variables.set("FAKE_CODEX_ACCOUNT", R"({"type": "apiKey"})");
  EXPECT_EQ(refusal([&] { launch(runner(), selection()); }),
            "Connect ChatGPT for Quorvel in Settings before starting a Codex agent.");

  // The audit comes before the version: a foreign configuration is named first.
  variables.set("FAKE_CODEX_VERSION", "0.154.0");
  std::ofstream(codex_home() / "config.toml") << "x\n";
  EXPECT_EQ(refusal([&] { launch(runner(), selection()); }), EXTRA);

  auto partial = selection();
  partial.erase("baseUrl");
  EXPECT_THROW(launch(runner(), partial), NotFound);
  auto numbered = selection();
  numbered["model"] = 5;
  EXPECT_EQ(refusal([&] { launch(runner(), numbered); }), "Use a model alias or model ID without spaces or command flags.");
}

TEST_F(CodexProvider, ProfilesAreRemovedWithoutCreatingAnything) {
  remove_profile(runner(), SID);
  EXPECT_FALSE(fs::exists(folders.data() / "providers"));
  write();
  ASSERT_TRUE(fs::exists(profile_file()));
  remove_profile(runner(), "not a session id");
  EXPECT_TRUE(fs::exists(profile_file()));
  remove_profile(runner(), "0F1E2D3C4B5A69788796A5B4C3D2E1F0");
  EXPECT_FALSE(fs::exists(profile_file()));
  remove_profile(runner(), SID);
}

}  // namespace
}  // namespace quorvel::providers::codex_provider

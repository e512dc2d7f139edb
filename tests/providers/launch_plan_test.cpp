// The settings file's reader and the launch plans made from settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/errors.h"
#include "provider_fixture.h"
#include "providers/provider_settings.h"
#include "shared/service_secrets.h"
#include "support/refusal.h"

namespace quorvel::providers {
namespace {

namespace fs = std::filesystem;
using testing::ProviderFolders;
using testing::refusal;

const std::string NO_CONNECTOR = "This provider has no verified agent connector.";
const std::string INSTALL_CLAUDE = "Install and sign in to Claude Code on this computer before starting an agent.";
const std::string MISSING_KEY = "The selected provider API key is missing. Configure it before starting work.";

Json settings(const std::string& provider, const std::string& mode, const std::string& model = "") {
  auto value = DEFAULT();
  value["provider"] = provider;
  value["authMode"] = mode;
  value["model"] = model;
  return value;
}

Json all_empty() {
  Json env = Json::object();
  for (auto name : AUTH_ENV) env[std::string(name)] = "";
  return env;
}

TEST(ProviderSettingsFile, DefaultsWhileNoFileExists) {
  ProviderFolders folders;
  auto value = read(folders.runner());
  EXPECT_EQ(platform::json_text(value),
            R"({"version": 0, "provider": "claude", "authMode": "existing", "model": "", "baseUrl": "https://api.anthropic.com"})");
  value["provider"] = "codex";
  EXPECT_EQ(read(folders.runner()), DEFAULT());
  EXPECT_EQ(file(folders.runner()), folders.data() / "provider-settings.json");
  EXPECT_FALSE(fs::exists(file(folders.runner())));
}

TEST(ProviderSettingsFile, UnreadableFilesFailInsteadOfFallingBack) {
  ProviderFolders folders;
  auto path = file(folders.runner());
  folders.save(settings("local", "none", "qwen"));
  EXPECT_EQ(read(folders.runner())["provider"], "local");

  std::ofstream(path) << "{\"version\": 1,";
  EXPECT_THROW(read(folders.runner()), UserError);
  fs::remove(path);
  ::mkfifo(path.c_str(), 0600);  // must fail at once, not wait for a writer
  EXPECT_THROW(read(folders.runner()), FolderUnavailable);
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_THROW(read(folders.runner()), FolderUnavailable);
}

TEST(LaunchPlan, ClaudeFromTheDefaults) {
  ProviderFolders folders;
  EXPECT_EQ(refusal([&] { launch(folders.runner()); }), INSTALL_CLAUDE);
  EXPECT_FALSE(binary());
  auto claude = folders.install("claude");
  EXPECT_EQ(binary(), claude.string());
  auto plan = launch(folders.runner());
  EXPECT_EQ(platform::json_text(plan),
            R"({"command": ")" + claude.string() +
                R"(", "args": [], "env": {}, "public": {"version": 0, "provider": "claude", "authMode": "existing", "model": "", "baseUrl": "https://api.anthropic.com"}})");
}

TEST(LaunchPlan, EachProviderAndSignInMode) {
  ProviderFolders folders;
  auto claude = folders.install("claude");
  auto sealed = shared::seal(folders.runner(), folders.scope(), "provider-claude", Json("sk-test-secret"));
  auto with_key = [&](Json value) {
    value["credential"] = sealed;
    value["baseUrl"] = "https://gateway.example";
    return value;
  };
  Json keyed = all_empty();
  keyed["ANTHROPIC_API_KEY"] = "sk-test-secret";
  keyed["ANTHROPIC_BASE_URL"] = "https://gateway.example";

  struct Case {
    std::string name;
    Json value;
    Json args;
    Json env;
    std::string refused;
  };
  const Case cases[] = {
      {"claude existing", settings("claude", "existing", "sonnet"), {"--model", "sonnet"}, Json::object(), ""},
      {"claude existing with a saved key", with_key(settings("claude", "existing")), Json::array(), Json::object(), ""},
      {"claude cli-login", settings("claude", "cli-login"), Json::array(), all_empty(), ""},
      {"claude unknown mode", settings("claude", "sideways"), Json::array(), all_empty(), ""},
      {"claude api-key", with_key(settings("claude", "api-key", "opus[1m]")), {"--model", "opus[1m]"}, keyed, ""},
      {"claude api-key without key", settings("claude", "api-key"), {}, {}, MISSING_KEY},
      {"claude api-key with empty key", [] { auto v = settings("claude", "api-key"); v["credential"] = Json::object(); return v; }(), {}, {}, MISSING_KEY},
      {"claude model not text", [] { auto v = settings("claude", "existing"); v["model"] = 7; return v; }(), {}, {},
       "Use a model alias or model ID without spaces or command flags."},
      {"codex cli-login", settings("codex", "cli-login"), {}, {}, "Install Codex on this computer and connect ChatGPT in Settings first."},
      {"gemini elsewhere", settings("gemini", "api-key", "gemini-2.5"), {}, {}, "Use API providers for a custom Gemini gateway."},
      {"api without key", settings("api", "api-key", "gpt"), {}, {}, "Enter the API key in Quorvel first."},
      {"local untested", settings("local", "none", "qwen"), {}, {}, "Test agent tools for this exact endpoint and model in provider settings before starting work."},
      {"another case", settings("Claude", "existing"), {}, {}, NO_CONNECTOR},
      {"outside the catalogue", settings("mistral", "api-key"), {}, {}, NO_CONNECTOR},
      {"no provider", Json::object(), {}, {}, NO_CONNECTOR},
      {"not an object", Json::array({"claude"}), {}, {}, NO_CONNECTOR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.refused.empty()) {
      EXPECT_EQ(refusal([&] { launch(folders.runner(), c.value); }), c.refused);
      continue;
    }
    auto plan = launch(folders.runner(), c.value);
    EXPECT_EQ(plan["command"], claude.string());
    EXPECT_EQ(plan["args"], c.args);
    EXPECT_EQ(platform::json_text(plan["env"]), platform::json_text(c.env));  // order counts
    Json expected_public = Json::object();
    for (const char* key : {"version", "provider", "authMode", "model", "baseUrl"}) expected_public[key] = c.value[key];
    EXPECT_EQ(platform::json_text(plan["public"]), platform::json_text(expected_public));
    EXPECT_EQ(platform::json_text(plan["public"]).find("sk-test-secret"), std::string::npos);
  }

  folders.install("codex");  // prints no version
  EXPECT_EQ(refusal([&] { launch(folders.runner(), settings("codex", "cli-login")); }),
            "The Codex preview currently requires CLI 0.153.4, the version validated with Quorvel\u2019s lifecycle "
            "hooks.");
}

TEST(LaunchPlan, KeysStayWithTheirDataFolderAndNeverReachPublic) {
  ProviderFolders folders;
  folders.install("claude");
  auto value = settings("claude", "api-key");
  value["credential"] = shared::seal(folders.runner(), "/another/data", "provider-claude", Json("sk-elsewhere"));
  EXPECT_EQ(refusal([&] { launch(folders.runner(), value); }), "This credential belongs to another service or project.");
  value["credential"] = shared::seal(folders.runner(), folders.scope(), "provider-api", Json("sk-elsewhere"));
  EXPECT_EQ(refusal([&] { launch(folders.runner(), value); }), "This credential belongs to another service or project.");

  // A key in the service's own environment does not stand in for a missing saved one.
  ::setenv("ANTHROPIC_API_KEY", "sk-from-environment", 1);
  EXPECT_EQ(refusal([&] { launch(folders.runner(), settings("claude", "api-key")); }), MISSING_KEY);
  ::unsetenv("ANTHROPIC_API_KEY");

  value["credential"] = shared::seal(folders.runner(), folders.scope(), "provider-claude", Json("sk-mine"));
  value["modelPreferences"] = {{"claude", ""}};
  value["endpointProfiles"] = {{"api", {{"credential", value["credential"]}}}};
  folders.save(value);
  auto plan = launch(folders.runner());
  EXPECT_EQ(plan["env"]["ANTHROPIC_API_KEY"], "sk-mine");
  std::vector<std::string> keys;
  for (const auto& [key, item] : plan["public"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "provider", "authMode", "model", "baseUrl"}));
  std::vector<std::string> plan_keys;
  for (const auto& [key, item] : plan.items()) plan_keys.push_back(key);
  EXPECT_EQ(plan_keys, (std::vector<std::string>{"command", "args", "env", "public"}));
}

TEST(LaunchPlan, MissingProgramComesBeforeTheKey) {
  ProviderFolders folders;
  auto value = settings("claude", "api-key");
  // A record that would fail to open: the installation sentence must come first.
  value["credential"] = {{"context", "elsewhere"}, {"encrypted", "x"}};
  EXPECT_EQ(refusal([&] { launch(folders.runner(), value); }), INSTALL_CLAUDE);
}

TEST(LaunchPlan, AGivenValueIsUsedInsteadOfTheSavedSettings) {
  ProviderFolders folders;
  folders.install("claude");
  folders.save(settings("local", "none", "qwen"));
  EXPECT_EQ(launch(folders.runner(), settings("claude", "cli-login", "haiku"))["args"][1], "haiku");
  std::ofstream(file(folders.runner())) << "not json";
  EXPECT_EQ(launch(folders.runner(), settings("claude", "existing"))["env"], Json::object());
  EXPECT_THROW(launch(folders.runner()), UserError);
}

}  // namespace
}  // namespace quorvel::providers

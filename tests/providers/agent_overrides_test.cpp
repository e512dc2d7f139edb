// Per-agent provider overrides: the profile an agent's next session is launched with,
// and the owner's saves with their refusals in order.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "provider_fixture.h"
#include "providers/tamsoric_agent_settings.h"
#include "shared/service_secrets.h"
#include "support/refusal.h"
#include "support/scoped_variables.h"
#include "team/organization.h"

namespace quorvel::providers::tamsoric_agent_settings {
namespace {

namespace fs = std::filesystem;
using testing::ProviderFolders;
using testing::refusal;
using testing::ScopedVariables;

const std::string AGENT = "quorvel-coding-ada";
const std::string STALE = "Agent settings changed. Reopen them before saving.";
const std::string UNCONNECTED = "Connect this provider in AI connections before assigning it to an agent.";

class AgentOverrides : public ::testing::Test {
 protected:
  AgentOverrides() { variables.set("FAKE_CODEX_ACCOUNT", R"({"type": "chatgpt"})").set("TAMSORIC_CODEX_HOME", std::nullopt); }

  std::string project() const { return folders.project(); }
  int version() { return read(folders.runner())["version"].get<int>(); }
  Json post(Json body) {
    if (!body.contains("version")) body["version"] = version();
    if (!body.contains("agentId")) body["agentId"] = AGENT;
    return save(folders.runner(), project(), body);
  }
  // Writes the override document directly, as a save would have left it.
  void overrides(const Json& agents) {
    shared::atomic(file(folders.runner()), {{"version", 1}, {"projects", {{project(), agents}}}});
  }
  Json next(const std::string& agent = AGENT) { return selection(folders.runner(), project(), agent); }

  ProviderFolders folders;
  ScopedVariables variables;
};

TEST_F(AgentOverrides, WithoutAFileEveryAgentFollowsTheSharedSettings) {
  folders.save({{"version", 4}, {"provider", "api"}, {"authMode", "api-key"}, {"model", "m"}, {"baseUrl", "http://x"}});
  EXPECT_EQ(next(), providers::read(folders.runner()));
  auto view = state(folders.runner(), project());
  EXPECT_EQ(view["version"], 0);
  EXPECT_EQ(view["overrides"], Json::object());
  EXPECT_EQ(view["projectPath"], project());
  EXPECT_EQ(view["applies"], "next-session");
  EXPECT_EQ(view["defaults"]["providerSettings"], true);
  EXPECT_FALSE(fs::exists(file(folders.runner())));
}

TEST_F(AgentOverrides, ProfilesByTheOverridesProvider) {
  const Json credential = {{"sealed", "x"}};
  const Json shared = {{"version", 7},
                       {"provider", "api"},
                       {"authMode", "api-key"},
                       {"model", "shared-model"},
                       {"baseUrl", "https://api.example"},
                       {"credential", credential},
                       {"endpointProfiles",
                        {{"claude", {{"authMode", "api-key"}, {"model", "saved"}, {"credential", credential}}},
                         {"gemini", Json::object()}}}};
  folders.save(shared);
  overrides({{"same", {{"provider", "api"}, {"model", "mine"}}},
             {"codex", {{"provider", "codex"}, {"model", "gpt-x"}}},
             {"claude", {{"provider", "claude"}, {"model", ""}}},
             {"empty", Json::object()}});
  auto same = shared;
  same["model"] = "mine";
  EXPECT_EQ(next("same"), same);
  EXPECT_EQ(next("codex"), Json({{"provider", "codex"}, {"authMode", "cli-login"}, {"baseUrl", ""}, {"model", "gpt-x"},
                                 {"version", 7}}));
  EXPECT_EQ(next("claude"), Json({{"provider", "claude"}, {"authMode", "api-key"}, {"baseUrl", "https://api.anthropic.com"},
                                  {"model", ""}, {"credential", credential}, {"version", 7}}));
  EXPECT_EQ(next("empty"), shared);
  EXPECT_EQ(next("nobody"), shared);
}

TEST_F(AgentOverrides, AnEndpointProviderWithoutASavedProfileFailsTheLaunch) {
  folders.save({{"version", 1}, {"provider", "claude"}, {"authMode", "existing"}, {"model", ""},
                {"endpointProfiles", {{"gemini", Json::object()}}}});
  overrides({{"local", {{"provider", "local"}, {"model", "m"}}}, {"gemini", {{"provider", "gemini"}, {"model", "g"}}}});
  EXPECT_EQ(refusal([&] { next("local"); }), UNCONNECTED);
  EXPECT_EQ(refusal([&] { next("gemini"); }), UNCONNECTED);
}

TEST_F(AgentOverrides, RefusalsInTheirOrder) {
  folders.save({{"version", 1}, {"provider", "claude"}, {"authMode", "existing"}, {"model", ""}});
  auto config = Json{{"path", project()}};
  auto team = team::registry(folders.runner(), config);
  team["agents"].push_back({{"id", "quorvel-worker-r"}, {"name", "R"}, {"kind", "specialist"}, {"departmentId", "coding"},
                            {"droneType", "task"}, {"role", "x"}, {"retired", true}});
  fs::create_directories(folders.data() / "organizations");
  platform::files::atomic_write(team::location(folders.runner(), config), platform::json_text(team));
  const std::string long_model(121, 'a');
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"agentId", "nobody"}, {"version", "x"}, {"provider", "nope"}}, "Choose an active agent in this project."},
      {{{"agentId", "quorvel-worker-r"}, {"provider", "codex"}}, "Choose an active agent in this project."},
      {{{"agentId", 5}, {"provider", "codex"}}, "Choose an active agent in this project."},
      {{{"version", 1}, {"provider", "nope"}}, STALE},
      {{{"version", true}, {"provider", "codex"}}, STALE},
      {{{"version", 0.5}, {"provider", "codex"}}, STALE},
      {{{"version", 0.0}, {"provider", "codex"}}, STALE},
      {{{"provider", "nope"}, {"model", "bad model"}}, "Choose a supported provider."},
      {{{"provider", 3}}, "Choose a supported provider."},
      {{{"inherit", 1}, {"provider", "Codex"}}, "Choose a supported provider."},
      {{{"provider", "codex"}, {"model", "a b"}}, "Use a model ID without spaces or command flags."},
      {{{"provider", "codex"}, {"model", "-flag"}}, "Use a model ID without spaces or command flags."},
      {{{"provider", "codex"}, {"model", ".x"}}, "Use a model ID without spaces or command flags."},
      {{{"provider", "codex"}, {"model", long_model}}, "Use a model ID without spaces or command flags."},
      {{{"provider", "codex"}, {"model", nullptr}}, "Use a model ID without spaces or command flags."},
      {{{"provider", "api"}}, "Choose a model for this provider."},
      {{{"provider", "gemini"}, {"model", ""}}, "Choose a model for this provider."},
      {{{"provider", "local"}, {"model", "llama"}}, "Connect this provider in AI connections first."},
      {{{"inherit", "true"}, {"provider", "codex"}}, "Connect ChatGPT in AI connections first."},
      {{{"provider", "claude"}}, "Connect Claude Code on this server first."},
  };
  for (const auto& [body, sentence] : cases) EXPECT_EQ(refusal([&] { post(body); }), sentence) << body;
  EXPECT_FALSE(fs::exists(file(folders.runner())));
}

TEST_F(AgentOverrides, SavesReplaceAndInheritRemoves) {
  folders.save({{"version", 3}, {"provider", "claude"}, {"authMode", "existing"}, {"model", ""},
                {"endpointProfiles", {{"local", {{"baseUrl", "http://127.0.0.1:1"}}}}}});
  folders.fake_codex();
  folders.fake_claude();
  const std::string longest = "a" + std::string(119, '/');
  auto view = post({{"provider", "codex"}, {"model", longest}});
  EXPECT_EQ(view["version"], 1);
  EXPECT_EQ(view["overrides"], Json({{AGENT, {{"provider", "codex"}, {"model", longest}}}}));
  EXPECT_EQ(next()["provider"], "codex");
  EXPECT_EQ(providers::read(folders.runner())["provider"], "claude");
  EXPECT_EQ(refusal([&] { post({{"version", 0}, {"provider", "claude"}}); }), STALE);
  EXPECT_EQ(post({{"provider", "claude"}})["overrides"][AGENT], Json({{"provider", "claude"}, {"model", ""}}));
  EXPECT_EQ(post({{"provider", "local"}, {"model", "llama3:8b"}})["overrides"][AGENT]["model"], "llama3:8b");
  view = post({{"inherit", true}, {"provider", "nope"}});
  EXPECT_EQ(view["version"], 4);
  EXPECT_EQ(view["overrides"], Json::object());
  view = post({{"inherit", true}});
  EXPECT_EQ(view["version"], 5);
  EXPECT_EQ(read(folders.runner())["projects"], Json({{project(), Json::object()}}));
  EXPECT_EQ(next(), providers::read(folders.runner()));
}

TEST_F(AgentOverrides, ADamagedFileFailsAndStaysAsItWas) {
  platform::files::atomic_write(file(folders.runner()), "{not json");
  EXPECT_NE(refusal([&] { next(); }), "");
  EXPECT_NE(refusal([&] { post({{"version", 0}, {"inherit", true}}); }), "");
  EXPECT_EQ(platform::files::read_file(file(folders.runner())), "{not json");
}

}  // namespace
}  // namespace quorvel::providers::tamsoric_agent_settings

// The owner's provider view and the read-only command-line status check.
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "provider_fixture.h"
#include "providers/provider_catalog.h"
#include "providers/provider_settings.h"
#include "shared/service_secrets.h"
#include "support/refusal.h"

namespace quorvel::providers {
namespace {

namespace fs = std::filesystem;
using testing::ProviderFolders;
using testing::refusal;

// Exercises `state` and `check` over a set of provider folders that each test fills itself. A test
// stores a settings document with `folders.save`, puts programs in place with `install` or
// `fake_claude`, then calls one of the two functions through `folders.runner()` and compares the
// JSON, in places as text so that key order counts too. The status tests steer the fake tool
// through environment variables, which must be set before `check` starts it; `Variable` ties them
// to a scope.
const std::string READABLE = "Read-only CLI status. No model turn was started; account identifiers and credentials are withheld.";
const std::string UNREADABLE = "The CLI did not return readable status. Check its sign-in from your local terminal.";

// Keeps the order in which the object yields its keys, so a comparison with a vector literal
// checks the order as well as the set.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Sets an environment variable for one scope.
class Variable {
 public:
  // The last argument makes setenv replace a value that is already there.
  Variable(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  // Removes the variable and doesn't put back an earlier value, so use it for names that are unset
  // outside the scope.
  ~Variable() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object. The string literals passed here
  // do.
  const char* name_;
};

TEST(ProviderState, DefaultsWithoutAFile) {
  ProviderFolders folders;
  auto view = state(folders.runner());
  // Comparing the full list means an extra key in the view fails the test, not just a missing one.
  EXPECT_EQ(keys_of(view), (std::vector<std::string>{"version", "provider", "authMode", "model", "baseUrl",
                                                     "connectionProfiles", "hasKey", "providerSettings", "installed",
                                                     "sharedByAllOffices", "models", "providers", "detail"}));
  // Version 0 stands for settings that were not saved yet; a first save then gives version 1.
  EXPECT_EQ(view["version"], 0);
  EXPECT_EQ(view["connectionProfiles"], Json::object());
  EXPECT_EQ(view["hasKey"], false);
  EXPECT_EQ(view["installed"], false);
  EXPECT_EQ(view["models"], (*entry("claude"))["models"]);
  EXPECT_EQ(view["providers"], public_list());
  EXPECT_EQ(view["detail"], "One default provider serves all offices. Running sessions keep their settings. Saved "
                            "conversations cannot be reopened with a different provider.");
  // Only the program is added between the two calls, so the flag must follow the folders and not
  // the settings.
  folders.install("claude");
  EXPECT_EQ(state(folders.runner())["installed"], true);
}

TEST(ProviderState, KeysAreShownOnlyAsFlags) {
  ProviderFolders folders;
  // One sealed object goes into both the top level and the api profile, so a leak from either
  // place would put its marker text into the view.
  Json sealed = {{"context", "ctx"}, {"encrypted", "SEALED-BYTES"}};
  folders.save(Json{{"provider", "api"},
                    {"authMode", "api-key"},
                    {"model", "gpt"},
                    {"baseUrl", "https://api.openai.com/v1"},
                    {"credential", sealed},
                    {"modelPreferences", {{"claude", ""}, {"api", "gpt"}}},
                    {"endpointProfiles",
                     {{"api", {{"authMode", "api-key"}, {"model", "gpt"}, {"baseUrl", "https://api.openai.com/v1"},
                               {"credential", sealed}}},
                      {"local", {{"authMode", "none"}, {"model", "qwen"}, {"baseUrl", "http://127.0.0.1:11434/v1"}}}}},
                    {"version", 3},
                    {"hasKey", "stored"}});
  auto view = state(folders.runner());
  // Searching the serialised view finds the marker at any depth, under any key.
  EXPECT_EQ(platform::json_text(view).find("SEALED-BYTES"), std::string::npos);
  // A stored document lends the view its own key order, so `provider` leads here while `version`
  // leads in the defaults. `hasKey` is ninth in the saved document and has index 6 in the view,
  // because two of the eight keys before it are not carried over.
  EXPECT_EQ(keys_of(view).front(), "provider");
  EXPECT_EQ(keys_of(view)[6], "hasKey");  // a stored key of a computed name keeps its place, not its value
  // The saved text "stored" gives way to a real boolean, true because a credential is present.
  EXPECT_EQ(view["hasKey"], true);
  EXPECT_EQ(view["installed"], true);  // endpoint providers need no program
  EXPECT_EQ(view["models"], Json::array());
  // Each profile swaps its credential for a flag: api has one and shows true, local has none and
  // shows false.
  EXPECT_EQ(platform::json_text(view["connectionProfiles"]),
            R"({"api": {"authMode": "api-key", "model": "gpt", "baseUrl": "https://api.openai.com/v1", "hasKey": true}, )"
            R"("local": {"authMode": "none", "model": "qwen", "baseUrl": "http://127.0.0.1:11434/v1", "hasKey": false}})");

  folders.save(Json{{"provider", "codex"}, {"authMode", "cli-login"}, {"model", ""}, {"baseUrl", ""}, {"version", 4}});
  EXPECT_EQ(state(folders.runner())["installed"], false);
  // Mode 0644 has no execute bit, so for this provider the presence of the file is enough to count
  // as installed.
  folders.install("codex", folders.local_bin(), 0644);
  EXPECT_EQ(state(folders.runner())["installed"], true);
  // A provider the catalog doesn't know falls back to the models of claude, so old settings still
  // give a usable view.
  folders.save(Json{{"provider", "retired"}, {"version", 5}});
  EXPECT_EQ(state(folders.runner())["models"], (*entry("claude"))["models"]);
}

TEST(StatusCheck, ProvidersAndTheirAnswers) {
  ProviderFolders folders;
  const Json missing = {{"installed", false}, {"loggedIn", false}, {"detail", "Install Claude Code on this computer."}};
  EXPECT_EQ(check(folders.runner()), missing);
  // Provider names must match exactly, capitals included, and a number gets the same refusal as an
  // unknown name rather than a type error.
  for (const Json& provider : {Json("gemini"), Json("Claude"), Json(""), Json(5)})
    EXPECT_EQ(refusal([&] { check(folders.runner(), provider); }), "This provider is not connected yet.") << provider;
  const Json no_codex = {{"installed", false}, {"loggedIn", false}, {"detail", "Install Codex on this computer."}};
  EXPECT_EQ(check(folders.runner(), "codex"), no_codex);

  // From here on a program is found, so the same call gives a report in place of the install hint.
  folders.fake_claude();
  auto answer = check(folders.runner(), "claude");
  const Json reported = {{"installed", true},
                         {"version", "2.1.0 (Claude Code)"},
                         {"loggedIn", true},
                         {"authMethod", "claude.ai"},
                         {"detail", READABLE}};
  // Compared as text to pin the order of the five fields too.
  EXPECT_EQ(platform::json_text(answer), platform::json_text(reported));

  // A saved Codex provider answers for an absent provider and for the empty text.
  folders.save(Json{{"provider", "codex"}, {"authMode", "cli-login"}, {"model", ""}, {"baseUrl", ""}, {"version", 1}});
  EXPECT_EQ(check(folders.runner())["detail"], "Install Codex on this computer.");
  EXPECT_EQ(check(folders.runner(), "")["detail"], "Install Codex on this computer.");
  EXPECT_EQ(check(folders.runner(), "claude")["loggedIn"], true);  // Claude in its defaults
}

TEST(StatusCheck, WhatTheToolReports) {
  ProviderFolders folders;
  folders.fake_claude();
  // One row holds what the fake tool prints for its status and version, its exit status, and the
  // two fields expected in the answer.
  struct Case {
    std::string status;
    std::string version;
    std::string exit;
    Json logged_in;
    Json method;  // null: the unreadable answer
  };
  // Longer than the 100 characters the answer keeps of a version.
  const std::string long_version(150, 'v');
  // Only the JSON value true counts as signed in: the text "true" and the number 1 both give
  // false, and so does a missing field. A missing method becomes "CLI-reported". Empty output,
  // plain words and an array are all unreadable, since a JSON object is needed.
  const Case cases[] = {
      {R"({"loggedIn": true, "authMethod": "oauth", "email": "a@b.c"})", "  1.0\n", "0", true, "oauth"},
      {R"({"loggedIn": "true", "authMethod": "api_key"})", "1.0", "0", false, "api_key"},
      {R"({"loggedIn": 1, "authMethod": "api-key"})", "1.0", "0", false, "api-key"},
      {R"({"authMethod": "sso"})", "1.0", "0", false, "CLI-reported"},
      {R"({"loggedIn": true})", "1.0", "3", true, "CLI-reported"},  // exit statuses are not looked at
      {"", "1.0", "0", nullptr, nullptr},
      {"signed in", "1.0", "0", nullptr, nullptr},
      {"[true]", "1.0", "0", nullptr, nullptr},
      {R"({"loggedIn": true})", long_version, "0", true, "CLI-reported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // These live for one round, also when `continue` ends it early, so no row sees the values of
    // the row before.
    Variable status("FAKE_CLAUDE_STATUS", c.status), version("FAKE_CLAUDE_VERSION", c.version),
        exit("FAKE_CLAUDE_EXIT", c.exit);
    auto answer = check(folders.runner());
    // For the unreadable rows this compares with null: an unknown sign-in must be reported neither
    // as true nor as false.
    EXPECT_EQ(answer["loggedIn"], c.logged_in);
    if (c.method.is_null()) {
      EXPECT_EQ(answer["detail"], UNREADABLE);
      continue;
    }
    EXPECT_EQ(answer["authMethod"], c.method);
    // "  1.0\n" loses its surrounding whitespace, and the 150 characters are cut to the first 100.
    EXPECT_EQ(answer["version"], c.version == long_version ? long_version.substr(0, 100) : "1.0");
    // The answer is built from a fixed set of fields, so the email address in the first row has no
    // way through.
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"installed", "version", "loggedIn", "authMethod", "detail"}));
    EXPECT_EQ(platform::json_text(answer).find("a@b.c"), std::string::npos);
  }
}

TEST(StatusCheck, RunsWithTheEnvironmentAnAgentWouldSee) {
  ProviderFolders folders;
  folders.fake_claude();
  auto log = folders.root() / "claude.log";
  Variable logging("FAKE_CLAUDE_LOG", log.string()), key("ANTHROPIC_API_KEY", "sk-service-environment");
  // Reads one JSON object per run of the tool and then deletes the log, so each call returns only
  // the runs since the last one. Without a log the stream doesn't open and the list is empty;
  // fs::remove accepts a missing file.
  auto runs = [&] {
    std::vector<Json> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(platform::parse_json(line));
    fs::remove(log);
    return lines;
  };

  folders.save(Json{{"provider", "claude"}, {"authMode", "cli-login"}, {"model", ""}, {"baseUrl", "https://api.anthropic.com"}, {"version", 1}});
  check(folders.runner());
  auto seen = runs();
  // A fatal check, because the next lines index both entries. The version is asked first, then the
  // sign-in.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["args"], Json::array({"--version"}));
  EXPECT_EQ(seen[1]["args"], Json::array({"auth", "status", "--json"}));
  // Under cli-login the key from the service's environment is blanked, so the tool reports its own
  // sign-in and not that key.
  for (const auto& run : seen) EXPECT_EQ(run["ANTHROPIC_API_KEY"], "");

  // With another saved provider Claude is checked in its defaults, with the service's environment unchanged.
  folders.save(Json{{"provider", "local"}, {"authMode", "none"}, {"model", "qwen"}, {"baseUrl", "http://127.0.0.1:11434/v1"}, {"version", 2}});
  check(folders.runner(), "claude");
  for (const auto& run : runs()) EXPECT_EQ(run["ANTHROPIC_API_KEY"], "sk-service-environment");

  // In mode api-key nothing is run and the key is not opened.
  folders.save(Json{{"provider", "claude"}, {"authMode", "api-key"}, {"model", ""}, {"baseUrl", "https://api.anthropic.com"},
                    {"credential", {{"context", "elsewhere"}, {"encrypted", "x"}}}, {"version", 3}});
  // A stored credential is enough for `keyConfigured`; the next save leaves it out and the flag
  // turns false.
  const Json saved = {{"installed", true},
                      {"keyConfigured", true},
                      {"detail", "API key saved; this check does not validate billing, model access or a remote endpoint."}};
  EXPECT_EQ(check(folders.runner()), saved);
  folders.save(Json{{"provider", "claude"}, {"authMode", "api-key"}, {"model", ""}, {"baseUrl", "https://api.anthropic.com"}, {"version", 4}});
  EXPECT_EQ(check(folders.runner())["keyConfigured"], false);
  // The log was last emptied before the two api-key checks, so this covers both.
  EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace quorvel::providers

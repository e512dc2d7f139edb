// The one writer of the provider settings: version check, refusals in order, sealed
// keys bound to provider and base URL, model preferences, endpoint profiles, journal.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <limits>

#include "platform/errors.h"
#include "platform/sqlite.h"
#include "project/project_jobs.h"
#include "provider_fixture.h"
#include "providers/provider_settings.h"
#include "support/refusal.h"

namespace quorvel::providers {
namespace {

namespace fs = std::filesystem;
using testing::ProviderFolders;
using testing::refusal;

// Exercises `save`, which takes a JSON body with an action, a version and the new fields, writes
// the settings file and returns the owner's view. Tests go through the fixture: `post` completes a
// body and saves it, `refused` gives the message of a refusal, and `stored` and `text` read the
// file back, parsed or raw. Each successful save raises the version by one, so the saves within a
// test build on each other and their order matters. Refusals and failures are also checked for
// leaving the file alone.
const std::string STALE = "Provider settings changed. Refresh first.";
const std::string BAD_MODEL = "Use a model alias or model ID without spaces or command flags.";
// Expected both when no key was ever saved and when the saved one belongs to another base URL.
const std::string NEED_KEY = "Save a new API key for this endpoint before selecting API-key authentication.";

// GoogleTest builds a new fixture for each test, so every test starts with its own `folders`.
class SettingsSave : public ::testing::Test {
 protected:
  // A save of the stored version with `fields` added.
  Json post(Json fields, const std::string& action = "save") {
    // Overrides an action already in the body. `fields` is a copy, so the caller's table row stays
    // as written.
    fields["action"] = action;
    // A version the test supplies is left alone. That is how stale versions are sent, and it also
    // avoids reading the file first.
    if (!fields.contains("version")) fields["version"] = stored()["version"];
    return save(folders.runner(), fields);
  }
  std::string refused(Json fields, const std::string& action = "save") {
    return refusal([&] { post(std::move(fields), action); });
  }
  // Works before the first save too: the version it then yields is one that `save` accepts.
  Json stored() { return read(folders.runner()); }
  // The raw bytes, for checks on key order or on an untouched file; unlike `stored` it also copes
  // with content that isn't JSON.
  std::string text() { return platform::files::read_file(file(folders.runner())); }

  ProviderFolders folders;
};

TEST_F(SettingsSave, FirstSaveOfTheDefaults) {
  auto view = post({{"provider", "claude"}, {"authMode", "existing"}});
  // Only two fields were sent. The empty model, the provider's default base URL, the preferences
  // and the version are filled in by the save, and no credential key appears.
  EXPECT_EQ(text(), R"({"provider": "claude", "authMode": "existing", "model": "", "baseUrl": "https://api.anthropic.com", )"
                    R"("modelPreferences": {"claude": ""}, "endpointProfiles": {}, "version": 1})");
  EXPECT_EQ(view["version"], 1);
  EXPECT_EQ(view["providerSettings"], true);
  struct stat status {};
  ::stat(file(folders.runner()).c_str(), &status);
  // The mask drops the file-type bits; what remains must allow reading and writing to the file's
  // owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(SettingsSave, VersionMustBeTheStoredInteger) {
  post({{"provider", "claude"}, {"authMode", "existing"}});
  // The stored version is 1 here. 1.0, true and "1" could pass a loose comparison, so they show
  // that the type counts as well; 0 and 2 are one behind and one ahead.
  for (const Json& version : {Json(1.0), Json(true), Json("1"), Json(0), Json(2), Json()})
    EXPECT_EQ(refused({{"version", version}, {"provider", "claude"}, {"authMode", "existing"}}), STALE) << version;
  Json body = {{"version", 1}, {"action", "save"}, {"provider", "claude"}, {"authMode", "cli-login"}};
  // The same body goes out twice. The first save raises version 1 to 2, so the 1 in the second is
  // out of date.
  save(folders.runner(), body);
  EXPECT_EQ(refusal([&] { save(folders.runner(), body); }), STALE);  // the second of two saves from one view
  EXPECT_EQ(stored()["authMode"], "cli-login");
}

// A version edited by hand: a whole number written with a fraction still counts, one
// without a successor is refused and never wrapped round.
TEST_F(SettingsSave, AStoredVersionIsRaisedOnlyWhenItHasASuccessor) {
  // `stored` is raw text because the spelling of the number matters. 4.0 matches a sent 4 and
  // becomes 5. The other two are the largest signed and unsigned 64-bit integers: adding one would
  // give the lowest negative number or 0, and a client could then match a version that was used
  // before.
  const struct {
    const char* stored;
    Json sent;
    Json saved;  // none: refused as damaged
  } cases[] = {
      {"4.0", 4, 5},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), nullptr},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), nullptr},
  };
  for (const auto& item : cases) {
    const std::string before = std::string(R"({"provider": "claude", "authMode": "existing", "version": )") +
                               item.stored + "}";
    // Written past `save`, because the test needs version texts that an ordinary save wouldn't
    // produce.
    platform::files::atomic_write(file(folders.runner()), before);
    const Json body = {{"version", item.sent}, {"provider", "claude"}, {"authMode", "cli-login"}};
    if (item.saved.is_null()) {
      // The sent version equals the stored one, so the refusal is about the missing successor and
      // not about staleness.
      EXPECT_EQ(refused(body), "The saved provider settings are damaged.") << item.stored;
      EXPECT_EQ(text(), before);
    } else {
      // The new version must show up in both the returned view and the file, or the next save from
      // that view would be refused as stale.
      EXPECT_EQ(post(body)["version"], item.saved) << item.stored;
      EXPECT_EQ(stored()["version"], item.saved);
    }
  }
}

TEST_F(SettingsSave, RefusalsInTheirOrder) {
  struct Case {
    Json body;
    std::string action;
    std::string refused;
  };
  // Early rows break several rules at once to show which check comes first. The first has a wrong
  // version, provider and action and is refused for the version; with the version right, the
  // provider is named, and only then the action. Sign-in method, model, base URL and key follow. A
  // missing `authMode` is refused like an unsupported one, and 121 characters are one too many for
  // a model.
  const Case cases[] = {
      {{{"version", 7}, {"provider", "nobody"}}, "launch", STALE},
      {{{"provider", "nobody"}}, "launch", "This provider is not ready for agent work yet."},
      {{{"provider", 5}}, "save", "This provider is not ready for agent work yet."},
      {{{"provider", "claude"}}, "launch", "Unknown provider setting operation."},
      {{{"provider", "claude"}}, "", "Unknown provider setting operation."},
      {{{"provider", "claude"}, {"authMode", "none"}}, "save", "Choose a supported sign-in method for this provider."},
      {{{"provider", "claude"}}, "save", "Choose a supported sign-in method for this provider."},
      {{{"provider", "claude"}, {"authMode", "existing"}, {"model", "-p"}}, "save", BAD_MODEL},
      {{{"provider", "claude"}, {"authMode", "existing"}, {"model", "son net"}}, "save", BAD_MODEL},
      {{{"provider", "claude"}, {"authMode", "existing"}, {"model", std::string(121, 'a')}}, "save", BAD_MODEL},
      {{{"provider", "claude"}, {"authMode", "existing"}, {"model", nullptr}}, "save", BAD_MODEL},
      {{{"provider", "claude"}, {"authMode", "existing"}, {"model", "caf\u00e9"}}, "save", BAD_MODEL},
      {{{"provider", "claude"}, {"authMode", "existing"}, {"baseUrl", ""}}, "save",
       "Use a base URL without credentials, query or fragment."},
      {{{"provider", "claude"}, {"authMode", "existing"}, {"baseUrl", nullptr}}, "save", "Provide a service URL."},
      {{{"provider", "api"}, {"authMode", "api-key"}, {"model", "m"}, {"baseUrl", "http://example.com/v1"}}, "save",
       "Use HTTPS, or HTTP for an explicitly configured local service."},
      {{{"provider", "gemini"}, {"authMode", "api-key"}, {"model", "g"}, {"baseUrl", "https://gateway.example/v1"}},
       "save", "Use API providers for a custom Gemini gateway."},
      {{{"provider", "api"}, {"authMode", "api-key"}}, "save", "Choose a model before saving this connection."},
      {{{"provider", "api"}, {"authMode", "api-key"}, {"model", "gpt"}}, "save", NEED_KEY},
      {{{"provider", "codex"}, {"authMode", "cli-login"}, {"secret", "sk-1"}}, "save",
       "This connection uses ChatGPT sign-in, not an API key."},
      {{{"provider", "codex"}, {"authMode", "cli-login"}}, "save",
       "Connect ChatGPT and check the connection before making Codex the shared provider."},
      {{{"provider", "local"}, {"authMode", "api-key"}, {"model", "q"}, {"secret", "bad\nkey"}}, "save",
       "Use a nonempty credential without control characters (up to 4,096 characters)."},
      {{{"provider", "api"}}, "clear-key",
       "Remove the key from its saved provider, or use Disconnect ChatGPT for a Codex connection."},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.body, c.action), c.refused) << c.body;
  // One look after the loop is enough, since a single accepted row would have created the file and
  // nothing here deletes it.
  EXPECT_FALSE(fs::exists(file(folders.runner())));  // every refusal wrote nothing
}

TEST_F(SettingsSave, ModelsAndBaseUrlsThatPass) {
  struct Case {
    Json body;
    std::string base_url;
  };
  // 120 characters is the longest model that passes. Trailing slashes are cut from a base URL,
  // however many there are, and a missing one takes the provider's default. For api an empty text
  // does so too. Plain HTTP passes for the loopback addresses of the local provider.
  const Case cases[] = {
      {{{"provider", "claude"}, {"authMode", "existing"}, {"model", std::string(120, 'a')}}, "https://api.anthropic.com"},
      {{{"provider", "claude"}, {"authMode", "existing"}, {"model", "sonnet"}, {"baseUrl", "https://gw.example/x//"}},
       "https://gw.example/x"},
      {{{"provider", "local"}, {"authMode", "none"}, {"model", "org/model:7b[1m]-v.2_x"}}, "http://127.0.0.1:11434/v1"},
      {{{"provider", "local"}, {"authMode", "none"}, {"model", "q"}, {"baseUrl", "http://localhost:1234/v1"}},
       "http://localhost:1234/v1"},
      {{{"provider", "api"}, {"authMode", "api-key"}, {"model", "gpt"}, {"baseUrl", ""}, {"secret", "sk-a"}},
       "https://api.openai.com/v1"},
      {{{"provider", "gemini"}, {"authMode", "api-key"}, {"model", "g"}, {"secret", "sk-g"},
        {"baseUrl", "https://generativelanguage.googleapis.com/v1beta/openai/"}},
       "https://generativelanguage.googleapis.com/v1beta/openai"},
  };
  // The rows share one settings file, so each is saved over the result of the row before, with the
  // version that one left.
  for (const auto& c : cases) {
    post(c.body);
    EXPECT_EQ(stored()["baseUrl"], c.base_url) << c.body;
    EXPECT_EQ(stored()["model"], c.body["model"]);
  }
}

TEST_F(SettingsSave, CodexRefusesASecretBeforeAskingItsAccount) {
  folders.install("codex");  // asking the account would now fail differently
  EXPECT_EQ(refused({{"provider", "codex"}, {"authMode", "cli-login"}, {"secret", "sk-1"}, {"baseUrl", "https://x.example"}}),
            "This connection uses ChatGPT sign-in, not an API key.");
}

TEST_F(SettingsSave, EndpointKeysComeBackOnlyForTheirBaseUrl) {
  post({{"provider", "api"}, {"authMode", "api-key"}, {"model", "gpt"}, {"secret", "sk-api"}});
  // Kept to prove later that the very same sealed value returns, not a newly sealed one.
  auto sealed = stored()["credential"];
  // Leaving api moves its key out of the top level into the api profile.
  post({{"provider", "local"}, {"authMode", "none"}, {"model", "qwen"}});
  EXPECT_FALSE(stored().contains("credential"));
  EXPECT_EQ(stored()["endpointProfiles"]["api"]["credential"], sealed);
  // One entry per provider used so far; claude is there with an empty model because the defaults
  // already name it.
  EXPECT_EQ(stored()["modelPreferences"], Json({{"claude", ""}, {"api", "gpt"}, {"local", "qwen"}}));
  // No secret and no base URL are sent. The default URL equals the one the key was saved for, so
  // the key comes back from the profile, and the changed model makes no difference.
  auto view = post({{"provider", "api"}, {"authMode", "api-key"}, {"model", "gpt-2"}});
  EXPECT_EQ(stored()["credential"], sealed);
  EXPECT_EQ(view["hasKey"], true);
  // A key is tied to its base URL. Reusing it here would send it to a host it was not entered for.
  EXPECT_EQ(refused({{"provider", "api"}, {"authMode", "api-key"}, {"model", "gpt"}, {"baseUrl", "https://other.example/v1"}}),
            NEED_KEY);
}

TEST_F(SettingsSave, ClaudeKeysAreNotKeptInProfiles) {
  post({{"provider", "claude"}, {"authMode", "api-key"}, {"secret", "sk-claude"}});
  EXPECT_TRUE(stored().contains("credential"));
  // Switching away drops the claude key for good, as no profile holds it, so the return to api-key
  // mode below needs a new secret.
  post({{"provider", "local"}, {"authMode", "none"}, {"model", "qwen"}});
  EXPECT_FALSE(stored()["endpointProfiles"].contains("claude"));
  EXPECT_EQ(refused({{"provider", "claude"}, {"authMode", "api-key"}}), NEED_KEY);
  post({{"provider", "claude"}, {"authMode", "existing"}});
  EXPECT_FALSE(stored().contains("credential"));
}

TEST_F(SettingsSave, ModeNoneSealsButKeepsNoKey) {
  // The secret is accepted with the save, yet neither the top level nor the profile keeps it.
  post({{"provider", "local"}, {"authMode", "none"}, {"model", "q"}, {"secret", "sk-local"}});
  EXPECT_FALSE(stored().contains("credential"));
  EXPECT_FALSE(stored()["endpointProfiles"]["local"].contains("credential"));
  ::unsetenv("QUORVEL_CREDENTIAL_KEY_FILE");  // a sealing failure refuses the save
  // The same body passed a moment ago and only the key file setting is gone, so the refusal shows
  // that sealing happens even for a key that is then dropped.
  EXPECT_EQ(refused({{"provider", "local"}, {"authMode", "none"}, {"model", "q"}, {"secret", "sk-local"}}),
            "Configure an external credential key file before saving service credentials on Linux.");
}

TEST_F(SettingsSave, ClearKeyKeepsTheModeAndEmptiesTheProfile) {
  // Clearing works without a settings file: the defaults are written out and count as version 1.
  EXPECT_EQ(post({{"provider", "claude"}}, "clear-key")["version"], 1);
  // Key order shows the difference from a plain save: here `version` comes first, as in the
  // defaults, while a plain save writes it last.
  EXPECT_EQ(text(), R"({"version": 1, "provider": "claude", "authMode": "existing", "model": "", "baseUrl": "https://api.anthropic.com", )"
                    R"("modelPreferences": {"claude": ""}, "endpointProfiles": {}})");
  post({{"provider", "api"}, {"authMode", "api-key"}, {"model", "gpt"}, {"secret", "sk-api"}});
  auto before = stored();
  // With no provider in the body the stored one, api, is meant.
  post(Json::object(), "clear-key");  // the stored provider
  auto after = stored();
  // Only the key goes. The mode stays api-key, so the settings then describe a connection that
  // still needs a key.
  EXPECT_EQ(after["authMode"], "api-key");
  EXPECT_FALSE(after.contains("credential"));
  // The copy in the profile must go as well, or a later switch back to api would restore the
  // cleared key.
  EXPECT_FALSE(after["endpointProfiles"]["api"].contains("credential"));
  EXPECT_EQ(after["version"], before["version"].get<int>() + 1);
  // The stored provider is api, so a request naming another one is refused and doesn't clear the
  // wrong key.
  EXPECT_EQ(refused({{"provider", "codex"}}, "clear-key"),
            "Remove the key from its saved provider, or use Disconnect ChatGPT for a Codex connection.");
}

TEST_F(SettingsSave, NoPlainKeyAnywhereInTheDataFolder) {
  // A distinctive text, so that a match in any file can only come from these saves.
  const std::string secret = "sk-plain-canary-8e1f";
  post({{"provider", "api"}, {"authMode", "api-key"}, {"model", "gpt"}, {"secret", secret}});
  post({{"provider", "claude"}, {"authMode", "api-key"}, {"secret", secret}});
  // The third save puts the keys in different places: local's at the top level, api's in a
  // profile, and claude's nowhere.
  auto view = post({{"provider", "local"}, {"authMode", "api-key"}, {"model", "q"}, {"secret", secret}});
  EXPECT_EQ(platform::json_text(view).find(secret), std::string::npos);
  // `encrypted` is a field name of the sealed form, so its absence shows that the view doesn't
  // carry the sealed key either.
  EXPECT_EQ(platform::json_text(view).find("encrypted"), std::string::npos);
  // Walks the whole root, so files written next to the settings are searched too. The credential
  // key file is the one exception.
  for (const auto& item : fs::recursive_directory_iterator(folders.root()))
    if (item.is_regular_file() && item.path() != folders.key()) {
      EXPECT_EQ(platform::files::read_file(item.path()).find(secret), std::string::npos) << item.path();
    }
}

TEST_F(SettingsSave, JournalsTheChangeInTheConnectedProject) {
  std::ofstream(fs::path(folders.project()) / "README.md") << "# Project\n";
  // Must come before the save, because the change is recorded in the project connected at that
  // moment.
  project::connect(folders.runner(), folders.project());
  post({{"provider", "claude"}, {"authMode", "api-key"}, {"secret", "sk-journal"}, {"baseUrl", "https://gw.example"}});
  platform::sqlite::Connection vault(fs::path(folders.project()) / ".quorvel" / "vault" / "vault.sqlite3");
  auto record = vault.query_one("SELECT kind, agent, body FROM records WHERE title='Shared provider settings changed'");
  // Fatal, since the lines below dereference the record.
  ASSERT_TRUE(record);
  EXPECT_EQ(record->text("kind"), "control");
  EXPECT_EQ(record->text("agent"), "user");
  auto body = platform::parse_json(record->text("body"));
  // Exactly five fields. The save also sent a base URL and a secret; the URL is left out and the
  // secret is reduced to `keyPresent`.
  EXPECT_EQ(platform::json_text(body),
            R"({"version": 1, "provider": "claude", "authMode": "api-key", "model": "", "keyPresent": true})");
  // The save also leaves a row in `reads`, under its own operation name.
  EXPECT_TRUE(vault.query_one("SELECT 1 FROM reads WHERE operation='provider-settings' AND agent='user'"));
}

TEST_F(SettingsSave, FailuresLeaveTheFileAsItWas) {
  post({{"provider", "claude"}, {"authMode", "existing"}});
  auto before = text();
  {
    // A disk that takes no more bytes: the new file can't be written, the old one stays.
    rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Exceeding the file size limit raises SIGXFSZ, which by default ends the process. When it is
    // ignored, the write fails with an error that `save` can report.
    auto handler = std::signal(SIGXFSZ, SIG_IGN);
    // 16 bytes is less than any settings document here. The hard limit stays as it was, so the
    // soft limit can be raised again without privileges.
    rlimit tiny = {16, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    // The message is kept and checked only after limit and handler are restored, so a test report
    // written to a file isn't cut off.
    auto message = refused({{"provider", "claude"}, {"authMode", "cli-login"}});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, handler);
    EXPECT_NE(message, "");
  }
  EXPECT_EQ(text(), before);
  // A failed write must also clean up after itself: no temporary file may stay beside the
  // settings.
  for (const auto& item : fs::directory_iterator(folders.data()))
    EXPECT_NE(item.path().extension(), ".tmp") << item.path();

  // The temporary stream closes at the end of this statement, so the broken text is on disk before
  // the next call.
  std::ofstream(file(folders.runner())) << "{broken";
  // The version is given so that `post` doesn't read the damaged file itself; the error then comes
  // from `save`, which must not replace what it can't parse.
  EXPECT_THROW(post({{"version", 1}, {"provider", "claude"}, {"authMode", "existing"}}), UserError);
  EXPECT_EQ(text(), "{broken");
}

}  // namespace
}  // namespace quorvel::providers

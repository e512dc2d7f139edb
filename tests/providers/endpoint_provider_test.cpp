// Endpoint connections from typed and saved settings, the model list, the tool-call
// probe and its record, and the launch plan.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/errors.h"
#include "provider_fixture.h"
#include "providers/endpoint_provider.h"
#include "shared/service_secrets.h"
#include "support/fake_endpoint.h"
#include "support/refusal.h"

namespace quorvel::providers::endpoint_provider {
namespace {

namespace fs = std::filesystem;
using testing::FakeEndpoint;
using testing::ProviderFolders;
using testing::refusal;

// The first sentence is for a missing key, the second for a key whose form is refused; the tests
// rely on the two staying apart.
const std::string NO_KEY = "Enter the API key in Quorvel first.";
const std::string BAD_KEY = "Enter a valid API key.";
const std::string UNTESTED = "Test agent tools for this exact endpoint and model in provider settings before starting work.";
// Every unusable probe answer ends in this one sentence, whether the call or the reply around it
// is malformed.
const std::string NOT_A_TOOL_CALL =
    "This model did not return a valid tool call. Choose a tool-capable model. Agent work remains unavailable for "
    "this connection.";

// Each test gets a new fixture, so saved settings, probe records and the fake's script do not pass
// from one test to the next.
class Endpoints : public ::testing::Test {
 protected:
  // The seal is bound to the runner's scope and to a name built from the provider, so the provider
  // passed here must be the one under which the key is read back.
  Json sealed(const std::string& provider, const std::string& key) {
    return shared::seal(folders_.runner(), folders_.scope(), "provider-" + provider, Json(key));
  }
  // Saved settings whose provider is `provider` at the fake's address with `key`.
  Json saved(const std::string& provider, const std::string& key, const std::string& model = "m1",
             const std::string& mode = "api-key") {
    Json settings = {{"version", 3},       {"provider", provider}, {"authMode", mode},
                     {"model", model},     {"baseUrl", endpoint_.url()}};
    // An empty key leaves the credential out instead of sealing an empty text, which gives the
    // state of settings without a saved key.
    if (!key.empty()) settings["credential"] = sealed(provider, key);
    return settings;
  }
  service::Runner& runner() { return folders_.runner(); }
  // Probe results are kept here, one record for each configuration, under its fingerprint.
  fs::path checks() { return folders_.data() / "provider-tool-checks.json"; }

  ProviderFolders folders_;
  FakeEndpoint endpoint_;
};

TEST_F(Endpoints, SavedValuesFillWhatTheBodyLeavesOut) {
  folders_.save(saved("api", "sk-saved"));
  // The body names only the provider, so address, model and key all come from the saved settings.
  // The comparison as text also fixes the order of the members.
  auto connection = config(runner(), {{"provider", "api"}});
  EXPECT_EQ(platform::json_text(connection),
            platform::json_text(Json{{"provider", "api"}, {"baseUrl", endpoint_.url()}, {"model", "m1"}, {"key", "sk-saved"}}));
  // The saved provider is the default; a typed key wins over the saved one.
  EXPECT_EQ(config(runner(), Json::object())["key"], "sk-saved");
  EXPECT_EQ(config(runner(), {{"provider", "api"}, {"secret", "sk-typed"}})["key"], "sk-typed");
  // An empty secret and a null address count as left out, so the saved values are used.
  EXPECT_EQ(config(runner(), {{"provider", "api"}, {"secret", ""}, {"baseUrl", nullptr}})["key"], "sk-saved");
  // A present model wins even when empty; present base URLs fall back when empty.
  EXPECT_EQ(config(runner(), {{"provider", "api"}, {"model", ""}})["model"], "");
  // Unlike the model, an empty address cannot stand for a choice, so the saved one is used.
  EXPECT_EQ(config(runner(), {{"provider", "api"}, {"baseUrl", ""}})["baseUrl"], endpoint_.url());
  // The saved key never goes to another address, not even a spelling with a trailing "/".
  EXPECT_EQ(refusal([&] { config(runner(), {{"provider", "api"}, {"baseUrl", "http://127.0.0.1:1/v1"}}); }), NO_KEY);
  // An address that differs only by a trailing slash counts as the saved address and still gets
  // the saved key.
  EXPECT_EQ(config(runner(), {{"provider", "api"}, {"baseUrl", endpoint_.url() + "/"}})["key"], "sk-saved");
}

TEST_F(Endpoints, ProfilesOfOtherProvidersComeFromEndpointProfiles) {
  // The provider in use is claude, so api and local can only be found under endpointProfiles.
  auto settings = saved("claude", "");
  // The api profile needs no authMode for its key to be used. The local one states "api-key",
  // because without it a local connection would drop its key.
  settings["endpointProfiles"] = {{"api", {{"baseUrl", endpoint_.url()}, {"model", "gpt"}, {"credential", sealed("api", "sk-api")}}},
                                  {"local", {{"authMode", "api-key"}, {"baseUrl", endpoint_.url()}, {"credential", sealed("local", "sk-local")}}}};
  folders_.save(settings);
  auto api = config(runner(), {{"provider", "api"}});
  EXPECT_EQ(api["model"], "gpt");
  EXPECT_EQ(api["key"], "sk-api");
  EXPECT_EQ(config(runner(), {{"provider", "local"}})["key"], "sk-local");
  // The local profile has no model; that gives an empty text here and no refusal.
  EXPECT_EQ(config(runner(), {{"provider", "local"}})["model"], "");
  // Sign-in mode "none" drops a key, a typed one too.
  EXPECT_EQ(config(runner(), {{"provider", "local"}, {"authMode", "none"}, {"secret", "sk-typed"}})["key"], "");
  // Without any saved profile the default address of the provider is used.
  EXPECT_EQ(config(runner(), {{"provider", "gemini"}, {"secret", "g"}})["baseUrl"], DEFAULT_URLS.at("gemini"));
}

TEST_F(Endpoints, LocalRunsWithoutAKey) {
  EXPECT_EQ(config(runner(), {{"provider", "local"}, {"secret", "sk-typed"}})["key"], "");  // mode "none" by default
  // A local server may run without sign-in, so even in mode "api-key" a missing key is accepted,
  // whereas api is refused below. With nothing saved, the default local address is filled in.
  auto keyless = config(runner(), {{"provider", "local"}, {"authMode", "api-key"}});
  EXPECT_EQ(keyless["key"], "");
  EXPECT_EQ(keyless["baseUrl"], "http://127.0.0.1:11434/v1");
  EXPECT_EQ(refusal([&] { config(runner(), {{"provider", "api"}}); }), NO_KEY);
}

TEST_F(Endpoints, RefusalsOfConfig) {
  // This is the longest key accepted: the case with one more character is refused, and the check
  // after the loop shows that 4,096 pass.
  std::string longest(4096, 'k');
  struct Case {
    std::string name;
    Json body;
    std::string sentence;
  };
  // Nothing is saved in this test, so the body alone decides each outcome; that is also why an
  // empty body has no provider to fall back on.
  const Case cases[] = {
      {"claude", {{"provider", "claude"}}, "Choose an API or local provider."},
      {"provider not text", {{"provider", 7}}, "Choose an API or local provider."},
      {"no provider at all", Json::object(), "Choose an API or local provider."},
      {"gemini elsewhere", {{"provider", "gemini"}, {"secret", "g"}, {"baseUrl", "https://gw.example/v1"}},
       "Use API providers for a custom Gemini gateway."},
      {"key of 4,097", {{"provider", "api"}, {"secret", longest + "k"}}, BAD_KEY},
      {"key with a tab", {{"provider", "api"}, {"secret", "sk\tx"}}, BAD_KEY},
      {"key with a line feed", {{"provider", "api"}, {"secret", "sk\nx"}}, BAD_KEY},
      {"key that is a number", {{"provider", "api"}, {"secret", 5}}, BAD_KEY},
      {"plain http elsewhere", {{"provider", "api"}, {"secret", "k"}, {"baseUrl", "http://example.com/v1"}},
       "Use HTTPS, or HTTP for an explicitly configured local service."},
      {"address with a query", {{"provider", "api"}, {"secret", "k"}, {"baseUrl", "https://a.example/v1?x=1"}},
       "Use a base URL without credentials, query or fragment."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { config(runner(), c.body); }), c.sentence);
  }
  EXPECT_EQ(config(runner(), {{"provider", "api"}, {"secret", longest}})["key"], longest);
  // Tab and line feed are refused above, but the character 0x7f is accepted and kept.
  EXPECT_EQ(config(runner(), {{"provider", "api"}, {"secret", "sk\x7f"}})["key"], "sk\x7f");
  // Gemini accepts its own address with a trailing slash, and the slash is gone from the result.
  // The other address in the cases above is refused.
  EXPECT_EQ(config(runner(), {{"provider", "gemini"}, {"secret", "g"}, {"baseUrl", DEFAULT_URLS.at("gemini") + "/"}})["baseUrl"],
            DEFAULT_URLS.at("gemini"));
}

TEST_F(Endpoints, ASavedKeyThatCannotBeOpenedFailsEvenWhenItWouldBeDropped) {
  auto settings = saved("local", "");
  settings["authMode"] = "none";
  // Sealed for another scope, so it cannot be opened here. Mode "none" would discard the key
  // anyway, but the credential is opened first and the failure is reported, not hidden.
  settings["credential"] = shared::seal(runner(), "/another/data", "provider-local", Json("sk"));
  folders_.save(settings);
  EXPECT_EQ(refusal([&] { config(runner(), {{"provider", "local"}}); }),
            "This credential belongs to another service or project.");
}

TEST_F(Endpoints, ModelsKeepValidIdsOnceInTheirOrder) {
  // Of the nine entries three remain. Dropped are the second m1, the id with a space, the number,
  // the id starting with a dash, the one of 121 characters and the entry that is not an object.
  // Colon, slash and square brackets are allowed within an id.
  endpoint_.script({{"models",
                     {{"json",
                       {{"data",
                         {{{"id", "m2"}}, {{"id", "m1"}}, {{"id", "m1"}}, {{"id", "bad id"}}, {{"id", 7}}, {{"id", "-x"}},
                          {{"id", std::string(121, 'a')}}, "not an entry", {{"id", "llama3:8b/q[4]"}}}}}}}}});
  auto listed = models(runner(), {{"provider", "local"}, {"baseUrl", endpoint_.url()}});
  // The endpoint's order is kept, so m2 stays ahead of m1, and each id serves as its own label.
  EXPECT_EQ(platform::json_text(listed),
            platform::json_text(Json{{"provider", "local"},
                                     {"models",
                                      {{{"id", "m2"}, {"label", "m2"}},
                                       {{"id", "m1"}, {"label", "m1"}},
                                       {{"id", "llama3:8b/q[4]"}, {"label", "llama3:8b/q[4]"}}}},
                                     {"detail", "Models reported by your endpoint. Select one, then test agent tools "
                                                "before starting work."}}));
  const std::string none =
      "No models were returned. Load a model on your server, or enter a custom model ID if this endpoint does not list "
      "models.";
  // A missing list, a list that is really a text and a list with no valid id all end the same way,
  // as there is nothing to choose from.
  for (const Json& answer : {Json{{"json", Json::object()}}, Json{{"json", {{"data", "m1"}}}},
                             Json{{"json", {{"data", {{{"id", "bad id"}}}}}}}}) {
    endpoint_.script({{"models", answer}});
    EXPECT_EQ(refusal([&] { models(runner(), {{"provider", "local"}, {"baseUrl", endpoint_.url()}}); }), none);
  }
  // With a key in its script the fake accepts only that key, which shows that the typed secret
  // really reaches the endpoint.
  endpoint_.script({{"key", "sk-right"}, {"models", {{"json", {{"data", {{{"id", "m1"}}}}}}}}});
  EXPECT_EQ(refusal([&] { models(runner(), {{"provider", "api"}, {"baseUrl", endpoint_.url()}, {"secret", "sk-wrong"}}); }),
            "API key rejected.");
  EXPECT_EQ(models(runner(), {{"provider", "api"}, {"baseUrl", endpoint_.url()}, {"secret", "sk-right"}})["models"].size(),
            1u);
}

TEST_F(Endpoints, FingerprintIsTheDigestOfTheSortedAsciiText) {
  // The accented letter and the quotation mark are there to pin how the text is escaped before it
  // is digested.
  Json connection = {{"provider", "local"}, {"baseUrl", "http://127.0.0.1:8080/v1"}, {"model", "qwen/\u00e9"}, {"key", "k\"1"}};
  // Probe records are stored under this value. A change in member order, spacing or escaping would
  // give another digest, and configurations tested earlier would count as untested.
  EXPECT_EQ(fingerprint(connection), "30448ca33c34080fc53df5514b1dd67494c0fb93155012901fb8c6d6474ecddb");
  // All four parts must count; if one were left out, a test of one connection would vouch for
  // another.
  for (const char* part : {"provider", "baseUrl", "model", "key"}) {
    auto changed = connection;
    changed[part] = "other";
    EXPECT_NE(fingerprint(changed), fingerprint(connection)) << part;
  }
}

TEST_F(Endpoints, AProbeRecordsExactlyItsConfiguration) {
  folders_.save(saved("api", "sk-saved"));
  // Before any probe there is no record for this configuration, so it cannot be launched.
  EXPECT_EQ(refusal([&] { launch(runner(), saved("api", "sk-saved")); }), UNTESTED);
  auto passed = probe(runner(), {{"provider", "api"}});
  EXPECT_EQ(platform::json_text(passed),
            platform::json_text(Json{{"detail", "Agent tool test passed. Save provider and model to use this connection. "
                                                "No project files or tools were accessed."},
                                     {"toolsVerified", true}}));
  auto sent = endpoint_.requests().back()["body"];
  // With "auto" the model is free to answer in plain text, so a tool call shows that it chose to
  // make one.
  EXPECT_EQ(sent["tool_choice"], "auto");
  EXPECT_EQ(sent["stream"], false);
  EXPECT_EQ(sent["tools"][0]["function"]["name"], "quorvel_probe");
  EXPECT_EQ(endpoint_.requests().back()["authorization"], "Bearer sk-saved");

  // The raw text is searched before parsing, so the key would be found anywhere in the file. It
  // enters the fingerprint but must not be readable here.
  auto checks_text = platform::files::read_file(checks());
  EXPECT_EQ(checks_text.find("sk-saved"), std::string::npos);
  auto records = platform::parse_json(checks_text);
  auto connection = config(runner(), {{"provider", "api"}});
  ASSERT_TRUE(records.contains(fingerprint(connection)));
  EXPECT_TRUE(records[fingerprint(connection)]["testedAt"].is_number_float());
  // The word struct is needed because the function stat has the same name as the type.
  struct stat status {};
  ::stat(checks().c_str(), &status);
  // The mask keeps only the permission bits; 0600 lets the owner read and write and gives nobody
  // else access.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // The same settings that were refused above now give a plan, because the probe left a record for
  // their fingerprint.
  auto plan = launch(runner(), saved("api", "sk-saved"));
  EXPECT_EQ(platform::json_text(plan["connection"]), platform::json_text(connection));
  // The public part has the same provider, model and address but no key, while the connection part
  // carries it.
  EXPECT_EQ(platform::json_text(plan["public"]),
            platform::json_text(Json{{"version", 3}, {"provider", "api"}, {"authMode", "api-key"}, {"model", "m1"},
                                     {"baseUrl", endpoint_.url()}, {"transport", "api"}}));
  // The plan's arguments and environment are both empty, so the key is in neither of them.
  EXPECT_EQ(plan["args"], Json::array());
  EXPECT_EQ(plan["env"], Json::object());
  EXPECT_TRUE(fs::exists(plan["command"].get<std::string>()));

  // Any change of key, model or address makes the configuration untested.
  folders_.save(saved("api", "sk-changed"));
  // The record is found by fingerprint, so a new key leads to one that has no record, although
  // address and model are the same.
  EXPECT_EQ(refusal([&] { launch(runner(), saved("api", "sk-changed")); }), UNTESTED);
  EXPECT_EQ(refusal([&] { launch(runner(), saved("api", "sk-saved", "m2")); }), UNTESTED);
  // An empty model is reported as such, not as an untested configuration.
  EXPECT_EQ(refusal([&] { launch(runner(), saved("api", "sk-saved", "")); }), "Choose a model in provider settings.");
}

TEST_F(Endpoints, AFailedProbeLeavesTheConfigurationUntested) {
  Json body = {{"provider", "local"}, {"baseUrl", endpoint_.url()}, {"model", "m1"}};
  // refusal gives an empty text when nothing is thrown, so this probe passed. Without a script the
  // fake answers with a valid call.
  EXPECT_EQ(refusal([&] { probe(runner(), body); }), "");
  auto connection = config(runner(), body);
  EXPECT_TRUE(verified(runner(), connection));
  std::string first = endpoint_.requests().back()["body"]["messages"][0]["content"];
  // The expected length is the sentence without its code plus 20, the number of characters in the
  // code.
  EXPECT_EQ(first.size(), std::string("Call quorvel_probe with code . This is a connection test; do not do anything else.").size() + 20);

  endpoint_.script({{"probe", {{"status", 401}, {"json", Json::object()}}}});
  EXPECT_EQ(refusal([&] { probe(runner(), body); }), "API key rejected.");
  // This configuration was verified a moment ago. A failed probe takes its record away, so an
  // older success does not outlive it.
  EXPECT_FALSE(verified(runner(), connection));
  EXPECT_NE(endpoint_.requests().back()["body"]["messages"][0]["content"], first);  // a fresh code
  // The file remains as an empty object once its only record is gone.
  EXPECT_EQ(platform::read_json_file(checks()), Json::object());

  body["model"] = "";
  EXPECT_EQ(refusal([&] { probe(runner(), body); }), "Choose a model to test.");
  // Records of other configurations stay.
  endpoint_.script(Json::object());
  // With the script cleared the fake answers properly again, and two models at one address leave
  // two separate records.
  body["model"] = "m1";
  probe(runner(), body);
  body["model"] = "m2";
  probe(runner(), body);
  EXPECT_EQ(platform::read_json_file(checks()).size(), 2u);
  // An unreadable record file is reported, not repaired.
  platform::files::atomic_write(checks(), "[1]");
  // The file holds valid JSON, but a list where an object is needed. verified reports this instead
  // of answering false.
  EXPECT_EQ(refusal([&] { verified(runner(), connection); }),
            "The saved agent tool checks are unreadable. Remove provider-tool-checks.json from the data folder and test "
            "agent tools again.");
}

// The fake writes the probe's code where an answer says "@code" (upper-cased: "@CODE").
TEST_F(Endpoints, ProbeAnswersJudged) {
  // Builds a tool_calls list with one entry. Name and arguments are free JSON values, so cases can
  // also give them the wrong type.
  auto one = [](const Json& name, const Json& arguments) {
    return Json::array({{{"id", "c"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}}});
  };
  struct Case {
    std::string name;
    Json calls;
    bool passes;
  };
  // To pass, there must be one call to quorvel_probe whose arguments are JSON text holding the
  // exact code and no other member. Spacing is free because the text is parsed; upper case fails
  // because the code is compared exactly.
  const Case cases[] = {
      {"exact", one("quorvel_probe", "{\"code\":\"@code\"}"), true},
      {"white space", one("quorvel_probe", " {\n \"code\" :  \"@code\" } "), true},
      {"extra member", one("quorvel_probe", "{\"code\":\"@code\",\"x\":1}"), false},
      {"upper case", one("quorvel_probe", "{\"code\":\"@CODE\"}"), false},
      {"other tool", one("Read", "{\"code\":\"@code\"}"), false},
      {"name not text", one(Json::array({"quorvel_probe"}), "{\"code\":\"@code\"}"), false},
      {"arguments as object", one("quorvel_probe", {{"code", "@code"}}), false},
      {"arguments not JSON", one("quorvel_probe", "{code}"), false},
      {"arguments a list", one("quorvel_probe", "[\"@code\"]"), false},
      {"two exact calls", [&] {
         // Either call would pass alone, but the probe asks for one, so the pair is refused.
         auto calls = one("quorvel_probe", "{\"code\":\"@code\"}");
         calls.push_back(calls[0]);
         return calls;
       }(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the calls vary; the reply around them is well formed, so each outcome depends on the
    // call alone.
    endpoint_.script({{"probe", {{"json", {{"choices", {{{"message", {{"role", "assistant"}, {"tool_calls", c.calls}}}}}}}}}}});
    auto outcome = refusal([&] { probe(runner(), {{"provider", "local"}, {"baseUrl", endpoint_.url()}, {"model", "m1"}}); });
    EXPECT_EQ(outcome, c.passes ? "" : NOT_A_TOOL_CALL);
  }
  // Here the reply itself is at fault: no choices, a choice that is a number, and no choices
  // member. These must end in the same refusal and not in a parsing error.
  for (const Json& answer : {Json{{"json", {{"choices", Json::array()}}}}, Json{{"json", {{"choices", {1}}}}},
                             Json{{"json", Json::object()}}}) {
    endpoint_.script({{"probe", answer}});
    EXPECT_EQ(refusal([&] { probe(runner(), {{"provider", "local"}, {"baseUrl", endpoint_.url()}, {"model", "m1"}}); }),
              NOT_A_TOOL_CALL);
  }
}

}  // namespace
}  // namespace quorvel::providers::endpoint_provider

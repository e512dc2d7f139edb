// The provider settings and the status-line metrics through the running service: the
// owner's view, a save with a sealed key, the Claude status check against the fake
// tool, model lists, and cost samples posted by the real metrics component.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "service_fixture.h"

namespace quorvel::testing {
namespace {

// Starts a real service process for each test and judges it by its HTTP replies, the files in its
// data folder and the rows in its SQLite database. The first fixture prepares the key file, a fake
// tool on PATH and an empty home, all in the environment before the service starts. The second
// builds on it with a session row and a matching configuration file, then runs the installed
// binary as a metrics component. There a sample goes in on standard input, travels to the service
// at the configured origin, and one status line comes back on standard output.
const std::string CANARY = "sk-e2e-canary-5d21";

class ProviderService : public ::testing::Test {
 protected:
  // The order matters: a child process receives its environment when it is started, so the
  // variables have to be in place before the ServiceProcess is made.
  void SetUp() override {
    fs::create_directories(temp / "keys");
    fs::create_directories(temp / "bin");
    fs::create_directories(temp / "home");
    auto key = temp / "keys" / "credential.key";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the permissions change and before the service can read the 32 bytes.
    std::ofstream(key, std::ios::binary) << platform::crypto::random_bytes(32);
    fs::permissions(key, fs::perms::owner_read);
    fs::create_symlink(fs::path(QUORVEL_FAKES_DIR) / "fake_claude", temp / "bin" / "claude");
    // getenv may return null, from which a std::string must not be built. An unset variable is
    // therefore kept as the empty string, and TearDown sets it back as such.
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("QUORVEL_CREDENTIAL_KEY_FILE", key.c_str(), 1);
    ::setenv("PATH", ((temp / "bin").string() + ":" + saved_path).c_str(), 1);
    ::setenv("HOME", (temp / "home").c_str(), 1);
    service = std::make_unique<ServiceProcess>();
    service->sign_in();
  }
  void TearDown() override {
    // The service goes first, while its key file and the fake tool still exist; the folder is
    // removed later with the fixture's members.
    service.reset();
    ::unsetenv("QUORVEL_CREDENTIAL_KEY_FILE");
    ::setenv("PATH", saved_path.c_str(), 1);
    ::setenv("HOME", saved_home.c_str(), 1);
  }
  // Returns the answer whatever its status, so the same helper serves accepted and refused
  // operations.
  HttpAnswer act(const Json& body) { return service->post("/api/provider-settings", body); }

  // Declared before the service, so it is destroyed after it.
  TempFolder temp;
  std::string saved_path, saved_home;
  std::unique_ptr<ServiceProcess> service;
};

// The steps share one version counter: it is 0 before the first save and 1 after it. Later steps
// rely on the saved state, so they can't be reordered freely.
TEST_F(ProviderService, ViewSaveCheckAndModels) {
  auto view = service->get("/api/provider-settings");
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(view.json()["version"], 0);
  EXPECT_EQ(view.json()["provider"], "claude");
  EXPECT_EQ(view.json()["hasKey"], false);
  EXPECT_EQ(view.json()["installed"], true);
  EXPECT_EQ(view.json()["providers"].size(), 5u);

  // Sends the version just read, 0. The save is accepted because it matches the stored one, and
  // the counter then moves to 1.
  auto saved = act({{"action", "save"}, {"version", 0}, {"provider", "api"}, {"authMode", "api-key"},
                    {"model", "gpt-4o"}, {"secret", CANARY}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["version"], 1);
  EXPECT_EQ(saved.json()["hasKey"], true);
  // The reply tells that a key exists through hasKey alone; the member name under which the file
  // keeps the sealed key must not show up in it.
  EXPECT_EQ(saved.body.find("credential"), std::string::npos);
  auto stored = platform::read_json_file(service->data() / "provider-settings.json");
  EXPECT_EQ(stored["version"], 1);
  EXPECT_TRUE(stored["credential"].contains("encrypted"));
  EXPECT_EQ(files_holding(service->data(), CANARY), "");
  // Searching for the prefix as well catches a shortened copy of the key, which the search for the
  // full text would miss.
  EXPECT_EQ(files_holding(service->data(), "sk-e2e"), "");
  EXPECT_EQ(service->errors().find(CANARY), std::string::npos);

  // Version 0 was right for the first save but the stored one is now 1, so this is refused with
  // 409 instead of overwriting the newer settings.
  auto stale = act({{"action", "save"}, {"version", 0}, {"provider", "claude"}, {"authMode", "existing"}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["error"], "Provider settings changed. Refresh first.");

  auto check = act({{"action", "check"}, {"provider", "claude"}});
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.json()["loggedIn"], true);
  EXPECT_EQ(check.json()["authMethod"], "claude.ai");
  EXPECT_EQ(check.body.find("owner@example.com"), std::string::npos);

  auto models = act({{"action", "models"}, {"provider", "claude"}});
  ASSERT_EQ(models.status, 200) << models.body;
  EXPECT_EQ(models.json()["models"].size(), 9u);
  // No provider is named here, and the settings saved above have "api" as theirs.
  EXPECT_EQ(act({{"action", "models"}}).json()["error"], "This provider is not connected yet.");
  // The version is the current one, so the refusal is about the operation and not about stale
  // settings.
  EXPECT_EQ(act({{"action", "connect"}, {"provider", "claude"}, {"version", 1}}).json()["error"],
            "Unknown provider setting operation.");
  // Nothing is expected to listen on loopback port 1, so the connection fails at once without
  // leaving the computer.
  auto unreachable = act({{"action", "check"}, {"provider", "local"}, {"baseUrl", "http://127.0.0.1:1/v1"}});
  EXPECT_EQ(unreachable.status, 409);
  EXPECT_EQ(unreachable.json()["error"],
            "Provider could not be reached. Check the server address and connection. No automatic retry was made.");
}

TEST_F(ProviderService, OwnerRoutesNeedSignIn) {
  // A second service on which sign_in is never called; the fixture's own is already signed in and
  // could not show the 401.
  ServiceProcess other;
  EXPECT_EQ(other.get("/api/provider-settings").status, 401);
  EXPECT_EQ(other.post("/api/provider-settings", Json{{"action", "check"}}).status, 401);
  // The metric callback answers without the owner's sign-in, with its own identity check.
  auto metric = other.post("/api/agent-metrics", Json{{"sessionId", "none"}, {"sample", Json::object()}});
  // A 409 in place of the 401 above shows that the request got past the owner's sign-in and was
  // stopped by the metric route itself.
  EXPECT_EQ(metric.status, 409);
  EXPECT_EQ(metric.json()["error"], "Invalid metric identity.");
}

class MetricsComponent : public ProviderService {
 protected:
  void SetUp() override {
    // Must come first: the port and the data folder belong to the started service, and the insert
    // needs its sessions table.
    ProviderService::SetUp();
    platform::sqlite::Connection c(service->data() / "agent-sessions.sqlite3");
    // The provider_id equals the session_id that sample() sends, and the token equals the one in
    // the configuration. Change one side and the samples no longer match this session.
    c.run("INSERT INTO sessions(id,project,agent,status,provider_id,token,controls) VALUES(?,?,?,?,?,?,?)",
          {SID, "/project", "coder", "idle", "conversation-1", TOKEN, "{}"});
    config = write_config("http://127.0.0.1:" + std::to_string(service->port()), TOKEN);
  }

  // The path depends on SID alone, so a second call replaces the first file. A test that needs
  // several variants has to move each one away before writing the next.
  fs::path write_config(const std::string& origin, const std::string& token, bool launch = true) {
    auto folder = service->data() / "agent-configs";
    fs::create_directories(folder);
    Json value = {{"url", origin + "/api/agent-hook"}, {"origin", origin}, {"sessionId", SID}, {"token", token}};
    if (launch) value["metricsLaunchId"] = "7d1c2f4e-8a9b-4c3d-9e8f-0a1b2c3d4e5f";
    auto path = folder / (SID + ".json");
    platform::files::atomic_write(path, platform::json_text(value));
    return path;
  }

  // One run of the component as the agent tool starts it.
  platform::process::Result run(const std::string& sample, const fs::path& configuration) {
    return platform::process::run(
        {(installation() / "bin" / "quorvel-service").string(), "--component", "metrics", configuration.string()},
        sample, std::chrono::seconds(20));
  }

  // A null cost leaves the cost member out entirely, which differs from a cost of zero. The
  // percentage is a Json value so that a test can pass a wrong type.
  static std::string sample(const Json& cost, const Json& used = 42) {
    Json value = {{"session_id", "conversation-1"},
                  {"context_window", {{"used_percentage", used}, {"context_window_size", 200000}}},
                  {"model", {{"id", "claude-sonnet"}}},
                  {"transcript_path", "/home/owner/.claude/projects/x.jsonl"}};
    if (!cost.is_null()) value["cost"] = {{"total_cost_usd", cost}};
    return platform::json_text(value);
  }

  const std::string SID = "5b0e2a6c-3d41-4f7e-9a2b-8c1d0e3f4a5b";
  const std::string TOKEN = "session-token-43-characters-long-aaaaaaaaaa";
  fs::path config;
};

TEST_F(MetricsComponent, FourSamplesGiveTheCumulativeEstimate) {
  // The order is part of the test. Cost rises to 1.50, falls to 0.20 and rises to 0.70; the fall
  // counts as one reset, so the total is 1.50 + 0.70 = 2.20. The status line shows the sample's
  // own cost, hence $0.700 at the end and not $2.200.
  const std::pair<double, const char*> samples[] = {
      {1.00, "$1.000"}, {1.50, "$1.500"}, {0.20, "$0.200"}, {0.70, "$0.700"}};
  for (const auto& [cost, shown] : samples) {
    auto result = run(sample(cost), config);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string("Quorvel | context 42% | estimate ") + shown + "\n");
    EXPECT_EQ(result.err, "");
  }
  platform::sqlite::Connection c(service->data() / "agent-sessions.sqlite3");
  auto segment = c.query_one("SELECT committed + peak AS total FROM provider_cost_segments WHERE session_id=?", {SID});
  ASSERT_TRUE(segment);
  // A sum of binary fractions need not equal 2.20 exactly, hence the tolerance.
  EXPECT_NEAR(segment->real("total"), 2.20, 1e-9);
  auto metrics = c.query_one("SELECT cost_max, resets, body FROM provider_metrics WHERE session_id=?", {SID});
  // The highest single sample, not the sum over the reset.
  EXPECT_EQ(metrics->real("cost_max"), 1.5);
  EXPECT_EQ(metrics->integer("resets"), 1);
  EXPECT_EQ(platform::parse_json(metrics->text("body"))["model"], "claude-sonnet");
  EXPECT_EQ(c.query_one("SELECT COUNT(*) AS n FROM provider_cost_samples WHERE session_id=?", {SID})->integer("n"), 4);
}

TEST_F(MetricsComponent, EveryFailureShowsTheFallbackLine) {
  const std::string FALLBACK = "Quorvel | metrics unavailable\n";
  struct Case {
    std::string name;
    std::string input;
    fs::path configuration;
  };
  // The variants below all land on the same path and are renamed away in turn.
  auto wrong_token = write_config("http://127.0.0.1:" + std::to_string(service->port()), "not-the-token");
  auto moved = temp / "wrong-token.json";
  fs::rename(wrong_token, moved);
  auto no_launch = write_config("http://127.0.0.1:" + std::to_string(service->port()), TOKEN, false);
  fs::rename(no_launch, temp / "no-launch.json");
  auto elsewhere = write_config("http://example.com:80", TOKEN);
  fs::rename(elsewhere, temp / "elsewhere.json");
  auto closed_port = write_config("http://127.0.0.1:1", TOKEN);
  fs::rename(closed_port, temp / "closed-port.json");
  // The last rename took the file from the usual path, so a good configuration is written there
  // again for the cases that test bad input.
  config = write_config("http://127.0.0.1:" + std::to_string(service->port()), TOKEN);
  ::mkfifo((temp / "fifo.json").c_str(), 0600);

  // Bad input is paired with the good configuration and good input with a bad one, so one thing is
  // wrong per case. 100.04 would print as 100.0, so the limit has to look at the unrounded number.
  // Opening a named pipe for reading normally blocks until a writer comes, and none does here.
  const Case cases[] = {
      {"empty input", "", config},
      {"not JSON", "status", config},
      {"not an object", "[1]", config},
      {"not UTF-8", "{\"model\": {\"id\": \"\xff\"}}", config},
      {"a boolean percentage", sample(1.0, true), config},
      {"a percentage over 100", sample(1.0, 100.04), config},
      {"oversized", "{\"pad\": \"" + std::string(65'600, 'x') + "\"}", config},
      {"a wrong token", sample(1.0), temp / "wrong-token.json"},
      {"no launch id", sample(1.0), temp / "no-launch.json"},
      {"an origin off this computer", sample(1.0), temp / "elsewhere.json"},
      {"nobody listening", sample(1.0), temp / "closed-port.json"},
      {"a missing configuration", sample(1.0), temp / "missing.json"},
      {"a named pipe as configuration", sample(1.0), temp / "fifo.json"},
  };
  for (const auto& c : cases) {
    auto result = run(c.input, c.configuration);
    EXPECT_EQ(result.out, FALLBACK) << c.name;
    // The exit status stays 0 and the error stream empty even on failure; the fallback line is the
    // sole sign of it.
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
  }
  platform::sqlite::Connection c(service->data() / "agent-sessions.sqlite3");
  // The database is new for this test, so one row would mean that a refused sample had been
  // stored.
  EXPECT_FALSE(c.query_one("SELECT 1 FROM provider_metrics"));

  // Within the limit: 65,536 characters of two bytes each.
  std::string padded = sample(nullptr, 7.25);
  std::string pad;
  // Still plain ASCII here, so size() counts characters. The subtracted text is the 11 characters
  // that surround the padding.
  auto room = 65'536 - padded.size() - std::string(", \"pad\": \"\"").size();
  for (std::size_t i = 0; i < room; ++i) pad += "\u00e9";
  // Inserted before the closing brace, which keeps the object valid. The result has 65,536
  // characters but nearly twice as many bytes, so a limit counted in bytes would refuse it.
  padded.insert(padded.size() - 1, ", \"pad\": \"" + pad + "\"");
  EXPECT_EQ(run(padded, config).out, "Quorvel | context 7.2% | estimate unavailable\n");
  EXPECT_EQ(run(padded + " ", config).out, FALLBACK);  // one character past the limit
}

TEST_F(MetricsComponent, TheRouteTakesTheBearerTokenAsSent) {
  auto post = [&](const std::string& authorization, const Json& body) {
    auto text = platform::json_text(body);
    return service->request("POST", "/api/agent-metrics", text, {{"Authorization", authorization}});
  };
  // Taken once, so that the same offset gives the same sampledAt in two calls; the duplicate check
  // below depends on that.
  const double now = platform::clock::wall_seconds();
  auto body = [&](double offset) {
    return Json{{"sessionId", SID},
                {"sample",
                 {{"session_id", "conversation-1"},
                  {"launchId", "7d1c2f4e-8a9b-4c3d-9e8f-0a1b2c3d4e5f"},
                  {"sampledAt", now + offset},
                  {"cost", {{"total_cost_usd", 0.5}}}}}};
  };
  EXPECT_EQ(post("Bearer " + TOKEN, body(-3)).json(), Json({{"saved", true}}));
  EXPECT_EQ(post(TOKEN, body(-2)).json(), Json({{"saved", true}}));  // no prefix: the value is the token
  EXPECT_EQ(post("bearer " + TOKEN, body(-1)).json()["error"], "Invalid metric identity.");
  // With two spaces, what follows the prefix begins with a space and no longer equals the token.
  EXPECT_EQ(post("Bearer  " + TOKEN, body(-1)).json()["error"], "Invalid metric identity.");
  EXPECT_EQ(post("", body(-1)).json()["error"], "Invalid metric identity.");
  // Repeats the sample of offset -2, which was stored through the form without a prefix. The
  // refused ones at -1 were not stored.
  EXPECT_EQ(post("Bearer " + TOKEN, body(-2)).json(), Json({{"duplicate", true}}));
  // The token is valid, so the answer is about the body: 404, with the name of the absent member
  // as the error.
  auto missing = post("Bearer " + TOKEN, Json{{"sessionId", SID}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "sample");
  auto huge = body(0);
  huge["sample"]["cost"]["total_cost_usd"] = 1;
  auto text = platform::json_text(huge);
  // 1e400 is beyond the range of a double and can't be held in a Json value, so it is written into
  // the text. The 19 characters replaced are the quoted name, colon, space and the digit 1.
  text.replace(text.find("\"total_cost_usd\": 1"), 19, "\"total_cost_usd\": 1e400");
  auto refused = service->request("POST", "/api/agent-metrics", text, {{"Authorization", "Bearer " + TOKEN}});
  EXPECT_EQ(refused.status, 409);
}

TEST_F(MetricsComponent, WrongArgumentsRunNoComponent) {
  auto result = platform::process::run({(installation() / "bin" / "quorvel-service").string(), "--component", "metrics"},
                                       "", std::chrono::seconds(10));
  EXPECT_NE(result.status, 0);
  // The two streams are joined because the test does not fix which one carries the usage sentence.
  EXPECT_NE((result.out + result.err).find("Use --component hook|mcp|metrics CONFIG."), std::string::npos);
  // The MCP component is a component of its own: it answers on its pipes and ends with its input.
  auto mcp = platform::process::run(
      {(installation() / "bin" / "quorvel-service").string(), "--component", "mcp", config.string()},
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", std::chrono::seconds(10));
  // End of input is a normal end, so the status is 0, and the output is exactly the one reply.
  EXPECT_EQ(mcp.status, 0);
  EXPECT_EQ(mcp.out, "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {}}\n");
}

}  // namespace
}  // namespace quorvel::testing

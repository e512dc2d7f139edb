// Connection checks and their receipts, through the connection list's "check" action,
// and the scrubbing of a connection's secrets from what its server said.
#include "workers/connection_health.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "platform/files.h"
#include "project/project_connections.h"
#include "support/refusal.h"
#include "workers/mcp_fixture.h"

namespace quorvel::testing {
namespace {

namespace health = workers::connection_health;
namespace connections = project::project_connections;

// Scrubbing gathers the secret texts from a configuration and replaces them in the strings and
// keys of a value. Environment and header values count whole, and the part after Bearer or Basic
// counts too. Of the arguments, a plain one counts whole and so does what follows an equals sign;
// a bare flag such as -y does not.
TEST(Scrub, EverySecretOfTheConfigurationIsRedacted) {
  // From k=a+b%21 the secret is the decoded "a b!", and from the fragment it is "fr ag", so the
  // encoded fr%20ag stays readable. With secrets "e" and "secret" the longer is replaced first,
  // and then "e" is replaced inside the marker just written. The key "as" turns into
  // "a[redacted]", the name of the next entry, whose later value 2 is kept. "Bearer  tok" drops
  // one blank and leaves " tok" as the token, so a "tok" with no blank before it is not touched.
  const struct {
    const char* name;
    Json config;
    Json value;
    Json expected;
  } cases[] = {
      {"nothing secret", {{"command", "x"}}, {{"a", {"b", 1}}}, {{"a", {"b", 1}}}},
      {"one character, numbers left alone", {{"env", {{"K", "1"}}}}, {{"t", "a1b1"}, {"n", 11}},
       {{"t", "a[redacted]b[redacted]"}, {"n", 11}}},
      {"bearer value and token", {{"headers", {{"Authorization", "Bearer tok"}}}}, Json{"x Bearer tok y", "tok!"},
       Json{"x [redacted] y", "[redacted]!"}},
      {"scheme in capitals keeps the token's case", {{"headers", {{"A", "BASIC AbC"}}}}, Json{"AbC"}, Json{"[redacted]"}},
      {"scheme alone gives only itself", {{"headers", {{"A", "Basic "}}}}, Json{"Basic x"}, Json{"[redacted]x"}},
      {"two blanks keep a leading blank", {{"headers", {{"A", "Bearer  tok"}}}}, Json{"tok and  tok"}, Json{"tok and [redacted]"}},
      {"arguments", {{"args", {"-y", "pkg", "--key=val", "a=b"}}}, Json{"pkg val a=b b -y"},
       Json{"[redacted] [redacted] [redacted] [redacted] -y"}},
      {"query values and fragment", {{"url", "https://h/p?flag&empty=&k=a+b%21#fr%20ag"}}, Json{"a b! fr ag fr%20ag k flag"},
       Json{"[redacted] [redacted] fr%20ag k flag"}},
      {"keys too, the last value wins", {{"env", {{"K", "s"}}}}, {{"as", 1}, {"a[redacted]", 2}, {"z", 3}},
       {{"a[redacted]", 2}, {"z", 3}}},
      {"a short secret alters markers", {{"env", {{"A", "e"}, {"B", "secret"}}}}, Json{"secret"},
       Json{"[r[redacted]dact[redacted]d]"}},
      {"nested", {{"env", {{"K", "pw"}}}}, Json::array({{{"a", Json::array({{{"b", "pw"}}})}}}),
       Json::array({{{"a", Json::array({{{"b", "[redacted]"}}})}}})},
  };
  for (const auto& test : cases) EXPECT_EQ(health::scrub(test.value, test.config), test.expected) << test.name;
}

TEST(Fingerprint, OnlyTheConfigurationCountsAndNotItsKeyOrder) {
  // a and b differ in id, name and the order of their keys and must agree; c has the id of a but
  // another argument and must not.
  const Json a = {{"id", "a"}, {"name", "A"}, {"config", {{"command", "x"}, {"args", {"1"}}}}};
  const Json b = {{"id", "b"}, {"name", "B"}, {"config", {{"args", {"1"}}, {"command", "x"}}}};
  const Json c = {{"id", "a"}, {"config", {{"command", "x"}, {"args", {"2"}}}}};
  EXPECT_EQ(health::fingerprint(a), health::fingerprint(b));
  EXPECT_NE(health::fingerprint(a), health::fingerprint(c));
  // 64 characters is the length of a SHA-256 digest in hexadecimal.
  EXPECT_EQ(health::fingerprint(a).size(), 64u);
}

// Drives the connection list through its public actions on folders of its own, and reads back both
// the view and the stored receipts.
class Checks : public ::testing::Test {
 protected:
  Json act(const Json& body) { return connections::action(folders.runner(), folders.project(), body); }
  // A save has to name the current version, so it is read first. The result is the version after
  // the save; an empty list starts at 0, which is why tests with one saved connection use version
  // 1.
  int save(const std::string& id, const Json& config) {
    const int version = connections::read(folders.runner(), folders.project())["version"].get<int>();
    act({{"action", "save"}, {"version", version}, {"id", id}, {"name", "Server " + id}, {"config", config}});
    return version + 1;
  }
  // Reads the version just before the check, so the check is not turned away as stale.
  Json check(const std::string& id) {
    const Json version = connections::read(folders.runner(), folders.project())["version"];
    return act({{"action", "check"}, {"version", version}, {"id", id}});
  }
  // Reads the stored receipts directly. The view is a different thing: it hides a receipt whose
  // configuration has changed.
  Json receipt(const std::string& id) { return health::read(folders.runner(), folders.project())[id]; }
  ConnectionFolders folders;
};

TEST_F(Checks, EverythingServerLeavesAConnectedReceiptAJournalRecordAndTheView) {
  save("everything", everything_config());
  // Saved but not checked, to show that a check leaves its neighbour's entry at null.
  save("other", fake_config("normal"));
  const Json view = check("everything");
  const Json saved = receipt("everything");
  EXPECT_EQ(saved["status"], "connected");
  for (const char* key : {"protocolVersion", "server", "catalog", "truncated", "checkedAt", "configurationHash"})
    EXPECT_TRUE(saved.contains(key)) << key;
  EXPECT_EQ(saved["toolCalls"], 0);
  EXPECT_EQ(view["connections"][0]["check"], saved);
  EXPECT_EQ(view["connections"][0]["health"], "Disabled");
  EXPECT_EQ(view["connections"][1]["check"], nullptr);
  const auto records = vault_records(folders.project(), "connection");
  // The journal holds a summary with the same time as the receipt, while the catalog stays in the
  // receipt.
  EXPECT_EQ(records.back()["title"], "Connection check: Server everything");
  EXPECT_EQ(records.back()["body"], (Json{{"id", "everything"}, {"status", "connected"}, {"checkedAt", saved["checkedAt"]},
                                         {"toolCalls", 0}, {"resourceReads", 0}}));
  EXPECT_EQ(vault_records(folders.project(), "mcp-discovery", "reads").size(), 1u);
  const fs::path file = health::location(folders.runner(), folders.project());
  // Receipts live in the runner's data folder, not in the project.
  EXPECT_EQ(file.parent_path(), folders.data() / "connection-health");

  // A receipt belongs to one configuration. With another argument the view shows no check, yet the
  // stored receipt remains: putting the old configuration back brings the same receipt into view
  // without a new check.
  Json changed = everything_config();
  changed["args"].push_back("--changed");
  save("everything", changed);
  EXPECT_EQ(connections::state(folders.runner(), folders.project())["connections"][0]["check"], nullptr);
  save("everything", everything_config());
  EXPECT_EQ(connections::state(folders.runner(), folders.project())["connections"][0]["check"], saved);
}

TEST_F(Checks, SecretsTheServerEchoesAreRedacted) {
  auto server = HttpServer::fake("normal");
  // The fake server repeats its argument and its environment secret in its name, as the expected
  // name further down shows. Both ways of starting a server are covered, a command here and HTTP
  // below.
  Json stdio = fake_config("normal", {"--key=argument-secret"});
  stdio["env"] = {{"FAKE_MCP_SECRET", "env-secret"}};
  save("local", stdio);
  save("remote", {{"type", "http"}, {"url", server->url()}, {"headers", {{"Authorization", "Bearer header-secret"}}}});
  check("local");
  check("remote");
  EXPECT_EQ(receipt("local")["server"]["name"], "fake-mcp --key=[redacted] [redacted]");
  EXPECT_EQ(receipt("remote")["server"]["name"], "fake-mcp [redacted]");
  // The file is searched as raw text, so a secret left in some other field of a receipt would be
  // found as well.
  const std::string text = platform::files::read_file(health::location(folders.runner(), folders.project()));
  for (const char* secret : {"argument-secret", "env-secret", "header-secret"}) EXPECT_EQ(text.find(secret), std::string::npos);
}

TEST_F(Checks, FailuresEndInAnUnavailableReceipt) {
  // A command that cannot start does not make the check throw: it ends in a receipt with a fixed
  // sentence, and the journal gets a record of it too.
  save("missing", {{"command", "/nonexistent/server"}});
  check("missing");
  EXPECT_EQ(receipt("missing")["status"], "unavailable");
  EXPECT_EQ(receipt("missing")["detail"], "The configured MCP server could not be started.");
  EXPECT_EQ(vault_records(folders.project(), "connection").back()["body"]["status"], "unavailable");
}

TEST_F(Checks, AServerThatNeverAnswersRunsOutTheBudget) {
  // This server stays silent, so the check has to end by its own time limit. The timeout is then
  // an ordinary result, visible in the receipt and in the view.
  save("stall", fake_config("stall"));
  const Json view = check("stall");
  EXPECT_EQ(receipt("stall")["detail"], "MCP discovery timed out.");
  EXPECT_EQ(view["connections"][0]["check"]["status"], "unavailable");
}

TEST_F(Checks, RefusalsLeaveNoReadReceipt) {
  save("one", fake_config("normal"));
  EXPECT_EQ(refusal([&] { act({{"action", "check"}, {"id", "one"}}); }),
            "Connections changed. Refresh before checking this server.");
  // The version must be a number: the text "1" is refused although the current version is 1.
  EXPECT_EQ(refusal([&] { act({{"action", "check"}, {"version", "1"}, {"id", "one"}}); }),
            "Connections changed. Refresh before checking this server.");
  // Both the version and the id are wrong here, and the version is what gets reported. The next
  // case has the right version and so reaches the lookup of the id.
  EXPECT_EQ(refusal([&] { act({{"action", "check"}, {"version", 7}, {"id", "none"}}); }),
            "Connections changed. Refresh before checking this server.");
  EXPECT_EQ(refusal([&] { act({{"action", "check"}, {"version", 1}, {"id", "none"}}); }), "This connection is unavailable.");
  {
    // The inner block limits how long the lock is held; it has to be free again for the last check
    // of this test to go through.
    std::lock_guard running(folders.runner().connection_probe_lock);
    EXPECT_EQ(refusal([&] { check("one"); }), "Another connection check is running. Wait for its result.");
  }
  // None of the refusals got as far as discovery, or a record of the read would be in the vault.
  EXPECT_TRUE(vault_records(folders.project(), "mcp-discovery", "reads").empty());
  EXPECT_EQ(refusal([&] { check("one"); }), "");
}

TEST_F(Checks, AConfigurationChangedDuringDiscoveryKeepsTheOldReceipt) {
  save("one", fake_config("normal"));
  check("one");
  const Json before = receipt("one");
  int reads = 0;
  // The list gives the check two callbacks, one for the document and one for the view. The first
  // read returns what is saved; from the second on, an extra argument appears, as if someone had
  // saved during discovery. The check has to read again after discovery to notice.
  const health::ConnectionList list{[&] {
                                      Json document = connections::read(folders.runner(), folders.project());
                                      if (++reads > 1) document["connections"][0]["config"]["args"].push_back("x");
                                      return document;
                                    },
                                    [&] { return connections::state(folders.runner(), folders.project()); }};
  EXPECT_EQ(refusal([&] { health::check(folders.runner(), folders.project(), {{"version", 1}, {"id", "one"}}, list); }),
            "The connection changed during discovery. Its old result was not saved.");
  EXPECT_EQ(receipt("one"), before);
  // The lock can be taken only if the refused check gave it back. It is released at once so that
  // the fixture does not end with a locked mutex.
  EXPECT_TRUE(folders.runner().connection_probe_lock.try_lock());
  folders.runner().connection_probe_lock.unlock();
}

TEST_F(Checks, AJournalFailureAfterTheReceiptIsSavedStillAnswersTheView) {
  save("one", fake_config("normal"));
  const fs::path vault = fs::path(folders.project()) / ".quorvel" / "vault" / "vault.sqlite3";
  int reads = 0;
  const health::ConnectionList list{[&] {
                                      if (++reads == 2) {  // after discovery: the vault becomes unusable
                                        fs::rename(vault, vault.string() + ".away");
                                        // A folder under the database's name keeps a new database
                                        // from being created there, so writing to the journal has
                                        // to fail.
                                        fs::create_directory(vault);
                                      }
                                      return connections::read(folders.runner(), folders.project());
                                    },
                                    [&] { return connections::state(folders.runner(), folders.project()); }};
  // The receipt is saved before the journal is written, and a failure of the journal does not undo
  // it or reach the caller.
  const Json view = health::check(folders.runner(), folders.project(), {{"version", 1}, {"id", "one"}}, list);
  EXPECT_EQ(view["connections"][0]["check"]["status"], "connected");
  EXPECT_EQ(receipt("one")["status"], "connected");
}

}  // namespace
}  // namespace quorvel::testing

// The owner's outside REST services through the running service: save with a sealed
// credential, probe a stand-in service on 127.0.0.1, read the state view, remove;
// and an agent's approved request, sent once, whose in-flight twin a restart settles.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sqlite.h"
#include "platform/uuid.h"
#include "service/runner.h"
#include "service/store.h"
#include "service_fixture.h"
#include "shared/integration_broker.h"
#include "work/operation_decisions.h"
#include "work/tool_gates.h"

namespace quorvel::testing {
namespace {

// The slash and the accented letter, two bytes in UTF-8, make the secret look different when
// escaped or encoded. The leak checks search for the plain start "e2e-secret", which JSON or URL
// escaping leaves unchanged.
const std::string SECRET = "e2e-secret-7f3a/\u00e9";

// Lays out keys, project and data side by side in one temporary folder, then starts a service
// there that is signed in and connected to the project. Because everything lies below `outside`,
// one search of that folder covers all three.
class ServiceIntegrations : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(outside / "keys");
    fs::create_directories(project);
    fs::create_directories(data);
    auto key = outside / "keys" / "credential.key";
    // The credential key is 32 random bytes, new for each test. Its path goes into the environment
    // before the service starts, since a running process does not see later changes made here.
    std::ofstream(key, std::ios::binary) << platform::crypto::random_bytes(32);
    fs::permissions(key, fs::perms::owner_read);
    ::setenv("QUORVEL_CREDENTIAL_KEY_FILE", key.c_str(), 1);
    std::ofstream(project / "README.md") << "# Demo\n";
    service = std::make_unique<ServiceProcess>(std::vector<std::string>{}, data);
    service->sign_in();
    auto connected = service->post("/api/project/connect", Json{{"path", project.string()}});
    ASSERT_EQ(connected.status, 200) << connected.body;
  }
  void TearDown() override {
    // The service ends before the variable is cleared and before the temporary folder, a member
    // that outlives this call, is removed.
    service.reset();
    ::unsetenv("QUORVEL_CREDENTIAL_KEY_FILE");
  }
  // Posts one action for the fixture's project. The body is taken by value, so adding the project
  // path does not change the caller's object.
  HttpAnswer act(Json body) {
    body["projectPath"] = project.string();
    return service->post("/api/service-integrations", body);
  }

  // The order of these members matters: each path is initialised from one above it, and the folder
  // itself is destroyed last.
  TempFolder temp;
  fs::path outside = temp.path();
  fs::path project = outside / "project";
  fs::path data = outside / "data";
  std::unique_ptr<ServiceProcess> service;
};

// Every action carries the version the caller last saw. Refused saves and the connection test
// leave it alone: it goes from 0 to 1 with the save and from 1 to 2 with the removal.
TEST_F(ServiceIntegrations, OwnerSavesTestsAndRemovesAService) {
  auto empty = service->get("/api/service-integrations");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json()["version"], 0);
  EXPECT_EQ(empty.json()["templates"].size(), 9u);

  std::atomic<int> hits{0};
  std::string seen_authorization;
  // Port 0 lets the system choose a free port, which is read back after start(). The handler runs
  // while the test's thread waits in act(), so the counter is atomic.
  platform::http::Server stand_in("127.0.0.1", 0, [&](platform::http::Request& request) {
    ++hits;
    seen_authorization = request.headers.value("Authorization");
    platform::http::Response response;
    response.body = "pong";
    response.headers.set("Content-Length", "4");
    return response;
  });
  stand_in.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(stand_in.port());

  // The registry is still at version 0. The stale version is reported although label and address
  // are missing too, so it is checked before them.
  auto stale = act({{"action", "save"}, {"version", 1}, {"id", "stand-in"}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["error"], "Service connections changed. Refresh first.");

  // A no-break space and an em space: the label counts as empty only if trimming knows Unicode
  // spaces and not just ASCII ones.
  auto blank = act({{"action", "save"}, {"version", 0}, {"id", "stand-in"}, {"label", "\u00a0\u2003"},
                    {"baseUrl", base}, {"authType", "none"}});
  EXPECT_EQ(blank.json()["error"], "Provide a label and supported authentication type.");

  // Stored in cleaned form: the label loses its em space and trailing blank, and the address its
  // final slash, as the view below shows.
  auto saved = act({{"action", "save"}, {"version", 0}, {"id", "stand-in"}, {"label", "\u2003Stand-in "},
                    {"baseUrl", base + "/"}, {"authType", "bearer"}, {"agentIds", Json::array()},
                    {"enabled", true}, {"secret", SECRET}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto view = saved.json();
  EXPECT_EQ(view["version"], 1);
  ASSERT_EQ(view["services"].size(), 1u);
  EXPECT_EQ(view["services"][0]["label"], "Stand-in");
  EXPECT_EQ(view["services"][0]["baseUrl"], base);
  EXPECT_EQ(view["services"][0]["hasSecret"], true);
  EXPECT_FALSE(view["services"][0].contains("credential"));
  EXPECT_EQ(view["templates"].size(), 9u);

  auto tested = act({{"action", "test"}, {"version", 1}, {"id", "stand-in"}, {"path", "/ping"}});
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.json()["status"], "responded");
  EXPECT_EQ(tested.json()["httpStatus"], 200);
  EXPECT_EQ(tested.json()["ok"], true);
  EXPECT_EQ(hits, 1);
  // The credential was sealed on saving and must come back byte for byte, the accented letter
  // included.
  EXPECT_EQ(seen_authorization, "Bearer " + SECRET);

  // The registry's file name is the SHA-256 of the project path, so the text hashed here has to
  // equal the path the service uses.
  auto registry = data / "service-integrations" / (platform::crypto::sha256_hex(project.string()) + ".json");
  struct stat status {};
  ASSERT_EQ(::stat(registry.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  auto stored = platform::files::read_file(registry);
  // Two checks that belong together: the secret is not readable in the file, and a credential
  // entry is there, so the first does not pass merely because nothing was stored.
  EXPECT_EQ(stored.find("e2e-secret"), std::string::npos);
  EXPECT_NE(stored.find("\"credential\""), std::string::npos);

  auto state = service->get("/api/service-integrations");
  EXPECT_EQ(state.json()["services"][0]["hasSecret"], true);
  EXPECT_EQ(state.json()["services"][0]["check"]["status"], "responded");
  // The closing quote makes the search match a JSON key that ends in "credential", wherever it is
  // nested in the answer.
  EXPECT_EQ(state.body.find("credential\""), std::string::npos);
  EXPECT_EQ(state.body.find("e2e-secret"), std::string::npos);

  // Another base URL drops the credential, so enabling it again is refused.
  auto moved = act({{"action", "save"}, {"version", 1}, {"id", "stand-in"}, {"label", "Stand-in"},
                    {"baseUrl", base + "/v2"}, {"authType", "bearer"}, {"enabled", true}});
  EXPECT_EQ(moved.json()["error"], "Save a credential before enabling this service.");

  platform::sqlite::Connection vault(project / ".quorvel" / "vault" / "vault.sqlite3");
  std::string titles;
  for (const auto& row : vault.query("SELECT title FROM records WHERE kind='connection' ORDER BY seq"))
    titles += row.text("title") + "; ";
  // One record for the save and one for the test, in that order. The refused saves left none.
  EXPECT_EQ(titles, "Service connection changed; Service connection checked; ");

  auto removed = act({{"action", "remove"}, {"version", 1}, {"id", "stand-in"}});
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json()["version"], 2);
  EXPECT_EQ(removed.json()["services"], Json::array());
  // The service's error output lies in ServiceProcess's own folder, which the search of `outside`
  // does not reach, so it is checked separately.
  EXPECT_EQ(service->errors().find("e2e-secret"), std::string::npos);
  EXPECT_EQ(files_holding(outside, "e2e-secret"), "");
  stand_in.close();
}

// The session manager's side of the agent tools over the service's own session
// database, as the tool gate will hand it over.
class SessionDatabase {
 public:
  // The callbacks set below capture `this`, so the object has to stay where it was built. The
  // mutex member already rules out copying and moving.
  SessionDatabase(service::Runner& runner, fs::path path) : path_(std::move(path)), hub_{runner, {}, {}, work::tool_gates::check, work::record} {
    // Each call opens a connection of its own and runs the block in one transaction under the
    // lock. The lock is recursive, so a block that calls back in on the same thread does not
    // deadlock on it.
    hub_.db = [this](const std::function<void(platform::sqlite::Connection&)>& block) {
      std::lock_guard guard(lock_);
      platform::sqlite::Connection connection(path_);
      platform::sqlite::Transaction transaction(connection);
      block(connection);
    };
    hub_.session = [this](const std::string& id) {
      platform::sqlite::Connection connection(path_);
      return connection.query_one("SELECT * FROM sessions WHERE id=?", {id}).value().json();
    };
  }
  void run(const std::string& sql, std::initializer_list<platform::sqlite::Param> params = {}) {
    hub_.db([&](platform::sqlite::Connection& db) { db.run(sql, params); });
  }
  // Puts state and receipt in one text: "none" without a row, "uncertain" for a row without a
  // result, "completed with result" for one that has it.
  std::string status(const std::string& command_id) {
    std::string text;
    hub_.db([&](platform::sqlite::Connection& db) {
      auto row = db.query_one("SELECT status,result FROM integration_requests WHERE command_id=?", {command_id});
      text = row ? row->text("status") + (row->is_null("result") ? "" : " with result") : "none";
    });
    return text;
  }
  shared::Hub& hub() { return hub_; }

 private:
  fs::path path_;
  std::recursive_mutex lock_;
  shared::Hub hub_;
};

TEST_F(ServiceIntegrations, AgentRequestIsSentOnceAndAnInFlightOneNeverAfterARestart) {
  std::atomic<int> hits{0};
  platform::http::Server stand_in("127.0.0.1", 0, [&](platform::http::Request& request) {
    ++hits;
    platform::http::Response response;
    // Echoes as services write them: the header, a form field in lower-case escapes, a URL-safe token.
    response.body = "{\"echo\": \"" + request.headers.value("Authorization") +
                    "\", \"form\": \"e2e-secret-7f3a%2f%c3%a9\", \"token\": \"" +
                    platform::crypto::base64url(SECRET) + "\"}";
    response.headers.set("Content-Length", std::to_string(response.body.size()));
    return response;
  });
  stand_in.start();
  const std::string agent = "quorvel-coding-ada";
  auto saved = act({{"action", "save"}, {"version", 0}, {"id", "stand-in"}, {"label", "Stand-in"},
                    {"baseUrl", "http://127.0.0.1:" + std::to_string(stand_in.port())}, {"authType", "bearer"},
                    {"agentIds", {agent}}, {"enabled", true}, {"secret", SECRET}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The tools run in this process on the service's own files while the service is stopped.
  ASSERT_EQ(service->post("/api/service/shutdown", Json::object()).status, 200) << service->errors();
  // The process must have ended before this test opens its session database, so that the two do
  // not work on it at once.
  ASSERT_EQ(service->wait(), 0);

  // The runner gets a store file of its own outside the data folder, while the sessions below use
  // the service's real database.
  service::Store store(outside / "tool-store.sqlite3");
  service::Runner runner(store, data, "node");
  SessionDatabase sessions(runner, data / "agent-sessions.sqlite3");
  sessions.run("INSERT INTO sessions(id,project,agent,status,controls) VALUES('s1',?,?,'idle','{}')",
               {project.string(), agent});
  Json row = {{"id", "s1"}, {"project", project.string()}, {"agent", agent}, {"active_message", ""}};
  auto call = [&](const Json& args) { return shared::tool(sessions.hub(), row, "integration_request", args); };
  auto listing = shared::tool(sessions.hub(), row, "integrations", Json::object());
  EXPECT_EQ(listing["configVersion"], 1);
  EXPECT_EQ(listing["services"][0]["hasSecret"], true);
  EXPECT_EQ(platform::json_text(listing).find("credential\""), std::string::npos);

  // The command id identifies the request. Calling again with the same id continues or repeats
  // that one request, and a new id makes a new one.
  Json request = {{"configVersion", 1}, {"serviceId", "stand-in"}, {"commandId", platform::uuid::v4()},
                  {"method", "GET"}, {"path", "/items"}};
  auto asked = call(request);
  ASSERT_EQ(asked["status"], "needs_approval") << asked;
  EXPECT_EQ(hits, 0);
  // Stands in for the owner's decision by writing it straight into the table. The first call only
  // asked, which is why nothing had been sent until now.
  sessions.run("UPDATE approvals SET status='approved' WHERE id=?", {asked["approvalId"].get<std::string>()});
  auto result = call(request);
  EXPECT_EQ(hits, 1);
  // All three spellings of the secret are replaced: as it is, percent-escaped in lower case, and
  // as URL-safe base64. The word "Bearer" stays, since only the credential itself is cut out.
  EXPECT_EQ(result, (Json{{"status", "completed"}, {"httpStatus", 200},
                          {"body", "{\"echo\": \"Bearer [credential redacted]\", \"form\": \"[credential redacted]\", "
                                   "\"token\": \"[credential redacted]\"}"},
                          {"truncated", false},
                          {"untrustedServiceData", true}}));
  // The repeated call returns the stored result, and the counter stays at 1.
  EXPECT_EQ(call(request), result);
  EXPECT_EQ(hits, 1);

  // A second request was reserved when the service stopped in the middle of sending it.
  auto in_flight = request;
  in_flight["commandId"] = platform::uuid::v4();
  // This call only creates the request and its approval. The two updates below then put them in
  // the state of a send that has begun: the approval is spent and the request is executing, with
  // no result.
  auto second = call(in_flight)["approvalId"].get<std::string>();
  sessions.run("UPDATE approvals SET status='used' WHERE id=?", {second});
  sessions.run("UPDATE integration_requests SET status='executing' WHERE command_id=?",
               {in_flight["commandId"].get<std::string>()});
  // Restarts on the same data folder. The recovery at start-up settles the request left executing,
  // and the finished one keeps its result.
  service->start();
  service->sign_in();
  EXPECT_EQ(sessions.status(in_flight["commandId"]), "uncertain");
  EXPECT_EQ(sessions.status(request["commandId"]), "completed with result");
  EXPECT_EQ(call(in_flight),
            (Json{{"status", "uncertain"},
                  {"detail", "This request is already executing or has no confirmed receipt. Do not repeat it."}}));
  // Whether the second request ever reached the other side cannot be known, so it is reported as
  // uncertain and not sent again.
  EXPECT_EQ(hits, 1);

  platform::sqlite::Connection vault(project / ".quorvel" / "vault" / "vault.sqlite3");
  auto receipt = vault.query_one("SELECT body FROM records WHERE title='Service request receipt'");
  ASSERT_TRUE(receipt);
  auto journaled = platform::parse_json(receipt->text("body"));
  EXPECT_EQ(journaled["status"], "completed");
  // The receipt's hash covers the redacted result in sorted, compact JSON. Another key order or
  // spacing would give a different hash for the same content.
  EXPECT_EQ(journaled["responseHash"],
            platform::crypto::sha256_hex(platform::json_text(result, platform::Style::sorted_compact())));
  EXPECT_EQ(files_holding(outside, "e2e-secret"), "");
  EXPECT_EQ(service->errors().find("e2e-secret"), std::string::npos);
  stand_in.close();
}

}  // namespace
}  // namespace quorvel::testing

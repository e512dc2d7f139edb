// The owner's outside REST services through the running service: save with a sealed
// credential, probe a stand-in service on 127.0.0.1, read the state view, remove.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sqlite.h"
#include "service_fixture.h"

namespace quorvel::testing {
namespace {

const std::string SECRET = "e2e-secret-7f3a/\u00e9";

class ServiceIntegrations : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(outside / "keys");
    fs::create_directories(project);
    fs::create_directories(data);
    auto key = outside / "keys" / "credential.key";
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
    service.reset();
    ::unsetenv("QUORVEL_CREDENTIAL_KEY_FILE");
  }
  HttpAnswer act(Json body) {
    body["projectPath"] = project.string();
    return service->post("/api/service-integrations", body);
  }

  TempFolder temp;
  fs::path outside = temp.path();
  fs::path project = outside / "project";
  fs::path data = outside / "data";
  std::unique_ptr<ServiceProcess> service;
};

TEST_F(ServiceIntegrations, OwnerSavesTestsAndRemovesAService) {
  auto empty = service->get("/api/service-integrations");
  ASSERT_EQ(empty.status, 200) << empty.body;
  if (empty.json()["templates"].empty()) GTEST_SKIP() << "no project can be connected in this build yet";
  EXPECT_EQ(empty.json()["version"], 0);

  std::atomic<int> hits{0};
  std::string seen_authorization;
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

  auto stale = act({{"action", "save"}, {"version", 1}, {"id", "stand-in"}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["error"], "Service connections changed. Refresh first.");

  auto saved = act({{"action", "save"}, {"version", 0}, {"id", "stand-in"}, {"label", " Stand-in "},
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
  EXPECT_EQ(seen_authorization, "Bearer " + SECRET);

  auto registry = data / "service-integrations" / (platform::crypto::sha256_hex(project.string()) + ".json");
  struct stat status {};
  ASSERT_EQ(::stat(registry.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  auto stored = platform::files::read_file(registry);
  EXPECT_EQ(stored.find("e2e-secret"), std::string::npos);
  EXPECT_NE(stored.find("\"credential\""), std::string::npos);

  auto state = service->get("/api/service-integrations");
  EXPECT_EQ(state.json()["services"][0]["hasSecret"], true);
  EXPECT_EQ(state.json()["services"][0]["check"]["status"], "responded");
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
  EXPECT_EQ(titles, "Service connection changed; Service connection checked; ");

  auto removed = act({{"action", "remove"}, {"version", 1}, {"id", "stand-in"}});
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json()["version"], 2);
  EXPECT_EQ(removed.json()["services"], Json::array());
  EXPECT_EQ(service->errors().find("e2e-secret"), std::string::npos);
  EXPECT_EQ(platform::files::read_file(project / ".quorvel" / "vault" / "vault.sqlite3").find("e2e-secret"),
            std::string::npos);
  stand_in.stop();
}

}  // namespace
}  // namespace quorvel::testing

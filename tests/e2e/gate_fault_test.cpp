// The gates of the real service under hostile requests: bodies that are never read
// for a caller nobody knows, malformed ids, and failures that used to close the
// connection without an answer or a useful line.
#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "platform/sqlite.h"
#include "platform/uuid.h"

namespace quorvel::testing {
namespace {

// A POST head that declares `length` bytes and sends none of them: only a gate that
// answers before the body can answer it before the client's 10 s wait runs out.
HttpAnswer head_only(const ServiceProcess& service, const std::string& path, std::size_t length,
                     const std::string& extra_headers) {
  const auto port = std::to_string(service.port());
  RawConnection connection(service.port());
  connection.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n" +
                  extra_headers + "\r\n");
  std::string raw;
  try {
    raw = connection.read_all();
  } catch (const std::runtime_error&) {
    return {};  // status 0: the service waited for the body
  }
  return parse_answer(raw);
}

TEST(GateFault, NoBodyIsReadBeforeTheCallerIsKnown) {
  ServiceProcess service;
  struct Case {
    const char* path;
    std::size_t length;
    const char* headers;
    int status;
    const char* error;
  };
  const std::string sign_in = "Sign in at /login to access this installation.";
  const Case cases[] = {
      {"/api/agent-hook", 23'999'999, "Authorization: Bearer forged\r\n", 409, "Invalid agent hook identity."},
      {"/api/agent-hook", 23'999'999, "", 409, "Invalid agent hook identity."},
      {"/api/agent-tool", 4'099'999, "Authorization: Bearer \r\n", 409, "Invalid agent identity."},
      {"/api/agent-metrics", 16'383, "Authorization: Bearer forged\r\n", 409, "Invalid metric identity."},
      {"/api/agent-sessions", 4'099'999, "", 401, sign_in.c_str()},
      {"/api/goals", 16'383, "Cookie: quorvel_session=forged.forged\r\n", 401, sign_in.c_str()},
      {"/api/project/tasks/x/cancel", 16'383, "", 401, sign_in.c_str()},
  };
  for (const auto& item : cases) {
    const auto answer = head_only(service, item.path, item.length, item.headers);
    EXPECT_EQ(answer.status, item.status) << item.path << " " << item.headers;
    if (answer.status != 0) {
      EXPECT_EQ(answer.json()["error"], item.error) << item.path;
    }
  }
}

TEST(GateFault, MalformedIdsAreRefusedInTheServiceOwnWords) {
  ServiceProcess service;
  service.sign_in();
  for (const char* path : {"/api/project/tasks/not-a-uuid/cancel", "/api/project/tasks/%00/rollback",
                           "/api/runs/1234/apply"}) {
    const auto answer = service.post(path, Json{{"commandId", platform::uuid::v4()}});
    EXPECT_EQ(answer.status, 409) << path;
    EXPECT_EQ(answer.json()["error"], platform::uuid::malformed) << path;
  }
}

// Another process holding the run store is answered 503 once the busy time-out has
// passed; a failure that stays unmapped names its route and its kind in the log.
TEST(GateFault, ABusyDatabaseIsAnsweredAndAnUnmappedFailureIsNamed) {
  ServiceProcess service;
  service.sign_in();
  const std::string apply = "/api/runs/" + platform::uuid::v4() + "/apply";
  {
    platform::sqlite::Connection holder(service.data() / "quorvel.sqlite3", std::chrono::milliseconds(0));
    holder.script("BEGIN EXCLUSIVE");
    const auto busy = service.post(apply, Json::object());
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.json()["error"], "The database is busy. Try again in a moment.");
    holder.script("ROLLBACK");
  }
  EXPECT_EQ(service.post(apply, Json::object()).status, 404) << "the store answers again";

  platform::sqlite::Connection(service.data() / "quorvel.sqlite3").script("DROP TABLE runs");
  EXPECT_EQ(service.post(apply, Json::object()).status, 0);
  EXPECT_TRUE(eventually([&] {
    return service.errors().find("quorvel: POST /api/runs/ failed with a database error (SQL logic error).") !=
           std::string::npos;
  })) << service.errors();
  EXPECT_EQ(service.errors().find(apply.substr(10)), std::string::npos) << "the log names the route, not the id";
}

}  // namespace
}  // namespace quorvel::testing

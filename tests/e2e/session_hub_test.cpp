// The session hub inside the running service: its database at start-up, restart
// recovery, and shutdown of its threads.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/service_fixture.h"
#include "platform/sqlite.h"

namespace quorvel::testing {
namespace {

using platform::sqlite::Connection;

std::string text_of(const fs::path& database, const std::string& statement) {
  Connection c(database);
  auto found = c.query_one(statement);
  return found ? found->text("value") : "";
}

TEST(SessionHub, RestartInterruptsSessionsAndLeavesSendingMessagesUncertain) {
  ServiceProcess service;
  auto database = service.data() / "agent-sessions.sqlite3";
  ASSERT_TRUE(fs::exists(database));
  {
    Connection c(database);
    for (const char* table : {"sessions", "events", "messages", "approvals", "message_order", "delegation_commands"})
      EXPECT_TRUE(c.query_one("SELECT name FROM sqlite_master WHERE type='table' AND name=?", {table}).has_value()) << table;
    c.run("INSERT INTO sessions(id,project,agent,status,controls) VALUES('s1','/p','coder','working','{}')");
    c.run("INSERT INTO messages VALUES('m1','s1','hello','user','sending','t')");
    c.run("INSERT INTO messages VALUES('m2','s1','later','user','queued','t')");
  }
  service.sign_in();
  EXPECT_EQ(service.post("/api/service/shutdown", Json::object()).json()["error"],
            "Finish or cancel active agent turns before shutting down.");
  service.process().signal(SIGINT);
  EXPECT_EQ(service.wait(), 1);

  service.start();
  EXPECT_EQ(text_of(database, "SELECT status AS value FROM sessions WHERE id='s1'"), "interrupted");
  EXPECT_EQ(text_of(database, "SELECT status AS value FROM messages WHERE id='m1'"), "uncertain");
  EXPECT_EQ(text_of(database, "SELECT status AS value FROM messages WHERE id='m2'"), "queued");
  service.sign_in();
  EXPECT_EQ(service.post("/api/service/shutdown", Json::object()).status, 200);
  EXPECT_EQ(service.wait(), 0);
}

}  // namespace
}  // namespace quorvel::testing

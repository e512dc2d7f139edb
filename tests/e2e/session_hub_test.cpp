// The session hub inside the running service: its database at start-up, restart
// recovery, deliveries past unusual vault entries, holds across restarts, and
// shutdown of its threads.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "e2e/service_fixture.h"
#include "platform/files.h"
#include "platform/sqlite.h"
#include "platform/uuid.h"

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
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    EXPECT_FALSE(fs::exists(database.string() + suffix)) << "left at rest: " << suffix;
}

// A connected project whose vault and session database the test seeds behind the
// service's back, as another process would.
class HubService {
 public:
  HubService() {
    platform::files::atomic_write(project / "README.md", "# Demo\n");
    service.sign_in();
    auto connected = service.post("/api/project/connect", Json{{"path", project.string()}});
    if (connected.status != 200) throw std::runtime_error(connected.body);
  }

  void add_session(const std::string& sid, const std::string& controls = "{}") {
    Connection c(database());
    c.run("INSERT INTO sessions(id,project,agent,status,controls) VALUES(?,?,'quorvel-god','idle',?)",
          {sid, project.string(), controls});
  }
  void add_message(const std::string& id, const std::string& sid, const std::string& source = "user") {
    Connection(database()).run("INSERT INTO messages VALUES(?,?,'work',?,'queued','t')", {id, sid, source});
  }
  std::string message_status(const std::string& id) {
    return text_of(database(), "SELECT status AS value FROM messages WHERE id='" + id + "'");
  }
  // Waits for one more dispatch pass: a new session's message, queued after every
  // other, is claimed only after the earlier ones were examined in that pass.
  bool pass() {
    auto id = platform::uuid::v4();
    add_session(id);
    add_message(id, id);
    return eventually([&] { return message_status(id) != "queued"; });
  }
  std::int64_t receipts(const std::string& sid) {
    Connection c(project / ".quorvel" / "vault" / "vault.sqlite3");
    return c.query_one("SELECT COUNT(*) AS n FROM reads WHERE run_id=? AND operation='message-delivery'", {sid})
        ->integer("n");
  }
  fs::path database() const { return service.data() / "agent-sessions.sqlite3"; }

  ServiceProcess service;
  TempFolder folder;
  fs::path project = fs::canonical(folder.path());
};

// A vault entry holding numbers beyond a double once made every read-before block of
// its readers fail, so their messages stayed queued for good.
TEST(SessionHub, AnOverflowingNumberInTheVaultNoLongerHoldsDeliveries) {
  HubService hub;
  std::int64_t revision = hub.service.get("/api/vault").json()["revision"];
  auto note = hub.service.request(
      "POST", "/api/vault",
      R"({"projectPath": ")" + hub.project.string() + R"(", "action": "append", "title": "Overflow", "scope": "agent",)"
      R"( "scopeKey": "quorvel-god", "body": {"summary": 1e400, "reply": NaN, "files": [-1e400]},)"
      R"( "commandId": ")" + platform::uuid::v4() + R"(", "revision": )" + std::to_string(revision) + "}");
  ASSERT_EQ(note.status, 200) << note.body;
  hub.add_session("s1");
  hub.add_message("m1", "s1");
  ASSERT_TRUE(eventually([&] { return hub.message_status("m1") != "queued"; })) << hub.service.errors();
  EXPECT_EQ(hub.receipts("s1"), 1);
  Connection vault(hub.project / ".quorvel" / "vault" / "vault.sqlite3");
  EXPECT_EQ(vault.query_one("SELECT body FROM records WHERE title='Overflow'")->text("body"),
            "{\n  \"summary\": Infinity,\n  \"reply\": NaN,\n  \"files\": [\n    -Infinity\n  ]\n}");
}

// A held message keeps its hold with it: a restart brings no second receipt.
TEST(SessionHub, AHeldMessageGetsOneReceiptAcrossRestarts) {
  HubService hub;
  hub.add_session("s1", R"({"autoDeliveryPaused": true})");
  hub.add_message("h1", "s1", "trigger:t1");
  ASSERT_TRUE(hub.pass());
  ASSERT_TRUE(hub.pass());
  EXPECT_EQ(hub.receipts("s1"), 1);
  hub.service.process().signal(SIGINT);
  EXPECT_EQ(hub.service.wait(), 1);
  hub.service.start();
  Connection(hub.database()).run("UPDATE sessions SET status='idle' WHERE id='s1'");
  ASSERT_TRUE(hub.pass());
  ASSERT_TRUE(hub.pass());
  EXPECT_EQ(hub.receipts("s1"), 1);
  EXPECT_EQ(hub.message_status("h1"), "queued");
  hub.service.process().signal(SIGINT);
  EXPECT_EQ(hub.service.wait(), 1);
}

}  // namespace
}  // namespace quorvel::testing

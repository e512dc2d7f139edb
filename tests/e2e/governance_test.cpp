// The autonomy policy and usage budgets through the running service: the forms, their
// saves with the version check, and the holds they put on the dispatch loop.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/service_fixture.h"
#include "platform/files.h"
#include "platform/sqlite.h"

namespace quorvel::testing {
namespace {

using platform::sqlite::Connection;

// Each test gets a fresh fixture: its own service process and its own temporary project. The
// helpers reach the service two ways, over HTTP as the owner's browser would, and straight into
// its SQLite files to plant sessions and messages or to read what was stored. Connecting is left
// to each test, because one of them checks the state before it.
class Governance : public ::testing::Test {
 protected:
  Governance() {
    platform::files::atomic_write(project / "README.md", "# Demo\n");
    service.sign_in();
  }
  void connect() {
    auto connected = service.post("/api/project/connect", Json{{"path", project.string()}});
    ASSERT_EQ(connected.status, 200) << connected.body;
  }
  // The version is the one the caller believes is current, and the service compares it with the
  // stored one. Both forms send their content under "policy", so the budget test uses this helper
  // too.
  HttpAnswer save(const std::string& route, const Json& version, const Json& policy) {
    return service.post(route, Json{{"projectPath", project.string()}, {"version", version}, {"policy", policy}});
  }
  fs::path database() const { return service.data() / "agent-sessions.sqlite3"; }
  // Opens a connection of its own for one statement while the service runs on the same database,
  // so planted rows reach the dispatch loop without passing through any route.
  void sql(const std::string& statement, std::initializer_list<platform::sqlite::Param> params = {}) {
    Connection(database()).run(statement, params);
  }
  // The statement must name its column "value" and take one parameter. A missing row yields the
  // fallback and does not throw, so polling lambdas can call this before the service has written
  // anything.
  std::string text(const std::string& statement, const std::string& id) {
    Connection c(database());
    auto found = c.query_one(statement, {id});
    return found ? found->text("value") : "";
  }
  std::string status(const std::string& id) { return text("SELECT status AS value FROM messages WHERE id=?", id); }
  std::string hold(const std::string& id) { return text("SELECT reason AS value FROM message_holds WHERE id=?", id); }
  void add_session(const std::string& sid, const std::string& status = "idle") {
    sql("INSERT INTO sessions(id,project,agent,status,controls) VALUES(?,?,'quorvel-god',?,'{}')",
        {sid, project.string(), status});
  }
  // Tool and value are Json, not string and bool, so a test can send a wrong type, such as 1 in
  // place of true.
  HttpAnswer gate(const std::string& sid, const Json& tool, const Json& value) {
    return service.post("/api/agent-sessions", Json{{"projectPath", project.string()},
                                                    {"action", "control"},
                                                    {"control", "gate-tool"},
                                                    {"sessionId", sid},
                                                    {"tool", tool},
                                                    {"value", value}});
  }
  // The values are positional and depend on the column order of the messages table. The row starts
  // as queued, which is where dispatch picks it up; the source decides whether it counts as the
  // owner's or a trigger's.
  void add_message(const std::string& id, const std::string& sid, const std::string& source) {
    sql("INSERT INTO messages VALUES(?,?,'work',?,'queued','t')", {id, sid, source});
  }
  // The vault is a separate database inside the project folder. All rows with the title are
  // returned, so their number tells how many saves were recorded.
  std::vector<Json> vault_records(const std::string& title) {
    Connection c(project / ".quorvel" / "vault" / "vault.sqlite3");
    std::vector<Json> rows;
    for (const auto& row : c.query("SELECT * FROM records WHERE title=?", {title})) rows.push_back(row.json());
    return rows;
  }

  ServiceProcess service;
  TempFolder folder;
  // Initialised from folder, so it must stay declared after it; both are ready when the
  // constructor body writes README.md.
  fs::path project = fs::canonical(folder.path());
};

Json policy(const std::string& mode, int turns) {
  return {{"mode", mode},
          {"maxOpenSessions", 6},
          {"maxTools", 500},
          {"maxSeconds", 7200},
          {"maxTurns", turns},
          {"blockedTools", Json::array()},
          {"agents", Json::object()},
          {"skipToolApprovals", false},
          {"allowLocalTests", false}};
}

const std::string TOKENS_REACHED =
    "Project cumulative work-token budget reached. Review usage and increase or remove this limit before continuing.";

TEST_F(Governance, FormsAskForAProjectUntilOneIsConnected) {
  for (const char* route : {"/api/autonomy", "/api/usage-budgets"}) {
    // The missing project is reported with status 200 and an error body, so the status alone would
    // not reveal it. The parentheses around the Json below keep its commas from splitting the
    // macro's arguments.
    auto answer = service.get(route);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json(), (Json{{"error", "Connect a project first."}})) << route;
  }
  auto refused = save("/api/autonomy", 0, policy("direct", 10));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "The selected project changed.");
}

TEST_F(Governance, ADirectPolicyHoldsTriggerWorkAndLetsTheOwnerThrough) {
  connect();
  auto form = service.get("/api/autonomy").json();
  // Version 0 means nothing has been saved yet, and the form shows the defaults.
  EXPECT_EQ(form["version"], 0);
  EXPECT_EQ(form["mode"], "workspace");
  EXPECT_EQ(form["maxTurns"], 50);
  EXPECT_EQ(form["skipApprovalProviders"], Json::array({"claude"}));

  auto saved = save("/api/autonomy", 0, policy("direct", 10));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["version"], 1);
  EXPECT_EQ(saved.json()["mode"], "direct");
  EXPECT_EQ(saved.json()["maxTurns"], 10);
  auto records = vault_records("Saved autonomy policy");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(platform::parse_json(records[0]["body"].get<std::string>())["version"], 1);

  // Version 0 was right for the first save, but the stored version is now 1.
  auto stale = save("/api/autonomy", 0, policy("workspace", 10));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["error"], "Autonomy settings changed. Refresh before saving.");
  auto nul = policy("direct", 10);
  // The explicit length of 5 keeps the zero byte inside the name; built from the bare literal, the
  // string would end after "Ba".
  nul["blockedTools"] = {std::string("Ba\0sh", 5)};
  EXPECT_EQ(save("/api/autonomy", 1, nul).json()["error"], "List up to 60 distinct named tools to block.");
  // The body is written by hand because 1e400 exceeds the largest double, about 1.8e308, and has
  // to reach the service as that literal.
  EXPECT_EQ(service
                .request("POST", "/api/autonomy",
                         R"({"projectPath": ")" + project.string() + R"(", "version": 1e400, "policy": {}})")
                .json()["error"],
            "Autonomy settings changed. Refresh before saving.");
  // None of the three refused saves added a record.
  EXPECT_EQ(vault_records("Saved autonomy policy").size(), 1u);

  add_session("s1");
  add_message("m-trigger", "s1", "trigger:nightly");
  add_message("m-owner", "s1", "user");
  // Both conditions are awaited together: the owner's message leaving the queue does not yet show
  // that the trigger's was considered and held.
  ASSERT_TRUE(eventually([&] { return status("m-owner") != "queued" && hold("m-trigger") == "autonomy"; }))
      << service.errors();
  // A hold lives in its own table and leaves the message queued.
  EXPECT_EQ(status("m-trigger"), "queued");

  // The saved policy outlives a restart.
  service.process().signal(SIGINT);
  service.wait();
  service.start();
  service.sign_in();
  EXPECT_EQ(service.get("/api/autonomy").json()["version"], 1);
  EXPECT_EQ(service.get("/api/autonomy").json()["mode"], "direct");
}

TEST_F(Governance, AReachedWorkTokenLimitIsShownAndHoldsTheNextMessage) {
  connect();
  auto form = service.get("/api/usage-budgets").json();
  EXPECT_EQ(form["version"], 0);
  EXPECT_EQ(form["workTokens"], nullptr);
  EXPECT_EQ(form["holds"], Json::array());
  EXPECT_EQ(form["agentUsage"].size(), 7u);

  add_session("s1");
  sql("UPDATE sessions SET turns=2 WHERE id='s1'");
  // The work tokens measured below are 80 + 15 + 5 = 100; the 1000 are cache reads and stay out of
  // that sum.
  sql("INSERT INTO usage VALUES('s1','msg-1','model',80,15,1000,5)");
  auto budget = Json{{"workTokens", 100}, {"estimatedCostUsd", nullptr}, {"agents", Json::object()}};
  auto infinite = budget;
  // Out of range for a double, while workTokens stays valid, so the refusal is due to the cost
  // limit alone. The stored version remains 0 for the next save.
  infinite["estimatedCostUsd"] = platform::parse_json("1e400");
  auto refused = save("/api/usage-budgets", 0, infinite);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "Use a positive valid usage limit.");

  auto saved = save("/api/usage-budgets", 0, budget);
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto state = saved.json();
  EXPECT_EQ(state["version"], 1);
  // A measured 100 against a limit of 100 already holds the session: reaching the limit is enough.
  EXPECT_EQ(state["measured"]["workTokens"], 100);
  EXPECT_EQ(state["measured"]["cacheReadTokens"], 1000);
  EXPECT_EQ(state["holds"],
            (Json::array({{{"sessionId", "s1"}, {"agentId", "quorvel-god"}, {"reason", TOKENS_REACHED}}})));
  EXPECT_EQ(service.get("/api/usage-budgets").json()["holds"], state["holds"]);
  EXPECT_EQ(vault_records("Saved cumulative usage budgets").size(), 1u);

  auto stale = save("/api/usage-budgets", 0, budget);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["error"], "Usage budgets changed. Refresh before saving.");

  add_message("m-next", "s1", "user");
  // Unlike the direct policy, a budget also holds the owner's own message.
  ASSERT_TRUE(eventually([&] { return hold("m-next") == "budget: " + TOKENS_REACHED; })) << service.errors();
  EXPECT_EQ(status("m-next"), "queued");

  // With 100 measured, 101 is the smallest limit that is not yet reached. The waiting message is
  // then released without being sent again.
  budget["workTokens"] = 101;
  ASSERT_EQ(save("/api/usage-budgets", 1, budget).status, 200);
  ASSERT_TRUE(eventually([&] { return status("m-next") != "queued"; })) << service.errors();
  EXPECT_EQ(service.get("/api/usage-budgets").json()["holds"], Json::array());
}

// The owner's per-session tool block through the session action: saved with the
// session, told to the live terminal bridge, refused for sessions in transition.
TEST_F(Governance, ToolBlocksAreSavedPerSession) {
  connect();
  add_session("closed-one", "closed");
  add_session("idle-one");
  add_session("closing-one", "closing");

  // A closed session still accepts a block, which is saved with it.
  auto closed = gate("closed-one", "mcp__quorvel__documents", true);
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.json()["gatedTools"], Json::array({"mcp__quorvel__documents"}));
  EXPECT_EQ(closed.json()["saved"], true);

  auto idle = gate("idle-one", "Bash", true);
  ASSERT_EQ(idle.status, 200) << idle.body << service.errors();
  EXPECT_EQ(idle.json()["gatedTools"], Json::array({"Bash"}));
  auto controls = platform::parse_json(text("SELECT controls AS value FROM sessions WHERE id=?", "idle-one"));
  EXPECT_EQ(controls["gatedTools"], Json::array({"Bash"}));
  EXPECT_EQ(controls["halted"], false);  // the bridge's whole control state was kept
  EXPECT_EQ(gate("idle-one", "Bash", false).json()["gatedTools"], Json::array());

  // Closing is a transition, so the change is refused, unlike for the closed session above.
  auto refused = gate("closing-one", "Bash", true);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "Wait for this session transition before changing tool blocks.");
  // A trailing newline makes the name inexact, and in the next call the number 1 is not accepted
  // for true.
  EXPECT_EQ(gate("closed-one", "Bash\n", true).json()["error"], "Use an exact tool name and choose whether to block it.");
  EXPECT_EQ(gate("closed-one", "Bash", 1).json()["error"], "Use an exact tool name and choose whether to block it.");
  // Three changes succeeded: one on the closed session, then a block and its removal on the idle
  // one. The refusals left no record.
  EXPECT_EQ(vault_records("Individual tool block changed").size(), 3u);
}

}  // namespace
}  // namespace quorvel::testing

// Owner decisions through the running service: an agent's approval request during a
// turn, decided in the owner's session view, continues the work once as a queued
// message; and a task replaced by an applied revision is refused and shown as replaced,
// whatever another run folder holds.
#include <sys/stat.h>

#include "e2e/agent_fixture.h"
#include "support/project_seed.h"

namespace quorvel::testing {
namespace {

// The same id goes into the integration's agentIds and into start(ADA), so the session that asks
// for the service is one the service lists.
constexpr const char* ADA = "quorvel-coding-ada";

// Requests are made as the agent through tool(), decisions as the owner through act(). Results are
// then read both from the answers and straight from the session database, so a test can tell a
// repeated answer from a second queued message.
class OwnerDecisions : public AgentRoad {
 protected:
  // The approval of an outside-service request that the agent makes in its running turn.
  std::string request_approval(const std::string& sid) {
    // A fresh commandId on each call makes each request a new one, so a test can hold several
    // approvals in the same turn. configVersion 1 is the version the integration has after the
    // test saves it from version 0.
    auto asked = tool(sid, "integration_request",
                      {{"configVersion", 1}, {"serviceId", "stand-in"}, {"commandId", platform::uuid::v4()},
                       {"method", "GET"}, {"path", "/items"}});
    // Throws because gtest's ASSERT macros only work in functions that return void. Stopping here
    // also keeps a missing approvalId from reaching later steps.
    if (asked.status != 200 || asked.json()["status"] != "needs_approval") throw std::runtime_error(asked.body);
    return asked.json()["approvalId"];
  }
  // The answer is returned unchecked, since several callers expect a 409 and read its error text.
  HttpAnswer decide(const std::string& sid, const std::string& aid, const std::string& decision) {
    return act("approval", {{"sessionId", sid}, {"approvalId", aid}, {"decision", decision}});
  }
  // Reads the messages table directly and doesn't filter on status, so a message that has already
  // been delivered still counts. A short prefix such as "OWNER TOOL DECISION" counts approvals and
  // denials together; a prefix with the operation id picks out one decision. Rows come back in
  // rowid order.
  std::vector<Json> queued(const std::string& sid, const std::string& prefix) {
    Connection c(service_->data() / "agent-sessions.sqlite3");
    std::vector<Json> found;
    for (const auto& row : c.query("SELECT id, body, source, status FROM messages WHERE session_id=? ORDER BY rowid", {sid}))
      if (row.text("body").starts_with(prefix)) found.push_back(row.json());
    return found;
  }
};

TEST_F(OwnerDecisions, AnAgentsApprovalDecidedByTheOwnerContinuesTheSameWorkOnce) {
  script({"stall"});  // the turn keeps running: the approval is made while the session works
  // The integration has to be saved before the agent can name it. With enabled set and ADA listed,
  // the request stops at needs_approval, which is the state this test starts from.
  auto saved = service_->post("/api/service-integrations",
                              {{"projectPath", path_}, {"action", "save"}, {"version", 0}, {"id", "stand-in"},
                               {"label", "Stand-in"}, {"baseUrl", "http://127.0.0.1:9"}, {"authType", "none"},
                               {"agentIds", {ADA}}, {"enabled", true}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto sid = start(ADA);
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << service_->errors();
  auto work = message(sid, "Fetch the items.")["id"].get<std::string>();
  // Waiting for active_message to hold this id proves the turn has begun. An approval requested
  // earlier would have no running work message to refer back to, and the check for "Original work
  // message" below depends on that link.
  ASSERT_TRUE(eventually([&] { return column("SELECT active_message AS value FROM sessions WHERE id=?", sid) == work; }));

  auto approved = request_approval(sid);
  auto pending = view(sid)["approvals"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["continuesWork"], true);

  auto decided = decide(sid, approved, "approved");
  ASSERT_EQ(decided.status, 200) << decided.body;
  EXPECT_EQ(decided.json()["delivery"]["duplicate"], false);
  // The prefix ends with the line break after the id, so the whole id line must match. Exactly one
  // row shows that the decision was turned into a single message.
  auto continuation = queued(sid, "OWNER TOOL DECISION: approved\nOperation ID: " + approved + "\n");
  ASSERT_EQ(continuation.size(), 1u);
  EXPECT_EQ(continuation[0]["id"], decided.json()["delivery"]["id"]);
  // The continuation takes over the source of the message it continues instead of having one of
  // its own. The denial further down is held to the same value.
  EXPECT_EQ(continuation[0]["source"], column("SELECT source AS value FROM messages WHERE id=?", work));
  EXPECT_NE(continuation[0]["body"].get<std::string>().find("\nOriginal work message: " + work + "\n"), std::string::npos);

  // Deciding again queues nothing; another decision is refused.
  auto again = decide(sid, approved, "approved");
  // Repeating the same decision succeeds and is marked as a duplicate, so an owner's retry does no
  // harm. Only a different decision for the same approval is a conflict, answered with 409.
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["delivery"]["duplicate"], true);
  EXPECT_EQ(queued(sid, "OWNER TOOL DECISION").size(), 1u);
  auto changed = decide(sid, approved, "denied");
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.json()["error"], "This operation already has a different decision.");

  // The agent can read back the decision together with the arguments it asked for, using only the
  // approval id. "/items" is the path that request_approval sent.
  auto read = tool(sid, "operation_context", {{"approvalId", approved}});
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json()["decision"], "approved");
  EXPECT_EQ(read.json()["arguments"]["path"], "/items");

  // A second approval in the same running turn gets its own message. A denial is queued as well,
  // so the total becomes two: one approved and one denied.
  auto denied = request_approval(sid);
  ASSERT_EQ(decide(sid, denied, "denied").status, 200);
  auto refusal = queued(sid, "OWNER TOOL DECISION: denied\nOperation ID: " + denied + "\n");
  ASSERT_EQ(refusal.size(), 1u);
  EXPECT_EQ(refusal[0]["source"], continuation[0]["source"]);
  EXPECT_EQ(queued(sid, "OWNER TOOL DECISION").size(), 2u);

  // The accepted word is "approved"; the shorter "approve" is turned down. The approval created
  // for this call stays undecided.
  auto bad = decide(sid, request_approval(sid), "approve");
  EXPECT_EQ(bad.status, 409);
  EXPECT_EQ(bad.json()["error"], "Choose approve or deny.");
  ASSERT_EQ(act("control", {{"sessionId", sid}, {"control", "close"}}).status, 200);
  // This approval was already denied, so the same call in an open session would be a harmless
  // duplicate. After the close it is a 409, which shows that the session's state takes precedence
  // over the duplicate answer.
  auto closed = decide(sid, denied, "denied");
  EXPECT_EQ(closed.status, 409);
  EXPECT_EQ(closed.json()["error"], "This session is no longer running. Reopen it and request the operation again.");
}

// The hook chain asks the owner about a shell command; the approval's continuation is the
// next turn, in which the identical command runs once.
TEST_F(OwnerDecisions, AnApprovedCommandRunsOnceInTheTurnItsDecisionQueued) {
  script({R"(tool Bash {"command": "npm test"})", "reply Checked."});
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << service_->errors();
  auto work = message(sid, "Run the tests.")["id"].get<std::string>();
  auto pending = [&] { return column("SELECT id AS value FROM approvals WHERE session_id=? AND status='pending'", sid); };
  // Both conditions are needed: a pending approval shows that the command was held back, and idle
  // shows that the first turn is over. The decision therefore has to start a new turn rather than
  // reach one still running.
  ASSERT_TRUE(eventually([&] { return !pending().empty() && status(sid) == "idle"; })) << service_->errors();
  auto aid = pending();

  auto decided = decide(sid, aid, "approved");
  ASSERT_EQ(decided.status, 200) << decided.body;
  auto continuation = decided.json()["delivery"]["id"].get<std::string>();
  auto approval_status = [&] { return column("SELECT status AS value FROM approvals WHERE id=?", aid); };
  // "used" means the approval has been spent on a run, and idle means the turn that spent it has
  // ended, so the logs read below are complete.
  ASSERT_TRUE(eventually([&] { return approval_status() == "used" && status(sid) == "idle"; })) << approval_status();
  // Three records must agree at the end: the approval is used, the decision is answered and the
  // queued message is delivered.
  EXPECT_EQ(column("SELECT status AS value FROM operation_decisions WHERE id=?", aid), "answered");
  EXPECT_EQ(column("SELECT status AS value FROM messages WHERE id=?", continuation), "delivered");
  auto prompts = log("prompt");
  // One prompt for the original message and one for the continuation. The fatal check also guards
  // the access to prompts[1].
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_NE(prompts[1]["text"].get<std::string>().find("OWNER TOOL DECISION: approved\nOperation ID: " + aid +
                                                          "\nTool: Bash\n"),
            std::string::npos)
      << prompts[1];
  EXPECT_NE(prompts[1]["text"].get<std::string>().find("\nOriginal work message: " + work + "\n"), std::string::npos);
  // Keeps the PreToolUse replies in order. The first attempt is denied while the owner is asked,
  // and the second is allowed by the approval. Comparing the whole list also rules out a third
  // attempt.
  std::vector<std::string> permissions;
  for (const auto& hook : log("hook"))
    if (hook["name"] == "PreToolUse") permissions.push_back(hook["reply"]["hookSpecificOutput"]["permissionDecision"]);
  EXPECT_EQ(permissions, (std::vector<std::string>{"deny", "allow"}));

  // The decision again: nothing new is queued or run.
  auto again = decide(sid, aid, "approved");
  ASSERT_EQ(again.status, 200) << again.body;
  // The repeated decision names the same message as the first one. That message is already
  // delivered, yet queued() still counts it, so a size of one means that no second message was
  // added.
  EXPECT_EQ(again.json()["delivery"], (Json{{"id", continuation}, {"duplicate", true}}));
  EXPECT_EQ(queued(sid, "OWNER TOOL DECISION").size(), 1u);
}

// A signed-in service with a connected project folder and its reviewed tasks.
class RetiredProposals : public ::testing::Test {
 protected:
  // Signing in comes before the connect call, and the page exists before the folder is connected.
  // A failure throws, because ASSERT can't be used in a constructor and no test makes sense
  // without a connected project.
  RetiredProposals() {
    service.sign_in();
    write_text(project / "index.html", "<h1>Home</h1>\n");
    auto connected = service.post("/api/project/connect", Json{{"path", project.string()}});
    if (connected.status != 200) throw std::runtime_error(connected.body);
  }
  // Seeds a task, then rewrites its project.json so that parentId names the task it revises; an
  // empty parent is stored as null. The returned id can be the parent of the next call, which is
  // how the tests build a chain.
  std::string revise(const std::string& parent, const std::string& content) {
    auto rid = seed_task(service.data(), project, {{"index.html", content}});
    auto file = service.data() / "runs" / rid / "project.json";
    auto config = platform::parse_json(read_text(file));
    config["parentId"] = parent.empty() ? Json() : Json(parent);
    write_text(file, platform::json_text(config, platform::Style::indented()));
    return rid;
  }
  HttpAnswer apply(const std::string& rid) { return service.post("/api/project/tasks/" + rid + "/apply", Json::object()); }

  // Members are built in the order they are declared, so site must stand before project, whose
  // initializer reads its path. Destruction runs in reverse, which ends the service object before
  // the folder object.
  TempFolder site;
  ServiceProcess service;
  fs::path project = fs::canonical(site.path());
};

TEST_F(RetiredProposals, AnAppliedRevisionRetiresTheProposalsItReplaced) {
  // The chain is a, then b revising a, then c revising b. Applying c has to retire both earlier
  // tasks, although c names only b as its parent.
  auto a = revise("", "<h1>A</h1>\n");
  auto b = revise(a, "<h1>B</h1>\n");
  auto c = revise(b, "<h1>C</h1>\n");
  // Two other run folders are damaged: unparsable text and a named pipe.
  auto broken = revise("", "<h1>D</h1>\n");
  write_text(service.data() / "runs" / broken / "project.json", "{\"path\": ");
  auto piped = revise("", "<h1>E</h1>\n");
  // mkfifo fails if the name already exists, so the seeded file goes first. Opening a pipe for
  // reading normally blocks until a writer appears, so a plain read of this project.json would
  // hang the request.
  fs::remove(service.data() / "runs" / piped / "project.json");
  ASSERT_EQ(::mkfifo((service.data() / "runs" / piped / "project.json").c_str(), 0600), 0);
  // The middle of the chain is marked failed. Its link must still be followed, because a can only
  // be reached from c through b.
  platform::sqlite::Connection(service.data() / "quorvel.sqlite3").run("UPDATE runs SET status='failed' WHERE id=?", {b});

  auto applied = apply(c);
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(read_text(project / "index.html"), "<h1>C</h1>\n");
  auto refused = apply(a);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"],
            "This proposal was replaced by an applied revision. Open the current revision or create a new task.");
  EXPECT_EQ(read_text(project / "index.html"), "<h1>C</h1>\n");
  // The refusal leaves the project file and the run's stored status alone. That a was replaced
  // shows in the task list below, not in this column.
  EXPECT_EQ(run_status(service.data(), a), "awaiting_review");

  auto state = service.get("/api/project");
  ASSERT_EQ(state.status, 200) << state.body;
  std::map<std::string, Json> tasks;
  const Json listed = state.json()["tasks"];
  for (const auto& task : listed) tasks[task["id"]] = task;
  for (const auto& replaced : {a, b}) {
    // Fatal, because operator[] on the map would otherwise insert an empty entry for a missing
    // task and the checks after it would report something misleading.
    ASSERT_TRUE(tasks.contains(replaced));
    EXPECT_EQ(tasks[replaced]["superseded"], true);
    EXPECT_EQ(tasks[replaced]["supersededBy"], c);
    EXPECT_EQ(tasks[replaced]["retirementReason"], "Replaced by an applied revision; retained as history.");
  }
  // The default of false accepts a current task whose entry leaves the field out.
  EXPECT_FALSE(tasks[c].value("superseded", false));
  EXPECT_EQ(tasks[c]["status"], "applied");

  // A new task of the same folder still applies, and each guard said which runs it left out.
  auto fresh = seed_task(service.data(), project, {{"index.html", "<h1>F</h1>\n"}});
  auto fresh_applied = apply(fresh);
  EXPECT_EQ(fresh_applied.status, 200) << fresh_applied.body;
  auto errors = service.errors();
  // The text is matched up to the colon and space, leaving the reason open. The line for the pipe
  // also shows that reading it ended with a report instead of waiting for a writer.
  EXPECT_NE(errors.find("quorvel: run " + broken + ": project.json is left out: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("quorvel: run " + piped + ": project.json is left out: "), std::string::npos) << errors;
}

}  // namespace
}  // namespace quorvel::testing

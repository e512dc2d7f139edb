// Closing time through the running service: the owner's commands and view on
// /api/closing-time, the dispatch hold and the hook notices, the mission watcher's tick
// asking the fake agents for their reports through structured requests (answered through
// the real MCP component), the chief's acknowledgement, finish, and a restart.
#include <gmock/gmock.h>

#include "e2e/agent_fixture.h"

namespace quorvel::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// The answer to a command whose version is not the run's current one; it comes with status 409 and
// leaves the run as it was.
constexpr const char* STALE = "Closing progress changed. Refresh before continuing.";

// Adds closing-time requests and reads of the service's stored records to the agent fixture.
// Scripts have to be set before the sessions that use them are opened.
class ClosingRoad : public AgentRoad {
 protected:
  // The project path is written over whatever the caller put in the body, so a test that needs a
  // foreign path has to post by itself.
  HttpAnswer closing(Json body) {
    body["projectPath"] = path_;
    return service_->post("/api/closing-time", body);
  }
  // Throws on a bad status because gtest's ASSERT macros need a void function; the exception still
  // fails the test, with the body as its message.
  Json state() {
    auto answer = service_->get("/api/closing-time");
    if (answer.status != 200) throw std::runtime_error(answer.body);
    return answer.json();
  }
  // The newest run comes first: after a second start, the earlier run is found at index 1. Each
  // call asks the service again, so it can be polled.
  Json latest() { return state()["runs"][0]; }
  std::string error(const HttpAnswer& answer) { return answer.json().value("error", ""); }

  std::string message_status(const std::string& id) {
    return column("SELECT status AS value FROM messages WHERE id=?", id);
  }
  // Gives the reason a message is being held back, which is "closing" while a run keeps the
  // owner's messages waiting.
  std::string hold(const std::string& id) { return column("SELECT reason AS value FROM message_holds WHERE id=?", id); }

  // Opens sessions of `agents` with the fake agent's current script and waits for them.
  std::vector<std::string> open(const std::vector<std::string>& agents) {
    std::vector<std::string> sessions;
    // All sessions are started before any is waited for, so they start up side by side. The ids
    // keep the order of `agents`, which lets callers index them.
    for (const auto& agent : agents) sessions.push_back(start(agent));
    for (const auto& sid : sessions)
      if (!eventually([&] { return status(sid) == "idle"; })) throw std::runtime_error(sid + " did not start");
    return sessions;
  }

  // The fake agent's line that reports `result` for the turn's structured request.
  static std::string reporting(Json result) {
    // $REQUEST_ID goes into the script literally, since the request's id does not exist yet when
    // the script is written.
    return "mcp structured_result " + platform::json_text(Json{{"requestId", "$REQUEST_ID"}, {"result", result}});
  }
  // `status` is the report's free text, not a phase of the run. The chief's summary starts from
  // the same object and adds two fields.
  static Json report(const std::string& status) {
    return {{"status", status},
            {"decisions", Json::array()},
            {"nextSteps", {"Continue the parser."}},
            {"blockers", Json::array()},
            {"evidence", {"src/app.js"}}};
  }

  // The hook replies' injected contexts of `event`, in order.
  std::vector<std::string> contexts(const std::string& event) {
    // A hook without injected context still adds an empty string, so the size counts the hooks of
    // that event, and with them the turns begun.
    std::vector<std::string> found;
    for (const auto& hook : log("hook"))
      if (hook["name"] == event)
        found.push_back(hook["reply"].value("hookSpecificOutput", Json::object()).value("additionalContext", ""));
    return found;
  }

  std::size_t vault_records(const std::string& title) {
    Connection c(project_ / ".quorvel" / "vault" / "vault.sqlite3");
    return c.query("SELECT 1 FROM records WHERE title=?", {title}).size();
  }
};

TEST_F(ClosingRoad, WorkersReportTheChiefAcknowledgesAndFinishClosesTheRoster) {
  const auto release = folder_.path() / "release";
  // Both workers stop at the hold until the release file exists, which keeps the run collecting
  // while the checks before it are made.
  script({"hold " + release.string(), reporting(report("Parser half done.")), "reply Report saved."});
  auto workers = open({"quorvel-coding-ada", "quorvel-coding-byte"});
  Json chief_summary = report("Both reports reviewed.");
  // The workers are named in reverse of their opening order, and the saved report is later
  // expected to keep exactly this list.
  chief_summary["acknowledgedSessions"] = {workers[1], workers[0]};
  chief_summary["readyToClose"] = true;
  // Replaces the script after the workers are open and before the chief is, so the chief gets one
  // without a hold.
  script({reporting(chief_summary), "reply Summary saved."});
  auto chief = open({"quorvel-god"})[0];

  // A turn under way when closing starts may finish; the owner's next message waits.
  auto busy = message(workers[0], "Work on the parser.")["id"].get<std::string>();
  // The prompt hook proves that the turn has begun. Starting the closing earlier could catch this
  // message still queued and hold it too.
  ASSERT_TRUE(eventually([&] { return contexts("UserPromptSubmit").size() == 1; })) << service_->errors();
  // The command id is sent in upper case and comes back in lower case as the run's id, the form
  // later commands use.
  auto started = closing({{"action", "start"}, {"commandId", "6E6C6F73-696E-4767-8000-000000000001"}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string rid = "6e6c6f73-696e-4767-8000-000000000001";
  EXPECT_EQ(started.json(), (Json{{"id", rid}, {"status", "collecting"}}));
  auto run = latest();
  EXPECT_EQ(run["status"], "collecting");
  ASSERT_EQ(run["members"].size(), 3u);
  // The chief is listed first although it was opened last.
  EXPECT_EQ(run["members"][0]["session_id"], chief);
  EXPECT_EQ(run["members"][0]["kind"], "chief");
  for (const auto& member : run["members"]) EXPECT_EQ(member["phase"], "pending");

  auto waiting = message(chief, "Plan tomorrow.")["id"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return hold(waiting) == "closing"; })) << hold(waiting);
  // The idle worker's report request passes the hold; its turn is told so.
  ASSERT_TRUE(eventually([&] { return contexts("UserPromptSubmit").size() == 2; })) << service_->errors();
  EXPECT_THAT(log("prompt")[1]["text"].get<std::string>(), HasSubstr("Structured project request "));
  EXPECT_THAT(contexts("UserPromptSubmit").back(), HasSubstr("\nOWNER CLOSING REQUEST: save a truthful state/next-steps"));

  // Lets both workers go on; until now neither could report, so the run could not become ready.
  std::ofstream(release) << "go\n";
  auto ready = [&] { return latest()["status"] == "ready"; };
  ASSERT_TRUE(eventually(ready, 90s)) << latest() << service_->errors();
  // The owner's turn that was under way heard the closing notice at its tool call.
  EXPECT_THAT(contexts("PreToolUse"),
              Contains(HasSubstr("\nOWNER REQUESTED CLOSING TIME. Finish the current bounded step")));
  EXPECT_EQ(message_status(busy), "delivered");
  EXPECT_EQ(message_status(waiting), "queued");
  run = latest();
  for (const auto& member : run["members"]) {
    EXPECT_EQ(member["phase"], "acknowledged") << member;
    EXPECT_TRUE(member["report"].is_object()) << member;
  }
  EXPECT_EQ(run["members"][0]["report"]["acknowledgedSessions"], chief_summary["acknowledgedSessions"]);
  // One record for each member: two workers and the chief.
  EXPECT_EQ(vault_records("Confirmed closing report"), 3u);

  // An edited working copy stops finish before anything closes.
  auto copy = project_ / ".quorvel" / "workspaces" / workers[1] / "src" / "app.js";
  auto original = platform::files::read_file(copy);
  // The temporary stream closes at the end of the statement, so the edit is on disk before finish
  // is asked for.
  std::ofstream(copy) << "console.log('edited');\n";
  auto refused = closing({{"action", "finish"}, {"id", rid}, {"version", run["version"]}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(error(refused),
            "A working copy changed after its closing snapshot. Cancel and collect fresh reports before closing.");
  EXPECT_EQ(status(chief), "idle");
  std::ofstream(copy) << original;

  // The same version is accepted here, so the refused finish did not advance it; putting the
  // file's old content back was enough.
  auto finished = closing({{"action", "finish"}, {"id", rid}, {"version", run["version"]}});
  ASSERT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(finished.json(), (Json{{"closed", true}, {"sessions", 3}}));
  for (const auto& sid : {chief, workers[0], workers[1]}) EXPECT_EQ(status(sid), "closed") << sid;
  EXPECT_EQ(latest()["status"], "closed");
  EXPECT_EQ(message_status(waiting), "queued") << "closed sessions keep their queued work";
  EXPECT_EQ(latest()["cleanupCandidates"], Json::array());

  // A closed run still blocks a new start, unlike a cancelled one, which the restart test follows
  // with a second run.
  EXPECT_EQ(error(closing({{"action", "start"}, {"commandId", platform::uuid::v4()}})),
            "Finish or cancel the existing closing request first.");
  // The version is read afresh because `run` was taken before finish.
  auto reopened = closing({{"action", "reopen"}, {"id", rid}, {"version", latest()["version"]}});
  ASSERT_EQ(reopened.status, 200) << reopened.body;
  EXPECT_EQ(latest()["status"], "reopened");
}

TEST_F(ClosingRoad, CancelReleasesTheHoldAndARestartLeavesTheRunToTheOwner) {
  script({"stall"});
  auto sessions = open({"quorvel-god", "quorvel-testing-scout"});
  auto rid = platform::uuid::v4();
  ASSERT_EQ(closing({{"action", "start"}, {"commandId", rid}, {"autoClose", true}}).status, 200);
  // The flag comes back as the number 1, not as a JSON true.
  EXPECT_EQ(latest()["auto_close"], 1);
  auto waiting = message(sessions[0], "Plan tomorrow.")["id"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return hold(waiting) == "closing"; })) << hold(waiting);

  auto stale = closing({{"action", "cancel"}, {"id", rid}, {"version", 2}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(error(stale), STALE);
  // A missing version is refused as well, not taken to mean whichever version is current.
  EXPECT_EQ(closing({{"action", "cancel"}, {"id", rid}}).status, 409);
  // Posted without closing(), which would replace the foreign project path with the fixture's own.
  EXPECT_EQ(service_->post("/api/closing-time", {{"action", "cancel"}, {"id", rid}, {"version", 1},
                                                 {"projectPath", (folder_.path() / "elsewhere").string()}})
                .status,
            409);
  EXPECT_EQ(closing({{"action", "cancel"}, {"version", 1}}).status, 404) << "a command needs the run's id";
  auto cancelled = closing({{"action", "cancel"}, {"id", rid}, {"version", latest()["version"]}});
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(cancelled.json(), (Json{{"cancelled", true}}));
  // Leaving "queued" is enough to show that the hold is gone; delivery is not waited for.
  ASSERT_TRUE(eventually([&] { return message_status(waiting) != "queued"; })) << message_status(waiting);

  // A run open at a hard stop needs the owner after the restart; nothing is resumed.
  auto second = platform::uuid::v4();
  ASSERT_EQ(closing({{"action", "start"}, {"commandId", second}}).status, 200);
  // SIGKILL cannot be caught, so the service gets no chance to settle the run. The agents are
  // separate processes and are killed on their own.
  service_->process().signal(SIGKILL);
  service_->wait();
  for (const auto& pid : agent_pids()) ::kill(pid, SIGKILL);
  service_->start();
  service_->sign_in();
  auto run = latest();
  EXPECT_EQ(run["id"], second);
  EXPECT_EQ(run["status"], "needs_attention");
  EXPECT_EQ(run["detail"],
            "Service restarted during closing. Inspect the saved reports and cancel before starting a new collection.");
  EXPECT_EQ(state()["runs"][1]["status"], "cancelled");
  // A run that needs attention can still be cancelled with its current version.
  EXPECT_EQ(closing({{"action", "cancel"}, {"id", second}, {"version", run["version"]}}).status, 200);
}

// Uses a bare service with no project selected: reading gives an empty list with status 200, while
// a start is refused with 409.
TEST(ClosingWithoutProject, TheViewIsEmptyAndCommandsAreRefused) {
  ServiceProcess service;
  service.sign_in();
  auto view = service.get("/api/closing-time");
  EXPECT_EQ(view.status, 200);
  EXPECT_EQ(view.json(), (Json{{"runs", Json::array()}}));
  auto refused = service.post("/api/closing-time", {{"action", "start"}, {"commandId", platform::uuid::v4()}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "The selected project changed.");
}

}  // namespace
}  // namespace quorvel::testing

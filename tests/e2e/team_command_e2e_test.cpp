// The owner's team command through the running service (POST /api/agents): worker
// profiles with their registry file, hive registration and vault journal; the guards
// of department, worker and assignment edits; chat on the agent's live session with the
// fake agent tool; and edits that stand while the hive helper is stopped.
#include <signal.h>

#include <fstream>

#include "e2e/agent_fixture.h"
#include "service/connected_project.h"

namespace quorvel::testing {
namespace {

// Sends the owner's edits over HTTP and then checks what they leave behind: the team document, the
// hive registry and the vault journal, each read straight from disk.
class TeamCommandRoad : public AgentRoad {
 protected:
  // The body is taken by value because the project path and action are written into it, replacing
  // any the caller set.
  HttpAnswer team(const std::string& action, Json body = Json::object()) {
    body["projectPath"] = path_;
    body["action"] = action;
    return service_->post("/api/agents", body);
  }

  fs::path document_path() const {
    return service_->data() / "organizations" / (service::key(path_) + ".json");
  }
  Json document() const { return platform::read_json_file(document_path()); }
  Json hive() const { return platform::read_json_file(service_->data() / "pallow-home" / "hive.json"); }

  // Gives a count, not a yes or no, so that a test can prove a repeated command added no second
  // record.
  std::int64_t journal(const std::string& title) const {
    Connection vault(project_ / ".quorvel" / "vault" / "vault.sqlite3");
    return vault.query_one("SELECT COUNT(*) AS n FROM records WHERE kind='control' AND title=?", {title})->integer("n");
  }

  void run_status(const std::string& status) {
    // Puts a run into the store without any work behind it. The id is fixed, so a second call
    // changes the status of the same row: "testing" and then "failed" is one run that ended, not
    // two.
    Connection store(service_->data() / "quorvel.sqlite3");
    store.run("INSERT INTO runs(id,command_id,kind,title,status,created) VALUES('run-1','cmd-1','project','Task',?,?) "
              "ON CONFLICT(id) DO UPDATE SET status=excluded.status",
              {status, "2026-01-01T00:00:00+00:00"});
  }

  Json worker(const std::string& command, Json extra = Json::object()) {
    // The version is read at the time of the call, so the request is current by default. `extra`
    // is merged last and wins, which is how a test sends a stale version or another name.
    Json body = {{"version", document()["version"]}, {"commandId", command}, {"name", "Writer"},
                 {"role", "Writes the docs."}, {"departmentId", "content"}, {"droneType", "message"}};
    body.update(extra);
    return body;
  }

  // The hive helper the service started for this data folder.
  int hive_pid() const {
    // Looks through the command lines of the running processes. Both texts must match, so the
    // helper of a service with another data folder is not taken for this one. A killed process
    // that has not been reaped yet has an empty command line and already counts as gone.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline");
      std::string command((std::istreambuf_iterator<char>(in)), {});
      if (command.find("hive-bridge") != std::string::npos &&
          command.find(service_->data().string()) != std::string::npos)
        return std::stoi(entry.path().filename());
    }
    // Zero stands for no helper, as no process has that id.
    return 0;
  }
};

TEST_F(TeamCommandRoad, WorkersAreCreatedOnceRegisteredJournaledAndGuarded) {
  // Fixed because the worker's id is built from it: the prefix plus the command id.
  const std::string command = "6f1c2c56-0a7e-4c1b-9d55-0a3f0c1e2b10";
  const std::string id = "quorvel-worker-" + command;
  // Taken before the edit, so the check below measures the one registration that the new worker
  // adds.
  const auto registrations = hive()["registrations"].get<int>();
  auto created = team("create-worker", worker(command));
  ASSERT_EQ(created.status, 200) << created.body << service_->errors();
  const auto version = created.json()["version"];
  EXPECT_EQ(created.json(), (Json{{"version", version}, {"agentId", id}}));
  EXPECT_EQ(document()["agents"].back()["id"], id);
  EXPECT_EQ(hive()["registrations"], registrations + 1);
  EXPECT_EQ(hive()["agents"].size(), 8u);
  EXPECT_EQ(journal("Worker profile create-worker"), 1);
  // The command id decides, not the content: another name under the same id gets the first
  // worker's answer, marked as a duplicate.
  auto repeated = team("create-worker", worker(command, {{"name", "Someone else"}}));
  EXPECT_EQ(repeated.json(), (Json{{"version", version}, {"agentId", id}, {"duplicate", true}}));

  // Stale, busy and open-session refusals change nothing.
  EXPECT_EQ(team("edit-worker", worker(command, {{"agentId", id}, {"version", 1}})).json()["error"],
            "The team changed. Refresh first.");
  // A row in the store is enough to make the project count as busy; no task is really running.
  run_status("testing");
  auto held = team("edit-department", {{"version", version}, {"departmentId", "content"}, {"name", "Words"}});
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(held.json()["error"], "Wait for the current proposal before changing departments.");
  // Ends the pretended run, so that the next refusal is about the open session alone.
  run_status("failed");
  auto sid = start(id);
  auto retired = team("retire-worker", {{"version", version}, {"agentId", id}});
  EXPECT_EQ(retired.json()["error"], "Close this worker\u2019s session before changing its profile.");
  ASSERT_EQ(act("control", {{"sessionId", sid}, {"control", "close"}}).status, 200);
  // Still the version from the creation. That it is accepted now shows that the refused edits in
  // between did not raise it.
  retired = team("retire-worker", {{"version", version}, {"agentId", id}});
  ASSERT_EQ(retired.status, 200) << retired.body;
  EXPECT_EQ(document()["agents"].back()["retired"], true);

  // Forty identities, the retired one counting: a pack fills the team, no worker fits.
  Json roles = Json::array();
  // Eight identities exist by now, the retired one included, and 8 + 32 = 40 fills the team
  // exactly. The import therefore passes and the next single worker does not.
  for (int i = 0; i < 32; ++i) {
    roles.push_back({{"name", "Worker " + std::to_string(i)}, {"role", "Helps."}, {"departmentId", "support"},
                     {"droneType", "task"}});
  }
  // Read afresh, because retiring the worker has changed the version.
  auto imported = team("import-roles", {{"version", document()["version"]}, {"commandId", platform::uuid::v4()},
                                        {"pack", {{"schema", 1}, {"roles", roles}}}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  auto full = team("create-worker", worker(platform::uuid::v4()));
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.json()["error"], "The current project limit is 40 identities.");
  EXPECT_EQ(document()["agents"].size(), 40u);
}

TEST_F(TeamCommandRoad, TheSavedAssignmentChangesWithItsVersion) {
  const auto version = document()["version"];
  // Just the author is sent; the answer must still name a reviewer.
  auto assigned = team("assign", {{"version", version}, {"authorAgentId", "quorvel-coding-byte"}});
  ASSERT_EQ(assigned.status, 200) << assigned.body;
  EXPECT_EQ(assigned.json(),
            (Json{{"version", version.get<int>() + 1},
                  {"assignment", {{"authorAgentId", "quorvel-coding-byte"}, {"reviewerAgentId", "quorvel-testing-scout"}}},
                  {"started", false}}));
  EXPECT_EQ(document()["assignment"], assigned.json()["assignment"]);
  // This version was current before the assignment above and is now one behind.
  auto stale = team("assign", {{"version", version}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["error"], "The assignment policy changed. Refresh first.");
}

TEST_F(TeamCommandRoad, ChatQueuesOnTheLiveSessionAndReopensTheLatest) {
  const std::string agent = "quorvel-coding-ada";
  // Sent before any session is started, so there is nothing to cancel.
  auto no_session = team("cancel", {{"agentId", agent}});
  EXPECT_EQ(no_session.status, 409);
  EXPECT_EQ(no_session.json()["error"], "This agent has no active session.");

  const auto sid = start(agent);
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << status(sid) << service_->errors();
  const auto first = platform::uuid::v4();
  // The spaces around the text are deliberate: the stored message must keep them, unlike a name
  // that gets trimmed.
  auto chatted = team("chat", {{"agentId", agent}, {"text", " Please explain app.js. "}, {"commandId", first}});
  ASSERT_EQ(chatted.status, 200) << chatted.body;
  EXPECT_EQ(chatted.json(), (Json{{"id", first}, {"duplicate", false}, {"sessionId", sid}, {"agentId", agent},
                                  {"queued", true}}));
  EXPECT_EQ(column("SELECT session_id AS value FROM messages WHERE id=?", first), sid);
  EXPECT_EQ(column("SELECT source AS value FROM messages WHERE id=?", first), "user");
  EXPECT_EQ(column("SELECT body AS value FROM messages WHERE id=?", first), " Please explain app.js. ");
  auto again = team("chat", {{"agentId", agent}, {"text", " Please explain app.js. "}, {"commandId", first}});
  EXPECT_EQ(again.json()["duplicate"], true);

  auto cancelled = team("cancel", {{"agentId", agent}});
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(cancelled.json()["accepted"], true);

  // A closed session is reopened under its own id when the owner writes again.
  ASSERT_EQ(act("control", {{"sessionId", sid}, {"control", "close"}}).status, 200);
  const auto second = platform::uuid::v4();
  // Declared outside the lambda so that the last answer remains for the message and the checks
  // below.
  HttpAnswer reopened;
  // The retries allow for a close that is still finishing. Each one sends the same command id, so
  // trying again does not queue a second message.
  ASSERT_TRUE(eventually([&] {
    reopened = team("chat", {{"agentId", agent}, {"text", "Are you back?"}, {"commandId", second}});
    return reopened.status == 200;
  })) << reopened.body;
  EXPECT_EQ(reopened.json()["sessionId"], sid);
  EXPECT_EQ(column("SELECT session_id AS value FROM messages WHERE id=?", second), sid);
  EXPECT_NE(status(sid), "closed");

  // The current version is sent so that the refusal can only be about the unknown action.
  const auto chat_version = document()["chats"][agent]["version"];
  auto unknown = team("wave", {{"agentId", agent}, {"version", chat_version}});
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.json()["error"], "Unknown agent action.");
}

TEST_F(TeamCommandRoad, EditsStandWhileTheHiveHelperIsStopped) {
  const auto pid = hive_pid();
  ASSERT_NE(pid, 0);
  // SIGKILL cannot be caught, so the helper gets no chance to sign off or tidy up.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // kill returns once the signal is sent, not once the process is gone, so the test waits before
  // it edits.
  ASSERT_TRUE(eventually([&] { return hive_pid() == 0; }));
  auto edit = [&](const Json& version, const std::string& name) {
    return team("edit-worker", {{"version", version}, {"agentId", "quorvel-coding-byte"}, {"name", name},
                                {"role", "Refactors."}, {"departmentId", "coding"}, {"droneType", "cargo"},
                                {"vehicleType", nullptr}});
  };
  auto first = edit(document()["version"], "Byte One");
  ASSERT_EQ(first.status, 200) << first.body;
  // Uses the version from the first answer: an edit made without the helper still moves the team
  // forward by one.
  auto second = edit(first.json()["version"], "Byte Two");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()["version"], first.json()["version"].get<int>() + 1);
  // Both edits reach the journal, so it does not depend on the helper. The failed registration
  // shows in the service's errors and not in the answers.
  EXPECT_EQ(journal("Worker profile edit-worker"), 2);
  EXPECT_NE(service_->errors().find("could not register the team with the hive manager"), std::string::npos)
      << service_->errors();
}

}  // namespace
}  // namespace quorvel::testing

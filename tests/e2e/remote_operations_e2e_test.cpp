// Approved remote MCP operations through the running service: a fake agent asks through
// the agent tool route, the owner approves in the session view and cancels or lists
// through POST /api/remote-connections, against our loopback script on the official SDK.
#include <fstream>

#include "e2e/agent_fixture.h"
#include "platform/crypto.h"
#include "workers/mcp_fixture.h"

namespace quorvel::testing {
namespace {

constexpr const char* ADA = "quorvel-coding-ada";
const std::string TOKEN = "remote-bearer-3e8a";

// The credential key outside every folder of the service, set before it starts.
struct CredentialKey {
  // The temporary stream closes at the end of its statement, so the 32 bytes are on disk before
  // the file becomes read-only and before the variable names it.
  CredentialKey() {
    const fs::path key = folder.path() / "credential.key";
    std::ofstream(key, std::ios::binary) << platform::crypto::random_bytes(32);
    fs::permissions(key, fs::perms::owner_read);
    ::setenv("QUORVEL_CREDENTIAL_KEY_FILE", key.c_str(), 1);
  }
  // The body runs before `folder` is destroyed, so the variable is gone before the file it names.
  ~CredentialKey() { ::unsetenv("QUORVEL_CREDENTIAL_KEY_FILE"); }
  TempFolder folder;
};

// Bases are built in the order listed, so the key file and its variable exist before AgentRoad is
// constructed and outlast it on the way down. A test saves the connection, opens a session, asks
// for a call, lets the owner approve it and then follows the receipt until it settles.
class RemoteOperations : CredentialKey, public AgentRoad {
 protected:
  RemoteOperations() {
    // The script gets the same TOKEN that save() stores as the connection's bearer secret, so the
    // two sides agree.
    server = std::make_unique<HttpServer>(
        std::vector<std::string>{"node", (MCP_SERVERS / "sdk-http-server.mjs").string(), TOKEN, "--tools"});
  }
  // Takes the body by value because it adds the project path; a `projectPath` passed by the caller
  // would be overwritten.
  HttpAnswer connections(Json body) {
    body["projectPath"] = path_;
    return service_->post("/api/remote-connections", body);
  }
  int version() { return service_->get("/api/remote-connections").json()["version"]; }
  // Reads the current version just before saving, so it can be called repeatedly in one test. The
  // id stays "echo", so a second call changes the same connection: callers ask with revision 1
  // after the first save and 2 after the second. A failed ASSERT leaves this helper, not the
  // calling test.
  void save(const std::string& name = "Echo server") {
    auto saved = connections({{"action", "save"}, {"version", version()}, {"id", "echo"}, {"name", name},
                              {"url", server->url()}, {"authType", "bearer"}, {"secret", TOKEN},
                              {"agentIds", {ADA}}, {"enabled", true}});
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  // Throws instead of asserting because ASSERT macros need a void function; the exception still
  // fails the test and carries the service's answer.
  Json call(const std::string& sid, const std::string& name, const Json& args) {
    auto answer = tool(sid, name, args);
    if (answer.status != 200) throw std::runtime_error(answer.body);
    return answer.json();
  }
  // What this returns depends on the state of `command`: the first ask gives "needs_approval", a
  // repeat before the decision "pending", the first repeat after approval "starting", and a repeat
  // after the end the finished receipt.
  Json ask(const std::string& sid, const std::string& command, const std::string& tool_name, const Json& arguments,
           int revision) {
    return call(sid, "remote_request", {{"commandId", command}, {"connectionId", "echo"}, {"revision", revision},
                                        {"method", "tools/call"}, {"params", {{"name", tool_name}, {"arguments", arguments}}}});
  }
  // Looks an operation up by its id alone, so polling with it cannot start the call the way a
  // repeated ask() can.
  Json receipt(const std::string& sid, const std::string& command) {
    return call(sid, "remote_operation", {{"commandId", command}});
  }
  // Asks, has the owner approve, and starts it.
  Json started(const std::string& sid, const std::string& command, const std::string& tool_name, const Json& arguments,
               int revision = 1) {
    // Approval alone does not start the call. The second ask must repeat the same command, tool,
    // arguments and revision, and its answer is what the caller gets.
    auto asked = ask(sid, command, tool_name, arguments, revision);
    EXPECT_EQ(asked["status"], "needs_approval") << asked;
    auto decided = act("approval", {{"sessionId", sid}, {"approvalId", asked["approvalId"]}, {"decision", "approved"}});
    EXPECT_EQ(decided.status, 200) << decided.body;
    return ask(sid, command, tool_name, arguments, revision);
  }
  // A new session of ADA, idle.
  std::string opened() {
    const auto sid = start(ADA);
    EXPECT_TRUE(eventually([&] { return status(sid) == "idle"; }, 60s)) << service_->errors();
    return sid;
  }
  // An approved slow call of session `sid` that the server is working on.
  std::string running_slow(const std::string& sid, int revision = 1) {
    // The 90 seconds asked for outlast the 60 s waits in these tests, so an operation that settles
    // sooner was stopped rather than finished.
    const auto command = platform::uuid::v4();
    EXPECT_EQ(started(sid, command, "slow", {{"seconds", 90}}, revision)["status"], "starting");
    EXPECT_TRUE(eventually([&] { return receipt(sid, command)["status"] == "running"; }, 60s));
    return command;
  }
  // Polls until the status leaves the open set. The result of the wait is dropped on purpose: on a
  // timeout the last open status is returned, and the caller's comparison then fails showing it.
  std::string settled(const std::string& sid, const std::string& command, std::chrono::seconds limit = 60s) {
    const std::set<std::string> open = {"pending", "starting", "running", "cancel_requested"};
    std::string status;
    eventually([&] { return !open.contains(status = receipt(sid, command)["status"]); }, limit);
    return status;
  }

  // A member of the derived class, so it is destroyed before the AgentRoad base.
  std::unique_ptr<HttpServer> server;
};

TEST_F(RemoteOperations, AnApprovedEchoRunsOnceWithProgressAndARedactedReceipt) {
  save();
  const auto sid = opened();
  const Json listed = call(sid, "remote_connections", Json::object());
  ASSERT_EQ(listed["connections"].size(), 1u);
  EXPECT_EQ(listed["connections"][0]["id"], "echo");
  EXPECT_EQ(listed["connections"][0]["signedIn"], true);
  // Searches the whole serialized answer, so the token would be found under whatever key it
  // appeared.
  EXPECT_EQ(platform::json_text(listed).find(TOKEN), std::string::npos);

  // Sent in upper case to show that the service folds ids to lower case: asks use this spelling,
  // receipts the canonical one, and both reach the same operation.
  const std::string command = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  const std::string canonical = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  const Json arguments = {{"text", "h\u00e9llo"}, {"seconds", 5}};
  const Json asked = ask(sid, command, "echo", arguments, 1);
  ASSERT_EQ(asked["status"], "needs_approval") << asked;
  EXPECT_EQ(asked["commandId"], canonical);
  // Repeating an undecided ask must not raise a second approval, which the row count below
  // confirms.
  const Json again = ask(sid, command, "echo", arguments, 1);
  EXPECT_EQ(again, (Json{{"status", "pending"}, {"commandId", canonical}, {"detail", "No remote operation was sent."}}));
  EXPECT_EQ(column("SELECT COUNT(*) AS value FROM approvals WHERE session_id=?", sid), "1");
  EXPECT_EQ(receipt(sid, canonical)["status"], "pending");

  auto decided = act("approval", {{"sessionId", sid}, {"approvalId", asked["approvalId"]}, {"decision", "approved"}});
  ASSERT_EQ(decided.status, 200) << decided.body;
  // This ask consumes the approval: its row turns to "used" as the operation starts.
  const Json starting = ask(sid, command, "echo", arguments, 1);
  EXPECT_EQ(starting["status"], "starting") << starting;
  EXPECT_EQ(column("SELECT status AS value FROM approvals WHERE id=?", asked["approvalId"]), "used");

  // The echo reports progress 1 and 2 of 2, then works 5 s before it answers.
  ASSERT_TRUE(eventually([&] {
    const Json seen = receipt(sid, canonical);
    return seen["status"] == "running" && seen["progress"] == Json{{"progress", 2}, {"total", 2}};
  }, 60s)) << receipt(sid, canonical);
  EXPECT_EQ(settled(sid, canonical), "completed");
  const Json done = receipt(sid, canonical);
  EXPECT_EQ(done["result"]["untrustedServiceData"], true);
  // The text block is itself a JSON document, so it is parsed a second time. The accented text
  // must come back unchanged while the authorization value is masked.
  const Json echoed = platform::parse_json(done["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(echoed, (Json{{"text", "h\u00e9llo"}, {"authorization", "[redacted]"}}));
  EXPECT_EQ(ask(sid, command, "echo", arguments, 1), done);  // a repeat reads the receipt, never runs again
  EXPECT_EQ(files_holding(service_->data(), TOKEN), "");

  platform::sqlite::Connection vault(project_ / ".quorvel" / "vault" / "vault.sqlite3");
  const auto journal = [&] { return vault.query("SELECT body FROM records WHERE title='Remote tool receipt'"); };
  ASSERT_TRUE(eventually([&] { return !journal().empty(); }, 60s));  // the entry follows the final write
  const auto journaled = journal();
  ASSERT_EQ(journaled.size(), 1u);
  Json body = platform::parse_json(journaled[0].text("body"));
  EXPECT_EQ(body["status"], "completed");
  EXPECT_EQ(body["commandId"], canonical);
  // The journal's hash covers the result without the `untrustedServiceData` marker, in sorted
  // compact form. Leaving the marker in, or using another style, would give a different digest.
  Json result = done["result"];
  result.erase("untrustedServiceData");
  EXPECT_EQ(body["resultHash"], platform::crypto::sha256_hex(platform::json_text(result, platform::Style::sorted_compact())));

  const Json listing = connections({{"action", "operations"}}).json();
  ASSERT_EQ(listing["operations"].size(), 1u);
  EXPECT_EQ(listing["operations"][0], done);
}

TEST_F(RemoteOperations, OwnerCancelSessionCloseConnectionSaveAndRestart) {
  save();
  const auto sid = opened();
  // The owner cancels a slow call: the SDK server never answers it, so 8 s later it is uncertain.
  const auto slow = running_slow(sid);
  const auto cancelled = connections({{"action", "cancel"}, {"sessionId", sid}, {"commandId", slow}});
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(cancelled.json()["status"], "cancel_requested");
  // Taken after the cancel was answered, so part of the 8 s has already passed; the 7 s bound
  // below leaves a second for that. If the answer took 0.3 s, about 7.7 s remain to be measured.
  const auto asked_at = std::chrono::steady_clock::now();
  EXPECT_EQ(settled(sid, slow), "uncertain");
  EXPECT_GE(std::chrono::steady_clock::now() - asked_at, 7s);
  EXPECT_EQ(receipt(sid, slow)["result"],
            (Json{{"detail", "The remote outcome is unconfirmed. Inspect the service before approving new work."},
                  {"untrustedServiceData", true}}));
  EXPECT_EQ(connections({{"action", "cancel"}, {"sessionId", sid}, {"commandId", "other"}}).json()["error"],
            "This operation is unavailable in the selected project.");

  // A connection save cancels what waits and asks what runs to stop.
  const auto waiting = platform::uuid::v4();
  ASSERT_EQ(ask(sid, waiting, "echo", {{"text", "a"}}, 1)["status"], "needs_approval");
  // One operation is left undecided and one is running, so the single save below meets both
  // states.
  const auto running = running_slow(sid);
  save("Renamed");
  EXPECT_EQ(receipt(sid, waiting)["status"], "cancelled");
  // Must be read soon after the save, before the 8 s wait for the server's answer turns it into
  // "uncertain".
  EXPECT_EQ(receipt(sid, running)["status"], "cancel_requested");
  EXPECT_EQ(settled(sid, running), "uncertain");

  // Closing the session cancels its waiting operation.
  const auto second = platform::uuid::v4();
  // Revision 2, because the rename above was the second save.
  ASSERT_EQ(ask(sid, second, "echo", {{"text", "b"}}, 2)["status"], "needs_approval");
  ASSERT_EQ(act("control", {{"sessionId", sid}, {"control", "close"}}).status, 200);
  // Read from the table, since the session that receipt() would ask through is now closed.
  EXPECT_EQ(column("SELECT status AS value FROM remote_operations WHERE command_id=?", second), "cancelled");

  // A service killed while one runs: after the restart it reads uncertain.
  const auto other = opened();
  const auto lost = running_slow(other, 2);
  // Read before the kill so that the restart can take the same port.
  const int port = service_->port();
  // SIGKILL cannot be caught, so no shutdown code runs and the "uncertain" read below has to come
  // from the next start.
  service_->process().signal(SIGKILL);
  service_->wait();
  service_->start({}, port);
  service_->sign_in();
  EXPECT_EQ(column("SELECT status AS value FROM remote_operations WHERE command_id=?", lost), "uncertain");
}

TEST_F(RemoteOperations, AShutdownCancelsARunningCallAndWaitsForItsThread) {
  save();
  const auto slow = running_slow(opened());
  // Unlike SIGKILL, SIGINT can be handled, so the service has the chance to settle the call before
  // it exits.
  service_->process().signal(SIGINT);
  // The limit is shorter than the 90 s call, so the service cannot simply sit the call out.
  service_->wait(60s);
  // The runner settled it itself: the outcome's detail is stored, not left for the next start.
  Connection c(service_->data() / "agent-sessions.sqlite3");
  const auto stored = c.query_one("SELECT status, result FROM remote_operations WHERE command_id=?", {slow});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text("status"), "uncertain");
  EXPECT_NE(stored->text("result").find("The remote outcome is unconfirmed."), std::string::npos);
  EXPECT_EQ(service_->errors().find("did not end in time"), std::string::npos) << service_->errors();
}

}  // namespace
}  // namespace quorvel::testing

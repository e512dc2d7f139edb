// Remote operations through the agent tool gate: the refusals of a request, the
// outcomes of one approved run against our loopback script on the official SDK and a
// loopback endpoint of our own, progress writes under a flood, and what a restart or a
// runner that cannot start leaves.
#include "workers/remote_operations.h"

#include <fstream>
#include <set>
#include <thread>

#include "hub/agent_sessions.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "sessions/tool_fixture.h"
#include "shared/service_secrets.h"
#include "workers/mcp_fixture.h"
#include "workers/remote_connections.h"

namespace quorvel::testing {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

// The same token is given to the script as its argument, sealed into the saved connection and
// searched for in finished receipts, so all three uses have to share this constant.
const std::string TOKEN = "operations-token-71d2";
// Compared for exact equality, so a change to the product's wording has to be repeated here.
const std::string NOT_SENT = "The tool request was not sent. Check connection, sign-in and permissions.";

// Our loopback script on the official SDK, with its tools, protected by TOKEN.
std::unique_ptr<HttpServer> sdk_server() {
  // The caller owns the server through the returned pointer. One test relies on that and resets
  // the pointer to end the server in the middle of a call.
  return std::make_unique<HttpServer>(
      std::vector<std::string>{"node", (MCP_SERVERS / "sdk-http-server.mjs").string(), TOKEN, "--tools"});
}

// A loopback MCP endpoint of our own: /busy answers the call with -32800, /flood sends
// 2,000 progress reports over 2 s before its answer.
class Endpoint {
 public:
  // Port 0 lets the system pick a free port, and url() then asks the server for the number. The
  // handler captures nothing, because answer() is static and keeps its state per response.
  Endpoint() : server_("127.0.0.1", 0, [](http::Request& request) { return answer(request); }) { server_.start(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + path; }

 private:
  static http::Response json(const Json& body) {
    http::Response response;
    response.body = body.dump();
    response.headers.add("Content-Type", "application/json");
    return response;
  }
  // Messages are told apart in order: a notification, the handshake, the /busy path, and then
  // anything else, which gets the flood. The /flood path itself is not tested for, so a misspelt
  // path would also stream progress.
  static http::Response answer(http::Request& request) {
    const Json message = platform::parse_json(request.read_body(1 << 20));
    // A JSON-RPC message without an id is a notification and expects no reply object, so it gets
    // 202 with an empty body.
    if (!message.contains("id")) {
      http::Response accepted;
      accepted.status = 202;
      return accepted;
    }
    const Json id = message["id"];
    // The handshake is answered before the path is looked at. That way /busy fails at the tool
    // call and not already while connecting.
    if (message["method"] == "initialize")
      return json({{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"protocolVersion", "2025-11-25"}}}});
    if (request.path == "/busy") return json({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32800}}}});
    // Read after the other branches have returned, so neither the handshake nor a /busy call needs
    // to carry a progress token.
    const Json token = message["params"]["_meta"]["progressToken"];
    // The step function runs many times, after answer() has returned. Its by-value captures are
    // const inside the lambda, so the counter sits behind a shared pointer, which also lets copies
    // of the lambda count together.
    auto steps = std::make_shared<int>(0);
    http::Response streamed;
    streamed.headers.add("Content-Type", "text/event-stream");
    streamed.step = [steps, token, id] {
      std::string events;
      // Steps 1 to 40 send 50 reports each, 2,000 in all; step 41 sends the result and ends the
      // stream. Progress runs from 1 * 50 + 0 = 50 to 40 * 50 + 49 = 2049, one short of the total
      // of 2050.
      if (++*steps > 40) {
        events = "data: " + Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"content", Json::array()}}}}.dump() + "\n\n";
        return http::Step{events, 0ms, true};
      }
      for (int i = 0; i < 50; ++i)
        events += "data: " +
                  Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"},
                       {"params", {{"progressToken", token}, {"progress", *steps * 50 + i}, {"total", 2050}}}}
                      .dump() +
                  "\n\n";
      // The pause of 50 ms after each of 40 batches spreads the flood over about 2 s, long enough
      // for a limit per second to show.
      return http::Step{events, 50ms, false};
    };
    return streamed;
  }

  http::Server server_;
};

// Fixture for one connection, "srv", and two sessions of the same agent. connect() stores the
// connection, call() builds a request for it, and run() takes that request through approval and
// start until settled() sees a final status.
class RemoteOps : public Tools {
 protected:
  RemoteOps() {
    const fs::path key = keys_.path() / "credential.key";
    // The temporary stream closes at the end of this statement, so the 32 bytes are on disk before
    // the next line takes write permission away.
    std::ofstream(key, std::ios::binary) << platform::crypto::random_bytes(32);
    fs::permissions(key, fs::perms::owner_read);
    ::setenv("QUORVEL_CREDENTIAL_KEY_FILE", key.c_str(), 1);
    // Both sessions belong to the agent that the connection admits. A refusal between them
    // therefore shows a check on the session, not on the agent.
    member("s", ADA);
    member("t", ADA);
  }
  ~RemoteOps() override {
    // Members of this class are destroyed before those of the base, so keys_ would go first.
    // Resetting the stack here ends it while the key file and its variable still exist.
    stack_.reset();
    ::unsetenv("QUORVEL_CREDENTIAL_KEY_FILE");
  }

  // The registry with connection "srv" at `url`, signed in with TOKEN.
  void connect(const std::string& url, int revision = 1, bool enabled = true) {
    Json record = {{"id", "srv"}, {"name", "Server"}, {"url", url}, {"authType", "bearer"},
                   {"agentIds", {ADA}}, {"enabled", enabled}, {"revision", revision}};
    // The credential is sealed under a label that holds the connection id, "mcp:srv". Renaming the
    // connection means changing the label with it.
    record["credential"] = shared::seal(*runner_, project_.string(), "mcp:srv", TOKEN);
    workers::remote_connections::save(*runner_, project_.string(),
                                      {{"version", revision}, {"connections", Json::array({record})}});
  }
  // Builds exactly the five fields a request may have; the refusal cases start from this and alter
  // one thing. The default revision matches that of connect().
  static Json call(const std::string& command, const Json& params, int revision = 1) {
    return {{"commandId", command}, {"connectionId", "srv"}, {"revision", revision}, {"method", "tools/call"},
            {"params", params}};
  }
  // Stands in for the owner's decision by changing the stored approval directly. The row is found
  // by the tool id "remote:" followed by the command id, so the request must have been made once
  // before.
  void approve(const std::string& command) {
    sql("UPDATE approvals SET status='approved' WHERE tool_id=?", {"remote:" + command});
  }
  // Reads through the tool gate instead of the table, so the check that the operation belongs to
  // the session applies here too.
  Json receipt(const std::string& command, const std::string& sid = "s") {
    return use(sid, "remote_operation", {{"commandId", command}});
  }
  // Asks, approves and starts `args`; the receipt once it has settled.
  Json run(const Json& args, const std::string& sid = "s") {
    // The same arguments are sent twice: the first request creates the approval and the second,
    // once approved, starts the run. They must not differ, since an id with other parameters is
    // refused.
    const std::string command = args["commandId"];
    EXPECT_EQ(use(sid, "remote_request", args)["status"], "needs_approval");
    approve(command);
    EXPECT_EQ(use(sid, "remote_request", args)["status"], "starting");
    return settled(command, sid);
  }
  Json settled(const std::string& command, const std::string& sid = "s") {
    // The statuses that still count as open. If a new intermediate status were missing here,
    // settled() would return it as if it were the outcome.
    const std::set<std::string> open = {"pending", "starting", "running", "cancel_requested"};
    Json seen;
    for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms))
      if (!open.contains((seen = receipt(command, sid))["status"].get<std::string>())) break;
    // After 90 s the last receipt is returned even if it is still open, so the caller's status
    // check fails with a readable value and the test does not hang.
    return seen;
  }
  std::string count(const std::string& table) {
    // The table name is joined into the SQL text because a name cannot be a bound parameter. Pass
    // literals, as the callers here do.
    return std::to_string(row("SELECT COUNT(*) AS n FROM " + table)["n"].get<long long>());
  }

  TempFolder keys_;
};

// Two requests are accepted first, one left pending and one approved. Then each bad request must
// give its exact sentence while both tables keep their row counts.
TEST_F(RemoteOps, RefusalsAnswerTheirSentenceAndWriteNothing) {
  connect("http://127.0.0.1:9/mcp");
  const auto id = uuid(1);
  ASSERT_EQ(use("s", "remote_request", call(id, {{"name", "echo"}}))["status"], "needs_approval");
  // Eight operations active elsewhere, and one approved here.
  for (int i = 0; i < 8; ++i)
    sql("INSERT INTO remote_operations VALUES('t', ?, ?, 'srv', '{}', ?, NULL, NULL, 'x')",
        {uuid(100 + i), project_.string(), i % 2 ? "running" : "cancel_requested"});
  // The eight rows above are four running and four asked to cancel, and both kinds count as
  // active. This request is still accepted for approval, so the limit applies at the start and not
  // at the asking.
  const auto capped = uuid(2);
  ASSERT_EQ(use("s", "remote_request", call(capped, {{"name", "echo"}}))["status"], "needs_approval");
  approve(capped);
  Json with_extra = call(uuid(3), {{"name", "echo"}});
  with_extra["extra"] = 1;
  Json decimal = call(uuid(3), {{"name", "echo"}});
  // Equal to revision 1 in value but a floating-point number in JSON, which is not accepted as a
  // revision.
  decimal["revision"] = 1.0;
  Json listing = call(uuid(3), {{"name", "echo"}});
  listing["method"] = "tools/list";
  // The method is a supported one here, so the refusal is about its parameters: a name is not what
  // this method takes.
  Json unread = call(uuid(3), {{"name", "readme"}});
  unread["method"] = "resources/read";
  Json missing = call(uuid(3), {{"name", "echo"}});
  missing.erase("commandId");
  Json gone = call(uuid(3), {{"name", "echo"}});
  gone["connectionId"] = "gone";
  // 1e400 is beyond the largest double, about 1.8e308, so the value cannot be held as a finite
  // number.
  Json infinite = call(uuid(3), {{"name", "echo"}, {"arguments", {{"n", platform::parse_json("1e400")}}}});
  // {"name": "echo", "arguments": {"t": "…"}} of 32,769 bytes.
  const std::size_t over = 32'769 - platform::json_text(Json{{"name", "echo"}, {"arguments", {{"t", ""}}}}).size();
  // Each x adds one byte, so `over` of them make the parameters exactly one byte too long. The id
  // without its first hyphen has the same 32 digits as the pending command and is expected to
  // collide with it, although the name parameter is the same.
  const struct {
    Json args;
    std::string sentence;
  } cases[] = {
      {with_extra, "Use the exact supported remote request fields."},
      {call("not-a-uuid", {{"name", "echo"}}), "Use a valid id: a UUID of 32 hexadecimal digits."},
      {missing, "Use a valid id: a UUID of 32 hexadecimal digits."},
      {decimal, "Choose a supported MCP operation and current connection revision."},
      {listing, "Choose a supported MCP operation and current connection revision."},
      {call(uuid(3), {{"name", "echo"}, {"arguments", {{"t", std::string(over, 'x')}}}}),
       "Use JSON parameters up to 32 KiB."},
      {unread, "Invalid operation parameters."},
      {call(uuid(3), {{"name", 7}}), "Invalid operation parameters."},
      {call(uuid(3), {{"name", "echo"}, {"other", 1}}), "Invalid operation parameters."},
      {infinite, "Use finite numbers in remote request parameters."},
      {call(id, {{"name", "echo"}, {"arguments", {{"t", 1}}}}), "This command ID already has different parameters."},
      {call(uuid(1).substr(0, 8) + uuid(1).substr(9), {{"name", "echo"}}),
       "This command ID already has different parameters."},
      {call(capped, {{"name", "echo"}}), "Eight remote operations are already active. Wait before starting another."},
      {call(uuid(3), {{"name", "echo"}}, 2), "Connection permission or revision changed. Read connections again."},
      {gone, "This project connection is unavailable."},
  };
  // Taken after the accepted requests and before the loop, so that a single row written by a
  // refused request changes a count.
  const std::string approvals = count("approvals"), operations = count("remote_operations");
  for (const auto& test : cases) {
    // The message is cut to 200 characters because one case carries more than 32 KiB.
    EXPECT_EQ(refused("s", "remote_request", test.args), test.sentence) << test.args.dump().substr(0, 200);
    EXPECT_EQ(count("approvals"), approvals);
    EXPECT_EQ(count("remote_operations"), operations);
  }
  // Being refused by the limit uses nothing up: the operation is still pending and its approval
  // still stands for a later try.
  EXPECT_EQ(receipt(capped)["status"], "pending");
  EXPECT_EQ(row("SELECT status FROM approvals WHERE tool_id=?", {"remote:" + capped})["status"], "approved");
  // 32,768 bytes pass; an upper-case id is answered and stored in lower case.
  const auto upper = "ABCDEF00-0000-4000-8000-000000000009";
  EXPECT_EQ(use("s", "remote_request",
                call(upper, {{"name", "echo"}, {"arguments", {{"t", std::string(over - 1, 'x')}}}}))["commandId"],
            "abcdef00-0000-4000-8000-000000000009");
  // The session does own this operation, but under the lower-case id. The receipt lookup takes the
  // id as written, so callers have to use the id from the answer.
  EXPECT_EQ(refused("s", "remote_operation", {{"commandId", upper}}), "This operation does not belong to this session.");
  // Session "t" has the same agent and is refused all the same, so ownership goes by session.
  EXPECT_EQ(refused("t", "remote_operation", {{"commandId", id}}), "This operation does not belong to this session.");
}

// Each case is one approved run with a different ending. The last one, a call of 12 s, shows that
// a slow answer still completes.
TEST_F(RemoteOps, EachOutcomeOfOneRun) {
  auto sdk = sdk_server();
  Endpoint endpoint;
  const struct {
    std::string url;
    Json params;
    std::string status;
    Json detail;  // null: the server's own result
  } cases[] = {
      {sdk->url(), {{"name", "echo"}, {"arguments", {{"text", "hi"}}}}, "completed", nullptr},
      {sdk->url(), {{"name", "fail"}}, "failed", nullptr},
      {"http://127.0.0.1:9/mcp", {{"name", "echo"}}, "not_sent", NOT_SENT},
      {endpoint.url("/busy"), {{"name", "echo"}}, "cancelled", "Server confirmed cancellation."},
      {sdk->url(), {{"name", "slow"}, {"arguments", {{"seconds", 12}}}}, "completed", nullptr},
  };
  // The cases use ids 11 to 15, clear of id 30 further down, because a reused id would answer the
  // earlier operation.
  int n = 10;
  for (const auto& test : cases) {
    connect(test.url);
    const Json done = run(call(uuid(++n), test.params));
    EXPECT_EQ(done["status"], test.status) << test.params;
    // The mark is expected on every outcome, including those whose detail is a sentence of our
    // own.
    EXPECT_EQ(done["result"]["untrustedServiceData"], true);
    if (!test.detail.is_null()) {
      EXPECT_EQ(done["result"]["detail"], test.detail);
    }
    if (test.status == "completed" && test.params["name"] == "echo") {
      // The stored progress is the last report, 2 of 2, and it stays readable after the run has
      // completed.
      EXPECT_EQ(done["progress"], (Json{{"progress", 2}, {"total", 2}}));
      // The tool's text is itself JSON and includes the authorization it received, which must
      // arrive replaced by "[redacted]".
      const Json echoed = platform::parse_json(done["result"]["content"][0]["text"].get<std::string>());
      EXPECT_EQ(echoed, (Json{{"text", "hi"}, {"authorization", "[redacted]"}}));
    }
    // Searches the whole receipt as text, so the token would be found in the result, the progress
    // or a detail alike.
    EXPECT_EQ(done.dump().find(TOKEN), std::string::npos);
  }
  // The journal entry follows the final write.
  const auto journal = [&] { return vault_rows("SELECT body FROM records WHERE title='Remote tool receipt' ORDER BY seq"); };
  // A receipt can turn final before its record exists, so the five records get up to 200 * 50 ms =
  // 10 s to appear.
  for (int i = 0; i < 200 && journal().size() < 5; ++i) std::this_thread::sleep_for(50ms);
  const auto journaled = journal();
  ASSERT_EQ(journaled.size(), 5u);
  // Index 2 is the third case, the port where the connection fails. A request that was not sent is
  // journaled like the others.
  EXPECT_EQ(platform::parse_json(journaled[2]["body"].get<std::string>())["status"], "not_sent");

  // The server killed in the middle of the call: the outcome is unknown.
  connect(sdk->url());
  const auto killed = uuid(30);
  ASSERT_EQ(use("s", "remote_request", call(killed, {{"name", "slow"}, {"arguments", {{"seconds", 60}}}}))["status"],
            "needs_approval");
  approve(killed);
  use("s", "remote_request", call(killed, {{"name", "slow"}, {"arguments", {{"seconds", 60}}}}));
  // Waits up to 30 s for the call to be under way. Ending the server earlier could give "not_sent"
  // instead, which is another outcome than the one tested.
  for (int i = 0; i < 600 && receipt(killed)["status"] != "running"; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(receipt(killed)["status"], "running");
  sdk.reset();
  // The request had gone out and no answer came back, so neither success nor failure can be
  // claimed.
  EXPECT_EQ(settled(killed)["status"], "uncertain");
}

TEST_F(RemoteOps, AProgressFloodIsWrittenAtMostFourTimesASecond) {
  Endpoint endpoint;
  connect(endpoint.url("/flood"));
  // The trigger adds a row for each update that sets the progress column, so the table counts
  // writes, not reports. The value 1 has no meaning.
  script("CREATE TABLE progress_writes(at TEXT); CREATE TRIGGER counted AFTER UPDATE OF progress ON remote_operations "
         "BEGIN INSERT INTO progress_writes VALUES(1); END;");
  // The clock starts before the approval steps, so the measured time is slightly longer than the
  // stream and the limit below slightly looser.
  const auto began = std::chrono::steady_clock::now();
  const Json done = run(call(uuid(40), {{"name", "flood"}}));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(done["status"], "completed");
  // The last report must survive the throttling: 2049 is the final value sent, and a writer that
  // just dropped the reports between two writes could end on an older one.
  EXPECT_EQ(done["progress"], (Json{{"progress", 2049}, {"total", 2050}}));
  const auto writes = std::stoll(count("progress_writes"));
  EXPECT_GE(writes, 2);
  // For a run of 2.3 s the limit is 9 + 2 = 11 writes against 2,000 reports. The 2 leaves room for
  // writes at the two ends of the run.
  EXPECT_LE(writes, static_cast<long long>(seconds * 4) + 2) << seconds;
}

TEST_F(RemoteOps, ARunnerThatCannotStartIsNotSentAndARestartSettlesTheRest) {
  connect("http://127.0.0.1:9/mcp");
  const auto pending = uuid(50), lost = uuid(51), unstarted = uuid(52);
  ASSERT_EQ(use("s", "remote_request", call(pending, {{"name", "echo"}}))["status"], "needs_approval");
  ASSERT_EQ(use("s", "remote_request", call(unstarted, {{"name", "echo"}}))["status"], "needs_approval");
  approve(unstarted);
  // Shutdown has begun: no runner starts any more.
  workers::remote_operations::clients(hub());
  // Must succeed, because the refusal below depends on no runner being accepted after the close.
  ASSERT_TRUE(hub().remote_clients->close(5s));
  EXPECT_EQ(refused("s", "remote_request", call(unstarted, {{"name", "echo"}})),
            "The remote operation could not be started, so it was not sent.");
  // The refused start still settles the row, so it is not left as "starting" with nobody working
  // on it.
  EXPECT_EQ(receipt(unstarted)["status"], "not_sent");
  EXPECT_EQ(receipt(unstarted)["result"]["detail"], NOT_SENT);
  // Asking again answers the stored outcome and does not try a second start, so a new attempt
  // needs a new command id.
  EXPECT_EQ(use("s", "remote_request", call(unstarted, {{"name", "echo"}}))["status"], "not_sent");

  // A running row with no runner behind it is what a stopped service leaves in the table.
  sql("INSERT INTO remote_operations VALUES('s', ?, ?, 'srv', '{}', 'running', NULL, NULL, 'x')", {lost, project_.string()});
  // Starting again over the same data runs the recovery: the running operation becomes
  // "uncertain", as its request may have been sent.
  start();
  EXPECT_EQ(row("SELECT status FROM remote_operations WHERE command_id=?", {lost})["status"], "uncertain");
  const Json session = hub().session("s");
  // The approval was still open at the restart and does not outlive it. The tool is called
  // directly here, with the session read after the restart.
  EXPECT_EQ(workers::remote_operations::tool(hub(), session, "remote_request", call(pending, {{"name", "echo"}})),
            (Json{{"status", "expired"}, {"commandId", pending}, {"detail", "No remote operation was sent."}}));
}


// What a run finds changed since the approval stops it before its tool request.
TEST_F(RemoteOps, AuthorityChangedBeforeDispatchEndsNotSent) {
  auto sdk = sdk_server();
  // `change` holds the session's controls as JSON, or the word "cancel" for a step of the test
  // itself. `status` is the session's; `revision` and `enabled` belong to the connection, while
  // the request keeps asking for revision 1.
  const struct {
    std::string change, status;
    int revision;
    bool enabled;
  } cases[] = {
      {"", "closed", 1, true},
      {"", "interrupted", 1, true},
      {R"({"paused": true})", "idle", 1, true},
      {R"({"halted": true})", "idle", 1, true},
      {R"({"gatedTools": ["mcp__quorvel__remote_request"]})", "idle", 1, true},
      {"", "idle", 2, true},
      {"", "idle", 1, false},
      {"cancel", "idle", 1, true},  // the owner cancelled it while it was starting
  };
  int n = 60;
  for (const auto& test : cases) {
    connect(sdk->url(), test.revision, test.enabled);
    const auto command = uuid(++n);
    const Json args = call(command, {{"name", "echo"}, {"arguments", {{"text", "x"}}}});
    // Written afresh in every round, so the controls of one case do not carry over into the next.
    // "cancel" is not JSON and is stored as empty controls.
    sql("UPDATE sessions SET status=?, controls=? WHERE id='s'",
        {test.status, test.change.empty() || test.change == "cancel" ? "{}" : test.change});
    // The row is put straight into "starting", past the gate and the approval, so that the checks
    // made by the run itself are what stops it.
    sql("INSERT INTO remote_operations VALUES('s', ?, ?, 'srv', '{}', 'starting', NULL, NULL, 'x')",
        {command, project_.string()});
    if (test.change == "cancel")
      EXPECT_EQ(workers::remote_operations::owner_action(
                    hub(), project_.string(), {{"action", "cancel"}, {"sessionId", "s"}, {"commandId", command}})["status"],
                "cancel_requested");
    // The session is read again after the update above. The result is checked directly afterwards,
    // so execute() has to finish the run before it returns.
    workers::remote_operations::execute(hub(), session_row("s"), args);
    const Json done = row("SELECT status, result, progress FROM remote_operations WHERE command_id=?", {command});
    EXPECT_EQ(done["status"], "not_sent") << test.change << test.status;
    EXPECT_EQ(platform::parse_json(done["result"].get<std::string>())["detail"], NOT_SENT);
    // The echo reports progress when it runs, so an empty column is evidence that the tool was not
    // reached.
    EXPECT_TRUE(done["progress"].is_null()) << "the echo ran: " << test.change << test.status;
    // A final status is left as it is.
    EXPECT_EQ(workers::remote_operations::cancel(hub(), {{"session_id", "s"}, {"command_id", command}})["status"],
              "not_sent");
  }
  // Only the owner's cancel passed the first check: it alone opened a session and read the vault.
  EXPECT_EQ(vault_rows("SELECT id FROM reads WHERE operation='remote-mcp:tools/call'").size(), 1u);
}


// A journal that cannot be written still leaves the outcome stored and the server's
// session ended.
TEST_F(RemoteOps, AFailedJournalStillEndsTheServersSession) {
  auto sdk = sdk_server();
  const auto open_sessions = [&] {
    // The script reports how many sessions are open, which shows from the server's side whether
    // the client ended its own. This request needs the token as well.
    http::ClientRequest request{.url = sdk->url("/sessions")};
    request.headers.set("Authorization", "Bearer " + TOKEN);
    return platform::parse_json(http::fetch(request).body)["open"].get<int>();
  };
  connect(sdk->url());
  const auto command = uuid(80);
  // The 3 s keep the call running long enough for the vault to be moved away below.
  const Json args = call(command, {{"name", "echo"}, {"arguments", {{"text", "x"}, {"seconds", 3}}}});
  ASSERT_EQ(use("s", "remote_request", args)["status"], "needs_approval");
  approve(command);
  ASSERT_EQ(use("s", "remote_request", args)["status"], "starting");
  // Reads the table directly, so the polling does not depend on the tool gate while the vault is
  // gone.
  const auto status = [&] { return row("SELECT status FROM remote_operations WHERE command_id=?", {command})["status"]; };
  for (int i = 0; i < 600 && status() != "running"; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(status(), "running");
  // The project's vault goes away while the call runs.
  fs::rename(project_ / ".quorvel", root_ / "moved");
  // A plain file takes the folder's name, so the folder cannot simply be created again and the
  // journal write has to fail.
  std::ofstream(project_ / ".quorvel") << "not a folder\n";
  for (int i = 0; i < 600 && status() == "running"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status(), "completed");
  // The outcome is stored before the session ends, so the closing gets its own wait of up to 10 s.
  for (int i = 0; i < 200 && open_sessions() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(open_sessions(), 0);
  // The file must go first, because a folder cannot be renamed onto a plain file. With the vault
  // back, the next check can read it.
  fs::remove(project_ / ".quorvel");
  fs::rename(root_ / "moved", project_ / ".quorvel");
  EXPECT_TRUE(vault_rows("SELECT id FROM records WHERE title='Remote tool receipt'").empty());
}

// The owner's listing and the cancellations of a session or a connection, over stored rows.
TEST_F(RemoteOps, ListingAndCancellationsTouchOnlyTheirOperations) {
  namespace operations = workers::remote_operations;
  const std::string project = project_.string();
  const auto put = [&](const std::string& sid, int n, const std::string& status, const std::string& connection = "srv",
                       const std::string& in = "") {
    // The time is sortable text and not a real time: 1000 + n keeps four digits, so n = 50 gives
    // 1050 and sorts before 1149 for n = 149.
    sql("INSERT INTO remote_operations VALUES(?, ?, ?, ?, '{}', ?, NULL, NULL, ?)",
        {sid, uuid(n), in.empty() ? project : in, connection, status, "2026-01-01T00:00:" + std::to_string(1000 + n)});
  };
  const auto status = [&](int n) { return row("SELECT status FROM remote_operations WHERE command_id=?", {uuid(n)})["status"]; };
  EXPECT_EQ(operations::owner_action(hub(), project, {{"action", "operations"}}), (Json{{"operations", Json::array()}}));
  for (int n = 0; n < 150; ++n) put(n % 2 ? "s" : "t", n, "completed");
  // This row has the latest time of all but lies in another project. Without the project filter it
  // would come first in the listing.
  put("s", 500, "pending", "srv", "/elsewhere");
  const Json listed = operations::owner_action(hub(), project, {{"action", "operations"}})["operations"];
  // Of the 150 rows, split between both sessions, the newest 100 are listed: 149 down to 50.
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed[0]["commandId"], uuid(149));
  EXPECT_EQ(listed[99]["commandId"], uuid(50));
  EXPECT_FALSE(listed[0].contains("project") || listed[0].contains("body"));
  // Session and command id are right here and the project is not, which is enough to refuse the
  // cancel.
  EXPECT_EQ(refusal([&] {
              operations::owner_action(hub(), project, {{"action", "cancel"}, {"sessionId", "s"}, {"commandId", uuid(500)}});
            }),
            "This operation is unavailable in the selected project.");

  // A connection change: its pending ones are cancelled, its starting and running ones asked to stop.
  put("s", 200, "pending");
  put("s", 201, "starting");
  put("s", 202, "running");
  put("s", 203, "cancel_requested");
  put("s", 204, "pending", "other");
  put("t", 205, "pending", "srv", "/elsewhere");
  // Rows 204 and 205 differ from the others by connection and by project, and both must stay
  // pending. An operation already asked to stop keeps its status.
  operations::invalidate(hub(), project, "srv");
  const std::vector<std::string> after_change = {"cancelled", "cancel_requested", "cancel_requested",
                                                 "cancel_requested", "pending", "pending"};
  for (int n = 200; n <= 205; ++n) EXPECT_EQ(status(n), after_change[n - 200]) << n;

  // A session's cancel: its open operations, not its finished ones nor another session's.
  put("t", 300, "pending");
  put("t", 301, "running");
  put("t", 302, "failed");
  put("s", 303, "pending");
  operations::cancel_session(hub(), "t");
  const std::vector<std::string> after_cancel = {"cancelled", "cancel_requested", "failed", "pending"};
  for (int n = 300; n <= 303; ++n) EXPECT_EQ(status(n), after_cancel[n - 300]) << n;
  // Covers the whole table: the cancellations changed statuses and wrote neither a result nor
  // progress.
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM remote_operations WHERE result IS NOT NULL OR progress IS NOT NULL")["n"], 0);
}

}  // namespace
}  // namespace quorvel::testing

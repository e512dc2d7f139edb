// Structured requests through the service. Their callers (the task pipeline, closing
// time) run inside the service, so the caller here submits and waits in this process on
// the service's own parts: its session manager and threads, and its HTTP listener with
// the gates and routes. The agent is the fake agent tool in a pseudo-terminal of the
// real terminal bridge; its hooks and its MCP tool calls come back through the real
// hook and MCP components of the installed executable. The restart is the real
// executable's.
#include <gmock/gmock.h>
#include <signal.h>

#include <future>

#include "e2e/fake_agent.h"
#include "e2e/in_process_service.h"
#include "e2e/service_fixture.h"
#include "hub/agent_sessions.h"
#include "platform/sqlite.h"
#include "service/runner.h"
#include "service/store.h"
#include "support/scoped_variables.h"
#include "vault/project_vault.h"
#include "work/structured_requests.h"
#include "workers/founder_delivery.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using platform::sqlite::Connection;
using ::testing::StartsWith;

// Each test writes the agent's script, submits a request through the in-process service, and then
// checks the outcome in the service's objects, its two databases and the agent's log.
class StructuredRoad : public ::testing::Test {
 protected:
  StructuredRoad() {
    // The fake agent and an empty script are in place before the service exists, so any agent it
    // starts finds both.
    use_fake_agent(folder_.path() / "bin", script_);
    script({});
    service_ = std::make_unique<InProcessService>(data_, free_port_pair());
    path_ = connect_for_run(*service_, project_, rid_);
  }
  ~StructuredRoad() override {
    // The service goes first, so it can start no further agent while the remaining ones are looked
    // up and killed.
    service_.reset();
    for (const auto& pid : fake_agent_pids(project_)) ::kill(pid, SIGKILL);
  }

  // Replaces the whole script, so the log line has to be written again each time. The stream
  // closes on return, which puts the text on disk before a later submission starts a turn.
  void script(const std::vector<std::string>& lines) {
    std::ofstream out(script_);
    out << "log " << log_.string() << "\n";
    for (const auto& line : lines) out << line << "\n";
  }

  std::vector<Json> log(const std::string& step) { return fake_agent_log(log_, step); }

  // An idle session of `agent` whose queue holds its automatic deliveries.
  std::string held_session(const std::string& agent) {
    // The session must reach idle before the hold is set. EXPECT is used because ASSERT cannot
    // return from a function with a value.
    auto sid = service_->sessions().create(path_, agent)["sessionId"].get<std::string>();
    EXPECT_TRUE(eventually([&] { return status(sid) == "idle"; })) << status(sid);
    service_->sessions().control(sid, "pause-auto-delivery", true);
    return sid;
  }

  std::string status(const std::string& sid) { return field(service_->sessions().session(sid), "status"); }
  std::string field(const Json& row, const std::string& column) { return hub::field(row, column); }

  // Reads through a connection of its own, so it sees what is committed and also works while no
  // in-process service exists. A missing row gives a null Json.
  Json row(const std::string& statement, const std::string& key) {
    Connection c(data_ / "agent-sessions.sqlite3");
    auto found = c.query_one(statement, {key});
    return found ? found->json() : Json();
  }
  std::vector<Json> vault_records(const std::string& title) {
    Connection c(project_ / ".quorvel" / "vault" / "vault.sqlite3");
    std::vector<Json> rows;
    for (const auto& found : c.query("SELECT * FROM records WHERE title=? ORDER BY seq", {title})) rows.push_back(found.json());
    return rows;
  }

  // The result must name "files", but the array may be empty, which lets an agent stage its files
  // first and report none in the final call.
  static Json files_schema() {
    return platform::parse_json(R"({"type":"object","required":["summary","files","reviewSteps"],
      "additionalProperties":false,"properties":{"summary":{"type":"string","minLength":1},
      "reviewSteps":{"type":"array","items":{"type":"string"}},
      "files":{"type":"array","maxItems":24,"items":{"type":"object","required":["path","content"],
      "properties":{"path":{"type":"string"},"content":{"type":"string"}}}}}})");
  }

  TempFolder folder_;
  fs::path script_ = folder_.path() / "agent.script";
  fs::path log_ = folder_.path() / "agent.log";
  fs::path data_ = folder_.path() / "data";
  // The folder is resolved, not the project path, because canonical fails on a path that does not
  // exist yet.
  fs::path project_ = fs::canonical(folder_.path()) / "project";
  std::unique_ptr<InProcessService> service_;
  std::string path_;
  const std::string rid_ = "5d0c4c2e-7a43-4d0a-9f3b-0d6a1c1f2e3d";
};

TEST_F(StructuredRoad, TheAgentReadsStagesAndReportsAndTheCallerReceivesTheMergedResult) {
  const std::string first = "export function greet(name) {\n";
  const std::string second = "  return `Hello, ${name}`;\n}\n";
  // The placeholder stays literal here because the script is written before the request has an id.
  // The offset is where the chunk starts in the staged file: 0, then 30, the length of the first
  // chunk.
  auto stage = [](const std::string& content, std::size_t offset) {
    return "mcp structured_result " +
           platform::json_text(Json{{"requestId", "$REQUEST_ID"},
                                    {"stageFile", {{"path", "src/greet.js"}, {"content", content}, {"offset", offset}}}});
  };
  script({R"(mcp task_context {"requestId":"$REQUEST_ID"})", R"(mcp task_context {"requestId":"$REQUEST_ID","offset":24000})",
          stage(first, 0), stage(second, first.size()), R"(tool Bash {"command":"ls"})",
          R"(mcp structured_result {"requestId":"$REQUEST_ID","includeStaged":true,"result":{"summary":"Adds greet.","files":[],"reviewSteps":["Call greet."]}})",
          "reply Proposal reported."});
  auto sid = held_session("quorvel-coding-ada");
  // 23 characters and 30,000 dots make 30,023; the 8 of "\nCONTEXT" bring the total to 30,031.
  // That is more than one page of 24,000, so the agent needs a second read.
  const std::string prompt = "Add a greeting module.\n" + std::string(30'000, '.');

  auto saved = service_->requests().submit(path_, "quorvel-coding-ada", rid_, prompt, files_schema(), "\nCONTEXT");
  auto id = saved["id"].get<std::string>();
  EXPECT_EQ(saved["status"], "queued");
  EXPECT_EQ(saved["session_id"], sid);
  auto message = row("SELECT * FROM messages WHERE id=?", id);
  // The message shares the request's id, and its source carries that id too. It stays queued
  // because the session holds its deliveries.
  EXPECT_EQ(message["source"], "structured:" + id);
  EXPECT_EQ(message["status"], "queued");
  EXPECT_THAT(message["body"].get<std::string>(), StartsWith("Structured project request " + id + ". "));
  ASSERT_EQ(vault_records("Queued structured project operation").size(), 1u);
  EXPECT_EQ(platform::parse_json(vault_records("Queued structured project operation")[0]["body"].get<std::string>())["requestId"], id);
  // The same submission again finds the saved request.
  EXPECT_EQ(service_->requests().submit(path_, "quorvel-coding-ada", rid_, prompt, files_schema()), saved);
  // The repeat left out the context argument and still added no second vault record.
  EXPECT_EQ(vault_records("Queued structured project operation").size(), 1u);

  // The caller is launched before the hold is lifted. Until then the request cannot be delivered,
  // so the checks on the queued state above race with nothing.
  auto caller = std::async(std::launch::async, [&] { return service_->requests().wait(id, [] {}); });
  service_->sessions().control(sid, "pause-auto-delivery", false);
  ASSERT_EQ(caller.wait_for(60s), std::future_status::ready) << platform::json_text(service_->requests().get(id));
  auto [result, session] = caller.get();
  EXPECT_EQ(session, sid);
  // The final call reported no files; the one expected here is joined from the two staged chunks.
  EXPECT_EQ(work::encode(result),
            work::encode(Json{{"summary", "Adds greet."},
                              {"files", {{{"path", "src/greet.js"}, {"content", first + second}}}},
                              {"reviewSteps", {"Call greet."}}}));
  EXPECT_EQ(service_->requests().get(id)["status"], "completed");

  auto calls = log("mcp");
  // Two context reads, two stages and the final result; the Bash step is a hook matter and not
  // counted here.
  ASSERT_EQ(calls.size(), 5u);
  for (const auto& call : calls) EXPECT_EQ(call["error"], false) << call;
  EXPECT_EQ(calls[0]["answer"]["nextOffset"], 24000);
  EXPECT_EQ(calls[0]["answer"]["totalCharacters"], prompt.size() + 8);
  EXPECT_EQ(calls[1]["answer"]["nextOffset"], nullptr);
  // The second page starts at 24,000 and holds the last 6,031 characters. Skipping 30,023 - 24,000
  // = 6,023 of them leaves exactly the 8 of the context.
  EXPECT_EQ(calls[1]["answer"]["context"].get<std::string>().substr(prompt.size() - 24000), "\nCONTEXT");
  // 30 + 29 = 59, the offset at which a third chunk would have to start.
  EXPECT_EQ(calls[3]["answer"]["nextOffset"], first.size() + second.size());
  EXPECT_EQ(calls[4]["answer"]["accepted"], true);
  EXPECT_EQ(vault_records("Structured proposal reported").size(), 1u);
  EXPECT_EQ(status(sid), "idle");
  // The proposal turn kept to its tools.
  std::vector<Json> shell;
  // Selects the hook call made before Bash ran; its reply shows that the command was denied during
  // a proposal turn.
  for (const auto& hook : log("hook"))
    if (hook["name"] == "PreToolUse" && hook["event"]["tool_name"] == "Bash") shell.push_back(hook);
  ASSERT_EQ(shell.size(), 1u);
  EXPECT_EQ(shell[0]["reply"]["hookSpecificOutput"]["permissionDecision"], "deny") << shell[0];
}

TEST_F(StructuredRoad, ThreeRejectedSubmissionsStopTheRequestForTheOwner) {
  // The agent tool keeps its transcript below a configuration folder of this test.
  const auto config = folder_.path() / "claude";
  fs::create_directories(config);
  // Set before the submission, while no agent has been started yet. The service shares this
  // process's environment, and the old value returns when the test body ends.
  ScopedVariables variables;
  variables.set("CLAUDE_CONFIG_DIR", config.string());
  // The model's three submissions are refused by the tool before any hook runs; the turn then hangs.
  const std::string reject = "reject mcp__quorvel__structured_result";
  // The stall keeps the turn from ending by itself, so the request can stop only because of the
  // three rejections.
  script({"transcript", reject, reject, reject, "stall"});
  auto id = service_->requests().submit(path_, "quorvel-coding-byte", rid_, "Review.", files_schema())["id"].get<std::string>();
  auto caller = std::async(std::launch::async, [&] { return service_->requests().wait(id, [] {}); });
  ASSERT_EQ(caller.wait_for(60s), std::future_status::ready);
  try {
    // The future rethrows what wait threw on the other thread. A normal return is a failure, and
    // another type of exception escapes the handler and fails the test as well.
    caller.get();
    ADD_FAILURE() << "the request completed";
  } catch (const work::RequestStopped& stopped) {
    EXPECT_THAT(stopped.what(), StartsWith("Three proposal submissions were rejected by the provider JSON parser."));
  }
  auto stored = service_->requests().get(id);
  EXPECT_EQ(stored["status"], "needs_attention");
  Connection c(data_ / "agent-sessions.sqlite3");
  auto failures = c.query("SELECT * FROM structured_failures WHERE request_id=? ORDER BY event_id", {id});
  // Each rejected submission leaves a row of its own, keyed by the tool call's id.
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].text("event_id"), "toolu_1_1");
  EXPECT_EQ(failures[0].text("detail"),
            "Claude rejected the proposal before delivery because the tool input was not valid JSON. Saved file chunks "
            "remain available.");
  // The operation's activity record, as the owner's planning screen shows it, counts the three.
  const Json activity =
      workers::operation_activity(service_->runner(), {{"sessionId", stored["session_id"]}, {"requestId", id}});
  EXPECT_EQ(activity["submissionFailures"], 3) << activity;
  EXPECT_THAT(activity["summary"].get<std::string>(),
              StartsWith("Three proposal submissions were rejected by the provider JSON parser."));
  EXPECT_EQ(status(stored["session_id"]), "closed") << "the stalled turn was interrupted and its session closed";
}

TEST_F(StructuredRoad, AfterARestartAPendingRequestWaitsForTheOwner) {
  // The hold keeps the message queued, so the restart meets a request that no agent has begun.
  auto sid = held_session("quorvel-testing-scout");
  auto id = service_->requests().submit(path_, "quorvel-testing-scout", rid_, "Report.", files_schema())["id"].get<std::string>();
  // The in-process service has to let go of the data folder before the executable opens it, and
  // its agents are killed so that none can still report.
  service_.reset();
  for (const auto& pid : fake_agent_pids(project_)) ::kill(pid, SIGKILL);

  ServiceProcess restarted({}, data_);
  // Read straight from the database before signing in: recovery belongs to start-up and needs no
  // owner.
  auto request = row("SELECT status,error FROM structured_requests WHERE id=?", id);
  EXPECT_EQ(request["status"], "needs_attention");
  EXPECT_EQ(request["error"], "Service restarted before the result and provider stop were both confirmed.");
  restarted.sign_in();
  auto view = restarted.get("/api/agent-sessions?sessionId=" + sid).json();
  ASSERT_EQ(view["messages"].size(), 1u) << view;
  EXPECT_EQ(view["messages"][0]["id"], id);
  // An ordinary queued message stays queued over a restart; this one is cancelled with its
  // request, so the agent does not get work whose caller is gone.
  EXPECT_EQ(view["messages"][0]["status"], "cancelled");
  // With the message cancelled no turn is active, so the shutdown is accepted and the process ends
  // with 0.
  EXPECT_EQ(restarted.post("/api/service/shutdown", Json::object()).status, 200);
  EXPECT_EQ(restarted.wait(), 0);
}

}  // namespace
}  // namespace quorvel::testing

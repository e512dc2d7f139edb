// The road of an agent session through the running service, driven only through
// POST and GET /api/agent-sessions: the real terminal bridge starts the fake agent
// tool (found as `claude` on PATH) in a pseudo-terminal, whose hooks post back
// through the real hook component.
#include <gmock/gmock.h>

#include <fstream>
#include <map>
#include <future>
#include <set>
#include <thread>

#include "e2e/agent_fixture.h"

namespace quorvel::testing {
namespace {


// Deliveries to different sessions run side by side: messages sent at once to three
// sessions each reach their own agent, once, and each is acknowledged.
TEST_F(AgentRoad, MessagesSentAtOnceEachReachTheirOwnAgentOnce) {
  std::map<std::string, std::string> texts;  // session id -> its message
  for (const char* agent : {"quorvel-coding-ada", "quorvel-coding-byte", "quorvel-testing-scout"})
    texts[start(agent)] = std::string("Work for ") + agent + ".";
  ASSERT_TRUE(eventually([&] {
    for (const auto& [sid, text] : texts)
      if (status(sid) != "idle") return false;
    return true;
  }));
  std::vector<std::string> ids;
  for (const auto& [sid, text] : texts) ids.push_back(message(sid, text)["id"].get<std::string>());
  ASSERT_TRUE(eventually([&] {
    for (const auto& id : ids)
      if (column("SELECT stage AS value FROM message_submissions WHERE id=?", id) != "acknowledged") return false;
    return true;
  }));
  // The agent logs its hook once the service has answered it.
  std::map<std::string, std::vector<std::string>> prompted;  // working copy -> its prompts
  ASSERT_TRUE(eventually([&] {
    prompted.clear();
    for (const auto& hook : log("hook"))
      if (hook["name"] == "UserPromptSubmit") prompted[hook["event"]["cwd"]].push_back(hook["event"]["prompt"]);
    return prompted.size() == texts.size();
  })) << prompted.size();
  for (const auto& [sid, text] : texts) {
    auto workspace = fs::canonical(project_ / ".quorvel" / "workspaces" / sid).string();
    EXPECT_EQ(prompted[workspace], std::vector<std::string>{text}) << sid;
  }
}

TEST_F(AgentRoad, StartTrustMessageAcknowledgedAndClose) {
  script({"trust exit"});
  auto sid = start();
  auto workspace = project_ / ".quorvel" / "workspaces" / sid;
  std::set<std::string> copied;
  for (const auto& entry : fs::recursive_directory_iterator(workspace))
    if (entry.is_regular_file()) copied.insert(fs::relative(entry.path(), workspace).generic_string());
  EXPECT_EQ(copied, (std::set<std::string>{".quorvel-baseline.json", "README.md", "src/app.js"}));
  auto baseline = platform::parse_json(platform::files::read_file(workspace / ".quorvel-baseline.json"));
  EXPECT_EQ(baseline.size(), 2u);
  EXPECT_EQ(fs::status(workspace / "src" / "app.js").permissions(), fs::status(project_ / "src" / "app.js").permissions());
  auto configs = service_->data() / "agent-configs";
  for (const auto& suffix : {".json", ".settings.json", ".mcp.json", ".system.txt"})
    EXPECT_EQ(fs::status(configs / (sid + suffix)).permissions(), fs::perms::owner_read | fs::perms::owner_write) << suffix;
  EXPECT_EQ(fs::status(configs).permissions(), fs::perms::owner_all);

  // The trust screen had its highlight on the exit option: one Down, one Enter, then ready.
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << status(sid) << service_->errors();
  auto trust = log("trust");
  ASSERT_EQ(trust.size(), 2u);
  EXPECT_EQ(trust[0]["key"], "down");
  EXPECT_EQ(trust[1]["key"], "enter");
  EXPECT_EQ(trust[1]["trusted"], true);
  auto started = log("start");
  ASSERT_EQ(started.size(), 1u);
  auto args = started[0]["args"];
  EXPECT_EQ(args[0], "--setting-sources");
  EXPECT_EQ(args[13], "--session-id");
  EXPECT_NE(args[14], sid);
  EXPECT_EQ(started[0]["settings"]["statusLine"]["refreshInterval"], 30);

  auto queued = message(sid, "Please add a test for app.js.");
  auto id = queued["id"].get<std::string>();
  ASSERT_TRUE(eventually([&] {
    return column("SELECT stage AS value FROM message_submissions WHERE id=?", id) == "acknowledged";
  })) << column("SELECT stage AS value FROM message_submissions WHERE id=?", id);
  auto prompts = log("prompt");
  ASSERT_EQ(prompts.size(), 1u);
  // Only the owner's words are pasted: the delivery status travels as the prompt hook's context.
  EXPECT_EQ(prompts[0]["text"], "Please add a test for app.js.");
  EXPECT_FALSE(column("SELECT submitted_at AS value FROM message_submissions WHERE id=?", id).empty());
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }));
  auto detail = view(sid);
  ASSERT_EQ(detail["replies"].size(), 1u);
  EXPECT_EQ(detail["replies"][0]["body"], "Done.");
  EXPECT_EQ(detail["messages"][0]["status"], "delivered");
  for (const auto& entry : detail["sessions"]) EXPECT_FALSE(entry.contains("token"));

  auto closed = act("control", {{"sessionId", sid}, {"control", "close"}});
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(status(sid), "closed");
  EXPECT_FALSE(fs::exists(configs / (sid + ".json")));
  EXPECT_FALSE(fs::exists(configs / (sid + ".mcp.json")));
  EXPECT_TRUE(eventually([&] { return agent_pids().empty(); }, 5s)) << ::testing::PrintToString(agent_pids());
}

// The service's virtual size in kibibytes.
long virtual_size(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  return -1;
}

// Each opening answers its trust screen on a thread of its own; finished ones are
// joined as the next begins, so their stacks do not pile up while the bridge runs.
TEST_F(AgentRoad, OpeningsLeaveNoThreadStacksBehind) {
  const int pid = service_->process().pid();
  long settled = 0;
  for (int i = 0; i < 10; ++i) {
    auto sid = start();
    ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << status(sid) << service_->errors();
    ASSERT_EQ(act("control", {{"sessionId", sid}, {"control", "close"}}).status, 200);
    ASSERT_TRUE(eventually([&] { return agent_pids().empty(); }, 5s));
    if (i == 1) settled = virtual_size(pid);
  }
  // Eight stacks left behind would add 64 MiB.
  EXPECT_LT(virtual_size(pid) - settled, 32 * 1024) << settled;
}

TEST_F(AgentRoad, PasteEndInsideBodyReachesTheAgentAsText) {
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }));
  message(sid, "before \x1b[201~ after \x1b[200~ end");
  ASSERT_TRUE(eventually([&] { return log("prompt").size() == 1; }));
  auto pasted = log("paste");
  ASSERT_EQ(pasted.size(), 1u);
  EXPECT_EQ(pasted[0]["text"], "before  after  end");
  EXPECT_EQ(log("prompt")[0]["text"], pasted[0]["text"]);
}

// A tool animating its screen prints many terminal rows between the paste and its echo;
// the echo is still found and the prompt submitted once.
TEST_F(AgentRoad, AnEchoAfterManyRedrawsIsStillConfirmed) {
  script({"redraw 800"});
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }));
  message(sid, "Seen after the spinner.");
  ASSERT_TRUE(eventually([&] { return log("prompt").size() == 1; }, 30s));
  EXPECT_EQ(log("prompt")[0]["text"], "Seen after the spinner.");
}

TEST_F(AgentRoad, AnAgentThatNeverEchoesLeavesTheMessageUncertain) {
  script({"echo off"});
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }));
  auto id = message(sid, "Nobody will see this on screen.")["id"].get<std::string>();
  ASSERT_TRUE(eventually([&] { return column("SELECT status AS value FROM messages WHERE id=?", id) == "uncertain"; }));
  EXPECT_EQ(column("SELECT stage AS value FROM message_submissions WHERE id=?", id), "preparing");
  EXPECT_TRUE(log("prompt").empty());  // no Enter was sent
}

TEST_F(AgentRoad, AnAgentThatNeverAcknowledgesIsClosedAfterTheLimit) {
  script({"submit ignore", "stall"});
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }));
  auto id = message(sid, "This prompt is never reported.")["id"].get<std::string>();
  ASSERT_TRUE(eventually([&] {
    return column("SELECT stage AS value FROM message_submissions WHERE id=?", id) == "submitted";
  }));
  EXPECT_EQ(status(sid), "working");
  // The receipt ages past the 60 s limit at once instead of after a minute.
  {
    Connection c(service_->data() / "agent-sessions.sqlite3");
    c.run("UPDATE message_submissions SET prepared_at=prepared_at-61 WHERE id=?", {id});
  }
  ASSERT_TRUE(eventually([&] { return status(sid) == "closed"; }, 10s));
  EXPECT_EQ(column("SELECT stage AS value FROM message_submissions WHERE id=?", id), "needs_attention");
  EXPECT_EQ(column("SELECT status AS value FROM messages WHERE id=?", id), "uncertain");
  auto timeouts = [&] {
    return column("SELECT COUNT(*) AS value FROM events WHERE session_id=? AND kind='submission-timeout'", sid);
  };
  EXPECT_TRUE(eventually([&] { return timeouts() == "1"; }, 5s));
  std::this_thread::sleep_for(1500ms);  // the next passes of the check find nothing more
  EXPECT_EQ(timeouts(), "1");
}

// The process id of the service's terminal bridge; 0 when none runs.
int bridge_pid(ServiceProcess& service) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string text(std::istreambuf_iterator<char>(cmdline), {});
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state;
    int parent = 0;
    stat >> pid >> name >> state >> parent;
    if (text.find("agent-process-bridge") != std::string::npos && parent == service.process().pid())
      return std::stoi(entry.path().filename());
  }
  return 0;
}

TEST_F(AgentRoad, KillingTheBridgeInterruptsEveryOpenSessionAndEndsItsAgents) {
  script({"ignore-hangup"});
  auto first = start("quorvel-coding-ada");
  auto second = start("quorvel-coding-byte");
  ASSERT_TRUE(eventually([&] { return status(first) == "idle" && status(second) == "idle"; }));
  ASSERT_EQ(agent_pids().size(), 2u);
  int bridge = bridge_pid(*service_);
  ASSERT_GT(bridge, 0);
  ::kill(bridge, SIGKILL);
  EXPECT_TRUE(eventually([&] { return status(first) == "interrupted" && status(second) == "interrupted"; }));
  EXPECT_TRUE(eventually([&] { return agent_pids().empty(); }, 10s));
}

TEST_F(AgentRoad, AHookWaitingOnTheBridgeWhenItDiesIsAnsweredAtOnce) {
  script({"ignore-hangup"});
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }));
  auto token = column("SELECT token AS value FROM sessions WHERE id=?", sid);
  auto provider = column("SELECT provider_id AS value FROM sessions WHERE id=?", sid);
  int bridge = bridge_pid(*service_);
  ASSERT_GT(bridge, 0);
  // A stopped bridge reads the hook's request but never answers it.
  ::kill(bridge, SIGSTOP);
  auto answered = std::async(std::launch::async, [&] {
    Json event = {{"hook_event_name", "PostToolUse"}, {"tool_name", "Read"}, {"session_id", provider}};
    return service_->request("POST", "/api/agent-hook", platform::json_text(Json{{"sessionId", sid}, {"event", event}}),
                             {{"Authorization", "Bearer " + token}});
  });
  EXPECT_EQ(answered.wait_for(1s), std::future_status::timeout);
  ::kill(bridge, SIGKILL);
  // The client gives up after 10 s without an answer: well within the bound that an
  // answer of a live bridge gets (25 s) and the hook component's own deadline (20 s).
  HttpAnswer answer;
  ASSERT_NO_THROW(answer = answered.get()) << "the hook waited for a bridge that had ended";
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.json()["error"],
            "The agent process did not acknowledge the action. Delivery is uncertain; inspect its history before "
            "retrying.");
  EXPECT_TRUE(eventually([&] { return status(sid) == "interrupted"; }));
}

// The shutdown ends every agent but changes no session: agents that end at once and
// agents that only SIGKILL ends leave them as they were, for the next start to interrupt.
TEST_F(AgentRoad, ShutdownEndsEveryAgentAndTheNextStartInterruptsTheirSessions) {
  struct Case {
    std::vector<std::string> script;
    bool ctrl_c;
  };
  for (const auto& [directives, ctrl_c] : {Case{{"ignore-hangup"}, true}, Case{{}, true}, Case{{}, false}}) {
    SCOPED_TRACE(std::string(ctrl_c ? "Ctrl-C" : "shutdown route") + (directives.empty() ? "" : ", " + directives[0]));
    script(directives);
    std::vector<std::string> sessions;
    for (const char* agent : {"quorvel-coding-ada", "quorvel-coding-byte", "quorvel-testing-scout"})
      sessions.push_back(start(agent));
    ASSERT_TRUE(eventually([&] {
      for (const auto& sid : sessions)
        if (status(sid) != "idle") return false;
      return true;
    }));
    ASSERT_EQ(agent_pids().size(), 3u);
    auto begun = std::chrono::steady_clock::now();
    if (ctrl_c) service_->process().signal(SIGINT);
    else ASSERT_EQ(service_->post("/api/service/shutdown", Json::object()).status, 200);
    EXPECT_EQ(service_->wait(), ctrl_c ? 1 : 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 15s);
    EXPECT_TRUE(agent_pids().empty());
    for (const auto& sid : sessions) EXPECT_EQ(column("SELECT status AS value FROM sessions WHERE id=?", sid), "idle");
    service_->start();
    service_->sign_in();
    for (const auto& sid : sessions) EXPECT_EQ(status(sid), "interrupted");
  }
}

TEST_F(AgentRoad, AKilledServiceLeavesNoSessionCredentialsAfterTheNextStart) {
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << status(sid);
  auto configs = service_->data() / "agent-configs";
  ASSERT_TRUE(fs::exists(configs / (sid + ".json")));
  service_->process().signal(SIGKILL);
  service_->wait();
  ASSERT_TRUE(fs::exists(configs / (sid + ".mcp.json"))) << "nothing ran to remove it";
  service_->start();
  service_->sign_in();
  EXPECT_EQ(status(sid), "interrupted");
  EXPECT_FALSE(fs::exists(configs / (sid + ".json")));
  EXPECT_FALSE(fs::exists(configs / (sid + ".mcp.json")));
  EXPECT_TRUE(fs::exists(configs / (sid + ".settings.json"))) << "only the files that hold credentials go";
}

TEST_F(AgentRoad, AResumeRightAfterACloseKeepsTheNewAgentsSession) {
  script({"ignore-hangup"});
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << status(sid);
  ASSERT_EQ(act("control", {{"sessionId", sid}, {"control", "close"}}).status, 200);
  // The closed agent takes its bound to end; the owner keeps resuming meanwhile.
  HttpAnswer resumed;
  ASSERT_TRUE(eventually([&] {
    resumed = act("start", {{"agentId", "quorvel-coding-ada"}, {"resumeSessionId", sid}});
    return resumed.status == 200;
  })) << resumed.body;
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << status(sid);
  auto configs = service_->data() / "agent-configs";
  EXPECT_TRUE(fs::exists(configs / (sid + ".json"))) << "the new agent's credentials stay";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(status(sid), "idle") << "the old agent's exit closed the new agent's session";
  EXPECT_EQ(agent_pids().size(), 1u);
}

// Naming a running session to resume is answered by admission at once, as the same
// opening without a resume would be: no wait for an agent that is not stopping.
TEST_F(AgentRoad, AResumeOfARunningSessionIsAnsweredByAdmissionAtOnce) {
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << status(sid);
  struct Case {
    std::string agent;
    int status;
    Json answer;
  };
  for (const auto& [agent, code, answer] :
       {Case{"quorvel-coding-ada", 200, Json{{"sessionId", sid}, {"duplicate", true}}},
        Case{"nobody", 409, Json{{"error", "Choose an existing active agent."}}}}) {
    SCOPED_TRACE(agent);
    auto resumed = act("start", {{"agentId", agent}, {"resumeSessionId", sid}});
    EXPECT_EQ(resumed.status, code);
    EXPECT_EQ(resumed.json(), answer);
  }
  EXPECT_EQ(status(sid), "idle");
  EXPECT_EQ(agent_pids().size(), 1u);
}

TEST_F(AgentRoad, ALinkedTerminalArchiveIsRecordedAndTheSessionStillStarts) {
  auto elsewhere = folder_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, project_ / ".quorvel" / "vault" / "sessions");
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << status(sid);
  EXPECT_NE(column("SELECT COUNT(*) AS value FROM events WHERE session_id=? AND kind='bridge-error'", sid), "0");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // The reader goes on: a message still reaches the agent.
  auto id = message(sid, "Still listening?")["id"].get<std::string>();
  EXPECT_TRUE(eventually([&] {
    return column("SELECT stage AS value FROM message_submissions WHERE id=?", id) == "acknowledged";
  }));
}

TEST_F(AgentRoad, OwnerRefusalsAndUnbuiltActions) {
  auto refused = act("start", {{"agentId", "nobody"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "Choose an existing active agent.");
  auto sid = start();
  auto again = act("start", {{"agentId", "quorvel-coding-ada"}});
  EXPECT_EQ(again.json(), (Json{{"sessionId", sid}, {"duplicate", true}}));
  EXPECT_EQ(act("answer-question", {{"questionId", platform::uuid::v4()}}).json()["error"], "This question is unavailable.");
  EXPECT_EQ(act("open-editor", {{"sessionId", sid}}).json()["error"],
            "Visual Studio Code is unavailable for a local launch. Use the built-in file workspace or your remote "
            "editor connection.");
  EXPECT_EQ(act("message", {{"sessionId", "nope"}}).json()["error"],
            "This agent session belongs to a different project or is unavailable.");
  auto other = service_->post("/api/agent-sessions", Json{{"projectPath", "/elsewhere"}, {"action", "start"}});
  EXPECT_EQ(other.json()["error"], "The selected project changed.");
  EXPECT_EQ(act("budgets", {{"sessionId", sid}, {"maxTools", 501}, {"maxSeconds", 60}}).json()["error"],
            "Choose 1\u2013500 tools and 30\u20137200 seconds per turn.");
  EXPECT_EQ(act("budgets", {{"sessionId", sid}, {"maxTools", "12"}, {"maxSeconds", 30.9}}).json(), (Json{{"saved", true}}));
  auto bad_hook = service_->post("/api/agent-hook", Json{{"sessionId", sid}, {"event", {{"hook_event_name", "Stop"}}}});
  EXPECT_EQ(bad_hook.status, 409);
  EXPECT_EQ(bad_hook.json()["error"], "Invalid agent hook identity.");
  EXPECT_EQ(service_->get("/api/agent-sessions?after=x").status, 409);
  // The refused value is quoted whole, a NUL byte included.
  EXPECT_EQ(service_->get("/api/agent-sessions?after=1%00x").json()["error"],
            std::string("Expected a whole number instead of \"1\0x\".", 41));
}

}  // namespace
}  // namespace quorvel::testing

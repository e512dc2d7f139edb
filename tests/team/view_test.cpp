// The owner's team view: the saved team merged with runs and agent sessions.
#include <gtest/gtest.h>

#include "hub/agent_sessions.h"
#include "sessions/owner_views.h"
#include "team_fixture.h"

namespace quorvel::testing {
namespace {

using View = TeamTest;

TEST_F(View, WithoutAProject) {
  // A queued run makes the worker busy even when no project is chosen.
  add_run("busy", "check", "queued");
  auto view = team::state(*runner, std::nullopt);
  EXPECT_EQ(view["project"], nullptr);
  EXPECT_EQ(view["version"], 0);
  EXPECT_EQ(view["workerBusy"], true);
  EXPECT_EQ(view["departments"], team::DEPARTMENTS());
  EXPECT_FALSE(view.contains("retiredAgents"));
  EXPECT_EQ(view["teamManagement"]["vehicleTypes"].size(), 22u);
  EXPECT_EQ(view["teamManagement"]["workerDepartments"][0], "academy");
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  // A vector is compared, so the order of the keys is checked as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "project", "version", "executionMode", "delegationMode",
                                            "workerBusy", "departments", "agents", "assignment", "assignments",
                                            "teamManagement"}));
}

// Run b names a as its parent, so a is superseded. Run c names b in turn, but belongs to another
// path, so b stays current and ada, the author in c, stays idle.
TEST_F(View, RunsMarkWorkingAgentsAndSupersededTasks) {
  const std::string a = "0a000000-0000-4000-8000-00000000000a", b = "0b000000-0000-4000-8000-00000000000b", c = "0c000000-0000-4000-8000-00000000000c", d = "0d000000-0000-4000-8000-00000000000d";
  auto value = team::registry(*runner, config, true);
  value["agents"][6]["retired"] = true;  // Vera
  write_document(value);
  Json meta = {{"path", project.string()}, {"authorAgentId", "quorvel-coding-byte"},
               {"reviewerAgentId", "quorvel-testing-scout"}};
  add_run(a, "project", "awaiting_review", "2026-01-01T00:00:01+00:00");
  write_run_file(a, "project.json", meta);
  meta["parentId"] = a;
  add_run(b, "project", "testing", "2026-01-01T00:00:02+00:00");
  write_run_file(b, "project.json", meta);
  add_run(c, "project", "queued", "2026-01-01T00:00:03+00:00");
  write_run_file(c, "project.json", Json{{"path", "/elsewhere"}, {"parentId", b}, {"authorAgentId", "quorvel-coding-ada"}});
  add_run(d, "planning", "preparing", "2026-01-01T00:00:04+00:00");
  // A planning run keeps its project path deeper, under conversation.project, and in a file of its
  // own.
  write_run_file(d, "planning-input.json", Json{{"conversation", {{"project", {{"path", project.string()}}}}}});

  auto view = team::state(*runner, config);
  EXPECT_EQ(view["project"]["path"], project.string());
  EXPECT_EQ(view["project"]["name"], "Demo");
  // Four runs exist, but only a and b are project runs at this path. The newer b comes first.
  ASSERT_EQ(view["assignments"].size(), 2u);
  EXPECT_EQ(view["assignments"][0]["runId"], b);
  EXPECT_EQ(view["assignments"][0]["superseded"], false);
  EXPECT_EQ(view["assignments"][1]["superseded"], true);
  // The run file names an author but no department, and the view reports null.
  EXPECT_EQ(view["assignments"][1]["authorDepartmentId"], nullptr);
  std::map<std::string, Json> agents;
  for (const auto& agent : view["agents"]) agents[agent["id"]] = agent;
  // The retired agent is left out of this list and shown in retiredAgents instead.
  EXPECT_EQ(agents.size(), 6u);
  EXPECT_EQ(agents["quorvel-testing-scout"]["status"], "working");
  // Both a and b name scout as reviewer; the active run is b, the one in testing.
  EXPECT_EQ(agents["quorvel-testing-scout"]["activeRunId"], b);
  EXPECT_EQ(agents["quorvel-god"]["status"], "working");
  EXPECT_EQ(agents["quorvel-coding-ada"]["status"], "idle");
  EXPECT_FALSE(agents["quorvel-coding-ada"]["chat"].contains("commands"));
  ASSERT_EQ(view["retiredAgents"].size(), 1u);
  EXPECT_EQ(view["retiredAgents"][0]["status"], "retired");
  EXPECT_EQ(view["departments"][2]["agentIds"], (Json{"quorvel-testing-head", "quorvel-testing-scout"}));
  EXPECT_EQ(view["departments"][2]["description"], "");
  EXPECT_EQ(document(), value);  // the view writes nothing
}

TEST_F(View, LiveSessionsShowTheirStatusAndHistory) {
  auto value = team::registry(*runner, config, true);
  // Thirty saved messages and the twenty live ones below make fifty, more than the view returns.
  for (int i = 0; i < 30; ++i) {
    value["chats"]["quorvel-coding-ada"]["messages"].push_back(
        {{"role", "user"}, {"content", "saved " + std::to_string(i)}, {"time", "2025"}});
  }
  write_document(value);
  hub::AgentSessions manager(*runner, 0);
  manager.db([&](platform::sqlite::Connection& c) {
    // IF NOT EXISTS leaves a table that is already there as it is, and the inserts name their
    // columns, so they do not depend on column order.
    c.script(
        "CREATE TABLE IF NOT EXISTS sessions(id TEXT, project TEXT, agent TEXT, status TEXT, created TEXT);"
        "CREATE TABLE IF NOT EXISTS messages(session_id TEXT, body TEXT, source TEXT, status TEXT, created TEXT);"
        "CREATE TABLE IF NOT EXISTS events(session_id TEXT, kind TEXT, body TEXT, time TEXT);");
    const std::string path = project.string();
    const char* session = "INSERT INTO sessions(id,project,agent,status,created) VALUES(?,?,?,?,?)";
    // This session is newer than s-ada but belongs to another project, so ada must still be shown
    // with s-ada.
    c.run(session, {"s-other", "/elsewhere", "quorvel-coding-ada", "idle", "2026-01-03"});
    c.run(session, {"s-ada", path, "quorvel-coding-ada", "starting", "2026-01-02"});
    c.run(session, {"s-byte", path, "quorvel-coding-byte", "closed", "2026-01-02"});
    for (int i = 0; i < 20; ++i) {
      // Days are padded to two digits so that the times sort correctly as text: i = 8 gives
      // 2026-02-09 and i = 9 gives 2026-02-10.
      auto time = "2026-02-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1);
      c.run("INSERT INTO messages(session_id,body,source,status,created) VALUES(?,?,?,?,?)", {"s-ada", "hi " + std::to_string(i), i == 0 ? "quorvel-god" : "user", "delivered", time});
    }
    c.run("INSERT INTO events(session_id,kind,body,time) VALUES(?,?,?,?)", {"s-byte", "hook", R"({"last_assistant_message": "Done."})", "2026-03-01"});
    // An empty last message must add nothing to the chat, so byte ends up with the one reply
    // "Done."
    c.run("INSERT INTO events(session_id,kind,body,time) VALUES(?,?,?,?)", {"s-byte", "hook", R"({"last_assistant_message": ""})", "2026-03-02"});
  });
  runner->agent_sessions = &manager;
  auto view = sessions::owner_views::team_state(*runner, config);
  // The manager is a local that is gone before TearDown resets the runner, so the runner must not
  // keep its address.
  runner->agent_sessions = nullptr;
  EXPECT_EQ(view["executionMode"], "individual-sessions-with-reviewed-proposals");
  const auto& ada = view["agents"][3];
  EXPECT_EQ(ada["status"], "starting");
  EXPECT_EQ(ada["sessionId"], "s-ada");
  // The agent shows the session's own status, while its chat turns "starting" into "thinking".
  EXPECT_EQ(ada["chat"]["status"], "thinking");
  EXPECT_EQ(ada["chat"]["runId"], "s-ada");
  const auto& messages = ada["chat"]["messages"];
  // Forty of the fifty remain: saved 10 to 29 at indexes 0 to 19, then hi 0 to hi 19 from index
  // 20.
  ASSERT_EQ(messages.size(), 40u);
  EXPECT_EQ(messages[0]["content"], "saved 10");
  // A sender other than the user is named before the text, and the delivery status follows on a
  // line of its own.
  EXPECT_EQ(messages[20]["content"], "quorvel-god: hi 0\n[delivered]");
  EXPECT_EQ(messages[21]["content"], "hi 1\n[delivered]");
  const auto& byte = view["agents"][4];
  // A closed session leaves the agent idle and without a session id, yet its history is still
  // shown.
  EXPECT_EQ(byte["status"], "idle");
  EXPECT_FALSE(byte.contains("sessionId"));
  EXPECT_EQ(byte["chat"]["status"], "idle");
  EXPECT_EQ(byte["chat"]["messages"], (Json::array({{{"role", "assistant"}, {"time", "2026-03-01"}, {"content", "Done."}}})));
  // An agent with no session at all has a null run id.
  EXPECT_EQ(view["agents"][5]["chat"]["runId"], nullptr);
}

}  // namespace
}  // namespace quorvel::testing

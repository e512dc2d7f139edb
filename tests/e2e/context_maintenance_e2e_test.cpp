// Context maintenance through the running service, with the fake agent tool in its
// terminal: the owner's compact and clear, the tool's own hooks completing them, the
// new conversation bound, and a clear the owner did not ask for refused.
#include "e2e/agent_fixture.h"

namespace quorvel::testing {
namespace {

class ContextMaintenanceRoad : public AgentRoad {
 protected:
  HttpAnswer automations(Json body) {
    body["projectPath"] = path_;
    return service_->post("/api/automations", body);
  }
  Json context_view() {
    auto answer = service_->get("/api/automations?projectPath=" + path_);
    if (answer.status != 200) throw std::runtime_error(answer.body);
    return answer.json()["context"];
  }
  Json operation(const std::string& id) {
    const auto view = context_view();
    for (const auto& entry : view["history"])
      if (entry["id"] == id) return entry;
    return Json();
  }
  std::string provider_id(const std::string& sid) { return column("SELECT provider_id AS value FROM sessions WHERE id=?", sid); }
  std::size_t replies(const std::string& sid) { return view(sid)["replies"].size(); }
  std::size_t vault_titles(const std::string& title) {
    Connection c(project_ / ".quorvel" / "vault" / "vault.sqlite3");
    return c.query("SELECT 1 FROM records WHERE title=?", {title}).size();
  }
  // Runs maintenance of `kind` now and waits for the tool's hooks to complete it.
  Json completed(const std::string& sid, const std::string& kind, const std::string& message = "") {
    auto run = automations({{"action", "run-context"},
                            {"sessionId", sid},
                            {"kind", kind},
                            {"commandId", platform::uuid::v4()},
                            {"message", message}});
    if (run.status != 200) throw std::runtime_error(run.body + " " + service_->errors());
    EXPECT_EQ(run.json()["status"], "submitted");
    EXPECT_EQ(run.json()["duplicate"], false);
    std::string id = run.json()["id"];
    EXPECT_TRUE(eventually([&] { return operation(id)["status"] == "completed"; }, 60s)) << operation(id);
    EXPECT_TRUE(eventually([&] { return status(sid) == "idle"; }, 30s));
    return operation(id);
  }
};

TEST_F(ContextMaintenanceRoad, TheOwnersCompactAndClearRunInTheToolsOwnTerminalAndBindItsNewConversation) {
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }, 60s)) << service_->errors();
  message(sid, "First task.");
  ASSERT_TRUE(eventually([&] { return replies(sid) == 1 && status(sid) == "idle"; }, 60s));
  const auto first = provider_id(sid);

  // A compact keeps the tool's conversation id; the session is ready for the next message.
  auto compact = completed(sid, "compact", "Keep the plan\nand the evidence.");
  EXPECT_EQ(compact["provider_before"], first);
  EXPECT_EQ(compact["provider_after"], first);
  EXPECT_EQ(compact["source"], "user");
  EXPECT_EQ(vault_titles("Context compact completed"), 1u);
  ASSERT_EQ(log("command").size(), 1u);
  EXPECT_EQ(log("command")[0]["text"], "/compact Keep the plan and the evidence.");
  message(sid, "Second task.");
  ASSERT_TRUE(eventually([&] { return replies(sid) == 2 && status(sid) == "idle"; }, 60s));

  // A clear gives a new conversation, kept in the lineage; later hooks carry it and pass.
  auto clear = completed(sid, "clear");
  const auto second = provider_id(sid);
  EXPECT_NE(second, first);
  EXPECT_EQ(clear["provider_after"], second);
  EXPECT_EQ(column("SELECT reason || ':' || previous_id AS value FROM provider_lineage WHERE provider_id=?", second),
            "clear:" + first);
  message(sid, "Third task.");
  ASSERT_TRUE(eventually([&] { return replies(sid) == 3 && status(sid) == "idle"; }, 60s));

  // A resume after close continues the new conversation.
  ASSERT_EQ(act("control", {{"sessionId", sid}, {"control", "close"}}).status, 200);
  ASSERT_TRUE(eventually([&] { return status(sid) == "closed"; }, 30s));
  auto resumed = act("start", {{"agentId", "quorvel-coding-ada"}, {"resumeSessionId", sid}});
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  ASSERT_TRUE(eventually([&] { return log("start").size() == 2; }, 30s));
  auto args = log("start")[1]["args"];
  EXPECT_NE(std::find(args.begin(), args.end(), Json(second)), args.end()) << args;
}

// The tool folds a paste of 800 characters or more into its placeholder, and on Enter
// hands it to the model as pasted content: a compact command that long, typed by the
// owner, is a prompt like any other and compacts nothing.
TEST_F(ContextMaintenanceRoad, ACompactCommandPastedAt813CharactersIsAPromptAndCompactsNothing) {
  script({"placeholder 800"});
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }, 60s)) << service_->errors();
  const auto first = provider_id(sid);
  std::string command = "/compact";
  while (command.size() < 813) command += " Keep the plan and the evidence.";
  command.resize(813);
  message(sid, command);
  ASSERT_TRUE(eventually([&] { return replies(sid) == 1 && status(sid) == "idle"; }, 60s)) << service_->errors();
  ASSERT_EQ(log("paste").size(), 1u);
  EXPECT_EQ(log("paste")[0]["text"], command);
  ASSERT_EQ(log("prompt").size(), 1u);
  EXPECT_EQ(log("prompt")[0]["text"], "<pasted_content>\n" + command + "\n</pasted_content>");
  EXPECT_TRUE(log("command").empty());
  EXPECT_EQ(provider_id(sid), first);
  EXPECT_TRUE(context_view()["history"].empty());
}

TEST_F(ContextMaintenanceRoad, AClearTheServiceDidNotAskForIsRefusedAndTheToolStops) {
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }, 60s)) << service_->errors();
  const auto first = provider_id(sid);
  message(sid, "/clear");
  ASSERT_TRUE(eventually([&] { return log("command").size() == 1; }, 60s));
  std::vector<Json> starts;
  ASSERT_TRUE(eventually([&] {
    starts.clear();
    for (const auto& entry : log("hook"))
      if (entry["name"] == "SessionStart" && entry["event"]["source"] == "clear") starts.push_back(entry);
    return !starts.empty();
  }, 30s));
  EXPECT_EQ(starts[0]["reply"]["continue"], false) << starts[0];
  EXPECT_EQ(provider_id(sid), first);
  EXPECT_EQ(column("SELECT COUNT(*) AS value FROM provider_lineage WHERE session_id=?", sid), "0");
}

}  // namespace
}  // namespace quorvel::testing

// The agent runtime extensions through the running service: per-agent provider
// overrides saved through their routes and used by the agent's next launch, empty
// edits and patches refused without an approval, the one local test run that goes
// unasked, and with the opt-in flag the leaner hook context and paged file reads.
#include <stdlib.h>

#include "e2e/agent_fixture.h"

namespace quorvel::testing {
namespace {

// The fixture's start() opens this same agent when no id is given, so start() and start(ADA) lead
// to the same agent.
const std::string ADA = "quorvel-coding-ada";
// Compared whole with the reason in the hook reply, so a change of one character in the service's
// sentence fails the test.
const std::string EDIT_TEXT =
    "This edit makes no changes. Inspect the existing file and continue without asking the owner to approve it.";
const std::string PATCH_TEXT =
    "This patch replaces text with identical text. No owner approval is needed; read the saved files and continue "
    "with the next real change or check.";
// Searched for as a substring of additionalContext; whatever follows the prefix in the real text
// does not matter to the tests.
const std::string RECEIPT = "Project vault read receipt ";

// Adds a second fake tool to the running service of AgentRoad, and readers for what the two sides
// leave behind: the hook log written by the fake agent and the approvals and events tables written
// by the service.
class AgentExtensionsRoad : public AgentRoad {
 protected:
  // The base constructor has already started the service when this link is made, so `codex` can
  // only be found by a lookup that happens after startup. A link that cannot be created throws and
  // fails the test before its body runs.
  AgentExtensionsRoad() {
    fs::create_symlink(fs::path(QUORVEL_FAKES_DIR) / "fake-codex", bin_ / "codex");
  }

  // The body is taken by value, so the connected project's path can be filled in without changing
  // the caller's table of requests. A test of a missing path has to post directly instead.
  HttpAnswer overrides(Json body) {
    body["projectPath"] = path_;
    return service_->post("/api/tamsoric-agent-settings", body);
  }
  // Replies stand in the order of the log, which script() does not clear: index 0 is the first
  // tool call of the whole test, and later turns append behind it. An entry is logged once the
  // service has answered, so the size also tells how many decisions have arrived.
  std::vector<Json> pre_tool_replies() {
    std::vector<Json> replies;
    for (const auto& entry : log("hook"))
      if (entry["name"] == "PreToolUse") replies.push_back(entry["reply"]);
    return replies;
  }
  std::vector<Json> replies(const std::string& name) {
    std::vector<Json> found;
    for (const auto& entry : log("hook"))
      if (entry["name"] == name) found.push_back(entry["reply"]);
    return found;
  }
  // Rows of any status count, so 0 means that nothing was filed, not merely that nothing is
  // pending. COUNT(*) gives a row even for an empty table, which is why the result is dereferenced
  // unchecked.
  int approvals(const std::string& sid) {
    Connection c(service_->data() / "agent-sessions.sqlite3");
    return static_cast<int>(c.query_one("SELECT COUNT(*) AS n FROM approvals WHERE session_id=?", {sid})->integer("n"));
  }
  // Ordered by seq, so the bodies come back in the sequence the service gave them.
  std::vector<Json> events(const std::string& sid, const std::string& kind) {
    Connection c(service_->data() / "agent-sessions.sqlite3");
    std::vector<Json> found;
    for (const auto& row : c.query("SELECT body FROM events WHERE session_id=? AND kind=? ORDER BY seq", {sid, kind}))
      found.push_back(platform::parse_json(row.text("body")));
    return found;
  }
  // A missing key reads as "", which makes a comparison fail with both texts printed.
  static std::string reason(const Json& reply) {
    return reply["hookSpecificOutput"].value("permissionDecisionReason", "");
  }
  static std::string decision(const Json& reply) { return reply["hookSpecificOutput"].value("permissionDecision", ""); }
};

TEST_F(AgentExtensionsRoad, AnOverrideLaunchesTheAgentsNextSessionWithCodex) {
  // Version 0 with no overrides is the state before the first save, and the number that the first
  // save has to send back.
  auto first = service_->get("/api/tamsoric-agent-settings");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.json()["version"], 0);
  EXPECT_EQ(first.json()["overrides"], Json::object());
  EXPECT_EQ(first.json()["projectPath"], path_);
  EXPECT_EQ(first.json()["applies"], "next-session");
  EXPECT_EQ(first.json()["defaults"]["provider"], "claude");
  // Posted without the helper and therefore without projectPath. Codex is not signed in yet
  // either, so getting this sentence shows that the project is checked before the provider's
  // connection.
  auto elsewhere = service_->post("/api/tamsoric-agent-settings", {{"version", 0}, {"agentId", ADA}, {"provider", "codex"}});
  EXPECT_EQ(elsewhere.status, 409);
  EXPECT_EQ(elsewhere.json()["error"], "The selected project changed.");

  // Codex has no sign-in during this table. The rows with an unknown agent, a wrong version or a
  // model that looks like a flag still get their own sentence, so those checks come before the
  // connection check that the last row reaches.
  const std::vector<std::pair<Json, std::string>> refusals = {
      {{{"version", 0}, {"agentId", "nobody"}, {"provider", "codex"}}, "Choose an active agent in this project."},
      {{{"version", 3}, {"agentId", ADA}, {"provider", "codex"}}, "Agent settings changed. Reopen them before saving."},
      {{{"version", 0}, {"agentId", ADA}, {"provider", "nope"}}, "Choose a supported provider."},
      {{{"version", 0}, {"agentId", ADA}, {"provider", "codex"}, {"model", "--fast"}},
       "Use a model ID without spaces or command flags."},
      {{{"version", 0}, {"agentId", ADA}, {"provider", "gemini"}}, "Choose a model for this provider."},
      {{{"version", 0}, {"agentId", ADA}, {"provider", "local"}, {"model", "m"}},
       "Connect this provider in AI connections first."},
      {{{"version", 0}, {"agentId", ADA}, {"provider", "codex"}}, "Connect ChatGPT in AI connections first."},
  };
  for (const auto& [body, sentence] : refusals) {
    auto refused = overrides(body);
    EXPECT_EQ(refused.status, 409) << body;
    EXPECT_EQ(refused.json()["error"], sentence) << body;
  }
  // A refused save must leave nothing on disk, not even an empty settings file.
  EXPECT_FALSE(fs::exists(service_->data() / "tamsoric-agent-providers.json"));

  // The service's Codex home signs in; the override is saved for Ada alone.
  const auto home = service_->data() / "providers" / "codex";
  fs::create_directories(home);
  // The temporary stream closes at the end of this statement, so the sign-in is completely written
  // before the next request reads it.
  std::ofstream(home / "auth.json") << R"({"tokens": {"access_token": "fake-token"}})";
  // Version 0 is still current because none of the refusals advanced it. This is the last refused
  // row with a model added; the sign-in is what lets it through.
  auto saved = overrides({{"version", 0}, {"agentId", ADA}, {"provider", "codex"}, {"model", "gpt-5"}});
  ASSERT_EQ(saved.status, 200) << saved.body << service_->errors();
  EXPECT_EQ(saved.json()["version"], 1);
  EXPECT_EQ(saved.json()["overrides"], Json({{ADA, {{"provider", "codex"}, {"model", "gpt-5"}}}}));
  // The save above moved the version to 1, so the same 0 is now stale, and going back to the
  // shared setting is held to the version check like any other edit.
  auto stale = overrides({{"version", 0}, {"agentId", ADA}, {"inherit", true}});
  EXPECT_EQ(stale.json()["error"], "Agent settings changed. Reopen them before saving.");

  // Ada's next session is a Codex session; the shared setting stays Claude Code.
  script({R"(tool apply_patch {"command": "*** Begin Patch\n*** Update File: src/app.js\n@@\n-console.log('hello');\n+console.log('hello');\n*** End Patch\n"})"});
  auto sid = start(ADA);
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << status(sid) << service_->errors();
  // column() reads the field named `value` and binds its second argument to the single
  // placeholder, hence the alias in the statements passed to it.
  auto profile = platform::parse_json(column("SELECT provider_profile AS value FROM sessions WHERE id=?", sid));
  EXPECT_EQ(profile["provider"], "codex");
  EXPECT_EQ(profile["model"], "gpt-5");
  // Stops the test here when nothing was started, since front() on an empty vector is undefined.
  ASSERT_FALSE(log("start").empty());
  EXPECT_TRUE(log("start").front().contains("profile")) << log("start").front();  // started through the fake Codex
  EXPECT_EQ(service_->get("/api/provider-settings").json()["provider"], "claude");

  // Codex's identical-lines patch is refused with the sentence and files no approval.
  message(sid, "Tidy app.js.");
  // The session was already idle before the message, so waiting for that status could succeed
  // before the turn begins. The logged reply is the certain sign.
  ASSERT_TRUE(eventually([&] { return !pre_tool_replies().empty(); })) << service_->errors();
  EXPECT_EQ(decision(pre_tool_replies()[0]), "deny");
  EXPECT_EQ(reason(pre_tool_replies()[0]), PATCH_TEXT);
  EXPECT_EQ(approvals(sid), 0);

  // Inheriting removes Ada's entry instead of storing a marker, yet it counts as an edit: the
  // version goes on from 1 to 2 and does not return to 0.
  auto inherited = overrides({{"version", 1}, {"agentId", ADA}, {"inherit", true}});
  ASSERT_EQ(inherited.status, 200) << inherited.body;
  EXPECT_EQ(inherited.json()["version"], 2);
  EXPECT_EQ(inherited.json()["overrides"], Json::object());
}

TEST_F(AgentExtensionsRoad, EmptyEditsAreRefusedAndOneLocalTestRunGoesUnasked) {
  auto policy = service_->get("/api/autonomy").json();
  // Two switches matter here: allowLocalTests lets a plain test run pass, while skipToolApprovals
  // stays off so that other commands still need the owner.
  Json saved_policy = {{"mode", "workspace"},  {"maxOpenSessions", 6},  {"maxTools", 500},
                       {"maxSeconds", 7200},   {"maxTurns", 50},        {"blockedTools", Json::array()},
                       {"agents", Json::object()}, {"skipToolApprovals", false}, {"allowLocalTests", true}};
  auto saved = service_->post("/api/autonomy", {{"projectPath", path_}, {"version", policy["version"]}, {"policy", saved_policy}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Session working copies lie one level below this folder, so a `cd` here takes the command out
  // of the session's own copy.
  const auto parent = path_ + "/.quorvel/workspaces";
  // One call for each outcome: an edit whose old and new text are equal, a plain test run, a run
  // with a shell variable in its argument, and a run that first changes folder. The escaped quotes
  // belong to the script's JSON and arrive as plain quotes in the command.
  script({R"(tool Edit {"file_path": "src/app.js", "old_string": "hello", "new_string": "hello"})",
          R"(tool Bash {"command": "node --test test/"})", R"(tool Bash {"command": "node --test $F"})",
          R"(tool Bash {"command": "cd \")" + parent + R"(\" && node --test"})"});
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << service_->errors();
  message(sid, "Check the tests.");
  // All four calls belong to one turn, so this also shows that a denied call does not end the
  // turn.
  ASSERT_TRUE(eventually([&] { return pre_tool_replies().size() == 4; })) << service_->errors();
  auto answers = pre_tool_replies();
  EXPECT_EQ(decision(answers[0]), "deny");
  EXPECT_EQ(reason(answers[0]), EDIT_TEXT);
  EXPECT_EQ(decision(answers[1]), "allow") << answers[1];
  EXPECT_EQ(decision(answers[2]), "deny");
  EXPECT_EQ(decision(answers[3]), "deny");
  // Only the plain run may leave this event; a second one would mean that the variable or the
  // folder change had been approved too.
  auto approved = events(sid, "tool-auto-approved");
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_EQ(approved[0]["scope"], "local-node-tests");
  EXPECT_EQ(approved[0]["tool"], "Bash");
  // The other two wait for the owner; the empty edit asked for nothing.
  Connection c(service_->data() / "agent-sessions.sqlite3");
  // A deny in the hook reply and a pending approval go together for these commands: the agent is
  // answered at once while the request stays for the owner. Ordering by rowid keeps the order of
  // the calls.
  std::vector<std::string> waiting;
  for (const auto& row : c.query("SELECT tool, body, status FROM approvals WHERE session_id=? ORDER BY rowid", {sid})) {
    EXPECT_EQ(row.text("tool"), "Bash");
    EXPECT_EQ(row.text("status"), "pending");
    waiting.push_back(platform::parse_json(row.text("body"))["command"]);
  }
  EXPECT_EQ(waiting, (std::vector<std::string>{"node --test $F", "cd \"" + parent + "\" && node --test"}));
}

TEST_F(AgentExtensionsRoad, WithoutTheFlagEveryBoundaryCarriesTheFullContext) {
  script({R"(tool Read {"file_path": "src/app.js"})", R"(tool Read {"file_path": "README.md"})"});
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << service_->errors();
  // One character over the limit of 10,000. Sent through act() because message() throws on a
  // refusal and would hide the answer.
  auto refused = act("message", {{"sessionId", sid}, {"text", std::string(10'001, 'x')}, {"commandId", platform::uuid::v4()}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "Enter a message up to 10,000 characters.");
  message(sid, "Read both.");
  ASSERT_TRUE(eventually([&] { return pre_tool_replies().size() == 2; })) << service_->errors();
  for (const auto& reply : pre_tool_replies())
    EXPECT_NE(reply["hookSpecificOutput"].value("additionalContext", "").find(RECEIPT), std::string::npos) << reply;
}

// Runs the same road with the opt-in flag in the environment of the test process, from which the
// service is started.
class LeanContextRoad : public AgentExtensionsRoad {
 protected:
  // The service starts in the AgentRoad constructor, so the flag has to be set before any test
  // object exists; SetUp() would come too late. Suites derived from this class inherit both
  // functions.
  static void SetUpTestSuite() { ::setenv("TAMSORIC_REPOSITORY_SOURCE", "1", 1); }
  // Suites that run later in the same process expect the full context and must not find the flag
  // set.
  static void TearDownTestSuite() { ::unsetenv("TAMSORIC_REPOSITORY_SOURCE"); }
};

TEST_F(LeanContextRoad, UnchangedDecisionsAreNotSentAgainAndLongFilesComeInPages) {
  script({R"(tool Read {"file_path": "src/app.js"})", R"(tool Read {"file_path": "README.md"})"});
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << service_->errors();
  // message() throws on any status but 200, so returning at all is the check that this length,
  // refused without the flag, is accepted.
  message(sid, std::string(10'001, 'x'));  // the larger limit
  // The Stop reply marks the end of the turn; without it the next message could be sent while this
  // one is still running.
  ASSERT_TRUE(eventually([&] { return pre_tool_replies().size() == 2 && replies("Stop").size() == 1; }))
      << service_->errors();
  auto context = [](const Json& reply) { return reply["hookSpecificOutput"].value("additionalContext", ""); };
  auto prompts = replies("UserPromptSubmit");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(context(prompts[0]).find(RECEIPT), std::string::npos) << prompts[0];
  // The prompt hook has already delivered the receipt in this turn, so the tool boundaries must
  // leave it out.
  EXPECT_EQ(context(pre_tool_replies()[0]).find(RECEIPT), std::string::npos) << pre_tool_replies()[0];
  EXPECT_EQ(context(pre_tool_replies()[1]).find(RECEIPT), std::string::npos) << pre_tool_replies()[1];

  // The next prompt is a refresh: the full text again, then quiet boundaries.
  message(sid, "Once more.");
  // Counts run over the whole log: two tool calls from each of two turns make 4, and the new
  // turn's first call is at index 2.
  ASSERT_TRUE(eventually([&] { return pre_tool_replies().size() == 4 && replies("Stop").size() == 2; }));
  EXPECT_NE(context(replies("UserPromptSubmit")[1]).find(RECEIPT), std::string::npos);
  EXPECT_EQ(context(pre_tool_replies()[2]).find(RECEIPT), std::string::npos);

  // A file of 30,000 characters in the working copy comes in three pages.
  const fs::path workspace = column("SELECT workspace AS value FROM sessions WHERE id=?", sid);
  // Written to the session's working copy, not to the project, because the agent's tool reads from
  // there.
  std::ofstream(workspace / "notes.txt") << std::string(30'000, 'n');
  std::vector<Json> pages;
  // Kept as Json because nextOffset is a number while more text follows and null after the last
  // page, which ends the loop.
  Json offset = 0;
  // The bound of 5 ends the loop if the offset stops advancing. Expected offsets are 0, 12,000 and
  // 24,000, then null.
  while (!offset.is_null() && pages.size() < 5) {
    auto answer = tool(sid, "artifact_read", {{"sessionId", sid}, {"path", "notes.txt"}, {"offset", offset}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto page = answer.json();
    // Accepts a page wrapped in `result` as well as a bare one.
    if (page.contains("result")) page = page["result"];
    pages.push_back(page);
    offset = page["nextOffset"];
  }
  ASSERT_EQ(pages.size(), 3u) << pages.back();
  EXPECT_EQ(pages[0]["nextOffset"], 12'000);
  EXPECT_EQ(pages[1]["nextOffset"], 24'000);
  // Two full pages take 24,000 of the 30,000 characters, which leaves 6,000.
  EXPECT_EQ(pages[2]["content"].get<std::string>().size(), 6'000u);
  EXPECT_EQ(pages[2]["complete"], true);
  EXPECT_EQ(pages[2]["totalCharacters"], 30'000);
}

}  // namespace
}  // namespace quorvel::testing

namespace quorvel::testing {
namespace {

const std::string RECOVERY_ONLY =
    "This recovery turn may inspect saved work and submit its handoff only; changes and external operations are "
    "disabled.";

// Drives missions through their own route, with the lean-context flag still set by the inherited
// suite functions.
class HandoffRoad : public LeanContextRoad {
 protected:
  // For steps that must succeed: any other status throws with the answer in the message, so a test
  // does not go on with half a mission.
  Json missions(Json body) {
    body["projectPath"] = path_;
    auto answer = service_->post("/api/durable-missions", body);
    if (answer.status != 200) throw std::runtime_error(std::to_string(answer.status) + " " + answer.body);
    return answer.json();
  }
  // Gives the error sentence for a 409 and the status with the body for anything else, so an
  // unexpected success shows up in the failed comparison.
  std::string refused(Json body) {
    body["projectPath"] = path_;
    auto answer = service_->post("/api/durable-missions", body);
    return answer.status == 409 ? answer.json()["error"].get<std::string>() : std::to_string(answer.status) + answer.body;
  }
  // Fetches the current version on each call, which lets one test change the budget twice without
  // being refused as stale.
  void tools_per_turn(int tools) {
    auto form = service_->get("/api/autonomy").json();
    Json policy = {{"mode", "workspace"},  {"maxOpenSessions", 6},  {"maxTools", tools},
                   {"maxSeconds", 7200},   {"maxTurns", 50},        {"blockedTools", Json::array()},
                   {"agents", Json::object()}, {"skipToolApprovals", false}, {"allowLocalTests", false}};
    auto saved = service_->post("/api/autonomy", {{"projectPath", path_}, {"version", form["version"]}, {"policy", policy}});
    if (saved.status != 200) throw std::runtime_error(saved.body);
  }
  std::string value(const std::string& statement, const std::string& key) { return column(statement, key); }
};

TEST_F(HandoffRoad, ABudgetStoppedStepFinishesInOneReadOnlyContinuation) {
  // With a budget of one, the Write uses up the turn and the report that follows is the call that
  // gets stopped. It has to be saved before the mission starts.
  tools_per_turn(1);
  // Two script lines, not three: the last two literals join into one. $MESSAGE_ID stands in
  // because the step's id depends on the mission, which does not exist yet.
  script({R"(tool Write {"file_path": "src/new.js", "content": "export {};\n"})",
          R"(mcp workflow_result {"messageId": "$MESSAGE_ID", "outcome": "succeeded", "summary": "Added new.js.", )"
          R"("artifacts": ["src/new.js"]})"});
  auto mid = missions({{"action", "create"},
                       {"commandId", platform::uuid::v4()},
                       {"title", "Add a module"},
                       {"brief", "Add src/new.js."},
                       {"steps", {{{"id", "step-a"}, {"agentId", ADA}, {"instruction", "Add src/new.js."}}}}})["id"]
                 .get<std::string>();
  missions({{"action", "start"}, {"id", mid}});
  // A version 5 UUID is computed from its inputs, so the test can work out the id the service
  // gives to the first attempt and look up its command by it.
  const auto step = platform::uuid::v5(mid, "step-a:attempt:1");
  // The step's turn: the file is written, the report is cut off by the tool budget, the turn stops.
  ASSERT_TRUE(eventually([&] { return !value("SELECT session_id AS value FROM mission_commands WHERE message_id=?", step).empty(); }))
      << service_->errors();
  const auto sid = value("SELECT session_id AS value FROM mission_commands WHERE message_id=?", step);
  const fs::path workspace = value("SELECT workspace AS value FROM sessions WHERE id=?", sid);
  // Opening a file in a folder that does not exist fails silently, so the write below waits for
  // the copied folder.
  ASSERT_TRUE(eventually([&] { return fs::exists(workspace / "src"); }));
  // The test puts the file there itself; its content matches the scripted Write, and the
  // inspection must find it as the changed file.
  std::ofstream(workspace / "src" / "new.js") << "export {};\n";
  ASSERT_TRUE(eventually([&] {
    return value("SELECT status AS value FROM mission_commands WHERE message_id=?", step) == "needs_attention" &&
           status(sid) == "idle";
  })) << service_->errors();
  ASSERT_EQ(events(sid, "budget").size(), 1u);
  EXPECT_EQ(events(sid, "budget")[0]["reason"], "The per-turn tool budget was reached.");

  auto inspected = missions({{"action", "inspect-handoff"}, {"id", mid}, {"messageId", step}});
  ASSERT_EQ(inspected["eligible"], true) << inspected;
  EXPECT_EQ(inspected["evidence"]["changedFiles"], Json::array({"src/new.js"}));
  // The report that the budget stopped is kept as evidence, although it never completed the step.
  EXPECT_EQ(inspected["evidence"]["attemptedReport"]["messageId"], step);
  const auto snapshot = inspected["snapshot"].get<std::string>();
  // Inspecting changes nothing: with the same files and evidence the snapshot is the same.
  // Recovery must name this value, and a different one is refused.
  EXPECT_EQ(missions({{"action", "inspect-handoff"}, {"id", mid}, {"messageId", step}})["snapshot"], snapshot);
  EXPECT_EQ(refused({{"action", "recover-handoff"}, {"id", mid}, {"messageId", step}, {"snapshot", std::string(64, '0')}}),
            "The worker files or execution evidence changed. Inspect again.");

  // The worker's process ends on its own; recovery reopens the session first.
  for (const auto& pid : agent_pids()) ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return status(sid) == "closed" || status(sid) == "interrupted"; })) << status(sid);
  // The recovery turn makes four tool calls, which the budget of one would cut off again.
  tools_per_turn(50);
  // The log still holds the first turn's hooks. Taken while no agent runs, this count separates
  // them from those of the continuation.
  const auto hooks_before = log("hook").size();
  // The report names the original step outright, because the continuation is a message with an id
  // of its own. Write and Bash are there to be refused between two calls that must pass.
  script({R"(tool Read {"file_path": "src/new.js"})", R"(tool Write {"file_path": "src/other.js", "content": "x"})",
          R"(tool Bash {"command": "ls"})",
          R"(mcp workflow_result {"messageId": ")" + step +
              R"(", "outcome": "succeeded", "summary": "Added new.js.", "artifacts": ["src/new.js"]})"});
  // The same request is sent three times and advances with the session: first it reopens it, then
  // it queues the continuation, and then it reports a duplicate.
  const Json recover = {{"action", "recover-handoff"}, {"id", mid}, {"messageId", step}, {"snapshot", snapshot}};
  auto reopening = missions(recover);
  // Derived from the step's id and a fixed name, so repeated requests arrive at the same
  // continuation and cannot create a second one.
  const auto continuation = platform::uuid::v5(step, "tamsoric-handoff-v1");
  EXPECT_EQ(reopening, (Json{{"id", continuation}, {"sessionId", sid}, {"status", "reopening"}}));
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << status(sid) << service_->errors();
  auto queued = missions(recover);
  EXPECT_EQ(queued["id"], continuation);
  EXPECT_EQ(queued["duplicate"], false);
  EXPECT_EQ(queued["status"], "queued");
  auto again = missions(recover);
  EXPECT_EQ(again["duplicate"], true);
  // One message for the step and one for the continuation; the third request added none. The count
  // is compared as text because column() returns text.
  EXPECT_EQ(value("SELECT COUNT(*) AS value FROM messages WHERE session_id=?", sid), "2");
  EXPECT_EQ(missions({{"action", "inspect-handoff"}, {"id", mid}, {"messageId", step}})["existing"]["id"], continuation);

  // The continuation turn may read and report only; its report completes the original step.
  ASSERT_TRUE(eventually([&] { return !log("mcp").empty(); })) << service_->errors();
  std::vector<Json> turn;
  auto all = log("hook");
  // Starts behind the first turn's entries, so index 0 of `turn` is the Read of the continuation.
  for (std::size_t i = hooks_before; i < all.size(); ++i)
    if (all[i]["name"] == "PreToolUse") turn.push_back(all[i]);
  ASSERT_EQ(turn.size(), 4u);
  EXPECT_EQ(decision(turn[0]["reply"]), "allow") << turn[0];
  // The refusal comes from the recovery turn itself: under the ordinary policy a Bash command that
  // is not approved would have filed a request for the owner, and the count at the end must stay
  // 0.
  EXPECT_EQ(reason(turn[1]["reply"]), RECOVERY_ONLY);
  EXPECT_EQ(reason(turn[2]["reply"]), RECOVERY_ONLY);
  EXPECT_EQ(decision(turn[3]["reply"]), "allow") << turn[3];
  EXPECT_EQ(log("mcp").back()["answer"]["saved"], true) << log("mcp").back();
  // Either state shows that the report reached the original command, which stood at
  // needs_attention until now.
  ASSERT_TRUE(eventually([&] {
    auto state = value("SELECT status AS value FROM mission_commands WHERE message_id=?", step);
    return state == "reported" || state == "checkpointed";
  })) << value("SELECT status AS value FROM mission_commands WHERE message_id=?", step);
  EXPECT_EQ(approvals(sid), 0);
}

}  // namespace
}  // namespace quorvel::testing

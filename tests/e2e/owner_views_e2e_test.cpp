// The owner's session views and "Ask me" through the running service: an agent's
// question asked in its turn and answered by the owner, the working copy's changes and
// diffs, a proposal of them as a reviewed task, and an owner attachment.
#include "e2e/agent_fixture.h"
#include "platform/crypto.h"

namespace quorvel::testing {
namespace {

// Fixed, so that the scripted agent call, the owner's answer and the derived message id can all
// refer to the same question.
constexpr const char* QUESTION = "8d6f5c1e-2b3a-4c7d-9e0f-1a2b3c4d5e6f";

// The tests edit a session's working copy on disk as an agent would, then look at it through the
// owner's endpoints. Answers are checked against the files and the three databases behind them.
class OwnerViews : public AgentRoad {
 protected:
  // Returns only once the session is idle, so a test may edit the working copy or send a message
  // straight away. It throws since a function returning a value can't use ASSERT.
  std::string open() {
    auto sid = start();
    if (!eventually([&] { return status(sid) == "idle"; })) throw std::runtime_error(service_->errors());
    return sid;
  }
  fs::path workspace(const std::string& sid) { return project_ / ".quorvel" / "workspaces" / sid; }
  // Without a path the answer lists the working copy's files; with one it describes a single file
  // and its diff. The path goes into the query exactly as given, so a caller can pass percent
  // escapes on purpose.
  HttpAnswer files(const std::string& sid, const std::string& path = "") {
    return service_->get("/api/agent-files?sessionId=" + sid + (path.empty() ? "" : "&path=" + path));
  }
  Json questions() { return service_->get("/api/agent-sessions").json()["questions"]; }
  // Gives an empty string when the answer holds no error, so comparing it with an expected message
  // fails cleanly on an unexpected success.
  static std::string error(const HttpAnswer& answer) { return answer.json().value("error", ""); }
};

TEST_F(OwnerViews, AQuestionAskedInATurnIsAnsweredOnceIntoTheSameSession) {
  script({std::string(R"(mcp ask_owner {"commandId":")") + QUESTION + R"(","question":"Which port?"})",
          "reply Waiting for the owner."});
  auto sid = open();
  message(sid, "Start the server.");
  ASSERT_TRUE(eventually([&] { return questions().size() == 1; })) << service_->errors();
  // Waited for separately, because the question can show up in the owner's list before the agent
  // has logged the reply to its call. The first log entry is read next and must exist.
  ASSERT_TRUE(eventually([&] { return !log("mcp").empty(); }));
  auto asked = log("mcp");
  EXPECT_EQ(asked[0]["answer"]["status"], "pending") << asked[0];
  auto listed = questions()[0];
  EXPECT_EQ(listed["id"], QUESTION);
  EXPECT_EQ(listed["status"], "pending");
  // Checked only for being text: the turn may still be running or may just have ended at this
  // point. The wait for idle comes a few lines later.
  EXPECT_EQ(listed["sessionStatus"].is_string(), true);
  EXPECT_EQ(listed["agentId"], "quorvel-coding-ada");
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }));

  // The agent asking again gets the entry it saved.
  auto again = tool(sid, "ask_owner", {{"commandId", QUESTION}, {"question", "Which port?"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["id"], QUESTION);
  EXPECT_FALSE(again.json().contains("detail"));

  auto answered = act("answer-question", {{"questionId", QUESTION}, {"answer", "Use 8080."}});
  ASSERT_EQ(answered.status, 200) << answered.body;
  // A version 5 UUID is computed from its inputs, so the same question always gives the same
  // message id. The test can therefore work out the id in advance and use it to find the row.
  auto mid = platform::uuid::v5(QUESTION, "owner-answer");
  EXPECT_EQ(answered.json(), (Json{{"id", mid}, {"duplicate", false}}));
  EXPECT_EQ(column("SELECT source AS value FROM messages WHERE id=?", mid), "user");
  EXPECT_EQ(column("SELECT session_id AS value FROM messages WHERE id=?", mid), sid);
  EXPECT_EQ(column("SELECT status AS value FROM questions WHERE id=?", QUESTION), "answered");
  // The question is already answered, so a different text is a conflict and doesn't replace the
  // first answer.
  auto changed = act("answer-question", {{"questionId", QUESTION}, {"answer", "Use 9090."}});
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(error(changed), "This question already has a different answer.");
  // The dispatch loop delivers the answer as the session's next prompt.
  ASSERT_TRUE(eventually([&] { return column("SELECT status AS value FROM messages WHERE id=?", mid) == "delivered"; }));
  auto prompts = log("prompt");
  // The prompt repeats the question before the answer, so the agent can connect the two without
  // looking the question up.
  EXPECT_NE(prompts.back()["text"].get<std::string>().find("OWNER ANSWER TO YOUR QUESTION:\nWhich port?\nANSWER:\nUse 8080."),
            std::string::npos);
  EXPECT_EQ(questions()[0]["deliveryStatus"], "delivered");
}

TEST_F(OwnerViews, AnApprovedBudgetRequestSetsTheSessionsLimits) {
  auto sid = open();
  auto request = platform::uuid::v4();
  auto asked = tool(sid, "ask_owner",
                    {{"commandId", request}, {"question", "More room?"}, {"kind", "budget"},
                     {"request", {{"maxTools", 250}, {"maxSeconds", 3000}}}});
  ASSERT_EQ(asked.status, 200) << asked.body;
  // A budget request needs an explicit decision. Free text such as "ok" isn't taken as consent,
  // and the request stays open for the approval that follows.
  auto bare = act("answer-question", {{"questionId", request}, {"answer", "ok"}});
  EXPECT_EQ(bare.status, 409);
  EXPECT_EQ(error(bare), "Explicitly approve or deny this request.");
  auto approved = act("answer-question", {{"questionId", request}, {"decision", "approved"}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  // The approved numbers are written to the session's own row: maxTools 250 and maxSeconds 3000
  // from the request. column() returns text, hence the quoted values.
  EXPECT_EQ(column("SELECT max_tools AS value FROM sessions WHERE id=?", sid), "250");
  EXPECT_EQ(column("SELECT max_seconds AS value FROM sessions WHERE id=?", sid), "3000");
  // The owner sent a decision without any answer text, so the stored answer is this standard
  // sentence.
  EXPECT_EQ(column("SELECT answer AS value FROM questions WHERE id=?", request), "Request approved.");
  auto refused = tool(sid, "ask_owner", {{"commandId", platform::uuid::v4()}, {"question", "x"}, {"kind", "poll"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(error(refused), "Choose a supported owner request type.");
}

TEST_F(OwnerViews, TheChangeViewListsChangesAndDiffsAgainstTheProject) {
  auto sid = open();
  auto copy = workspace(sid);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the service reads it.
  std::ofstream(copy / "src" / "app.js") << "console.log('hello, owner');\n";
  fs::remove(copy / "README.md");
  auto view = files(sid);
  ASSERT_EQ(view.status, 200) << view.body;
  // The deleted README.md appears only under missingFiles. Json::array is spelled out so that the
  // braces can't be taken for an object.
  EXPECT_EQ(view.json()["files"], (Json::array({{{"path", "src/app.js"}, {"changed", true}, {"new", false}}})));
  EXPECT_EQ(view.json()["missingFiles"], Json::array({"README.md"}));
  EXPECT_EQ(view.json()["workspace"], copy.string());

  const struct {
    std::string name, project, agent, diff;
  } cases[] = {
      {"added.js", "a\n", "a\nb\n", "@@ -1 +1,2 @@\n a\n+b\n"},
      {"removed.js", "a\nb\nc\n", "a\nc\n", "@@ -1,3 +1,2 @@\n a\n-b\n c\n"},
      {"replaced.js", "a\nb\nc\nd\n", "a\nB\nC\nd\n", "@@ -1,4 +1,4 @@\n a\n-b\n-c\n+B\n+C\n d\n"},
      {"merged.js", "1\n2\n3\n4\n5\n6\n7\n8\n", "x\n2\n3\n4\n5\n6\n7\ny\n",
       "@@ -1,8 +1,8 @@\n-1\n+x\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+y\n"},
      {"split.js", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "x\n2\n3\n4\n5\n6\n7\n8\n9\ny\n",
       "@@ -1,4 +1,4 @@\n-1\n+x\n 2\n 3\n 4\n@@ -7,4 +7,4 @@\n 7\n 8\n 9\n-10\n+y\n"},
      {"tail.js", "a\nb", "a\nc", "@@ -1,2 +1,2 @@\n a\n-b+c"},
      {"crlf.js", "a\nb\n", "a\r\nb\r\n", ""},
      {"fresh.js", "", "new\n", "@@ -0,0 +1 @@\n+new\n"},
  };
  fs::create_directories(project_ / "cases");
  fs::create_directories(copy / "cases");
  for (const auto& c : cases) {
    // An empty project text means that the file isn't created there at all. fresh.js is therefore
    // a new file, and its hunk starts from "-0,0".
    if (!c.project.empty()) std::ofstream(project_ / "cases" / c.name) << c.project;
    std::ofstream(copy / "cases" / c.name) << c.agent;
  }
  for (const auto& c : cases) {
    auto one = files(sid, "cases/" + c.name);
    ASSERT_EQ(one.status, 200) << one.body;
    auto header = "--- project/cases/" + c.name + "\n+++ agent/cases/" + c.name + "\n";
    // When there is no difference the header is left out too. crlf.js differs only in its line
    // endings, and its diff is the empty string.
    EXPECT_EQ(one.json()["diff"], c.diff.empty() ? "" : header + c.diff) << c.name;
    // The hash covers the agent's exact bytes, so crlf.js is hashed with its carriage returns even
    // though its diff is empty.
    EXPECT_EQ(one.json()["sha256"], platform::crypto::sha256_hex(c.agent)) << c.name;
  }
  // README.md is refused because the working copy no longer has it, although the project still
  // does. All these paths get the same message, so the answer doesn't tell one reason from
  // another.
  for (const std::string outside : {"README.md", ".env", "../project/src/app.js", "%2Fetc%2Fpasswd", ".quorvel-baseline.json"}) {
    auto refused = files(sid, outside);
    EXPECT_EQ(refused.status, 409) << outside;
    EXPECT_EQ(error(refused), "This file is unavailable.") << outside;
  }
  // A request without a session id is answered with the missing key's name in quotes.
  EXPECT_EQ(error(service_->get("/api/agent-files")), "'sessionId'");
  EXPECT_EQ(error(files("nobody")), "This agent session belongs to a different project or is unavailable.");
}

TEST_F(OwnerViews, AProposalOfTheWorkingCopyBecomesAReviewedRun) {
  auto sid = open();
  auto copy = workspace(sid);
  auto command = platform::uuid::v4();
  Json body = {{"sessionId", sid},
               {"title", "Greet the owner"},
               {"description", "Print a friendlier greeting on start."},
               {"commandId", command}};
  // Nothing has changed in the copy yet, so there is nothing to propose. The refusal doesn't use
  // up the command id: the same id creates the run further down.
  auto empty = act("propose", body);
  EXPECT_EQ(error(empty), "Coding returned no supported changes.");

  fs::remove(copy / "README.md");
  body["commandId"] = platform::uuid::v4();
  EXPECT_EQ(error(act("propose", body)),
            "File deletions require a separate review workflow and are not supported by this proposal path.");
  // Puts back the project's own text, so README.md no longer counts as deleted or changed and the
  // proposal below holds app.js alone.
  std::ofstream(copy / "README.md") << "# Demo\n";

  std::ofstream(copy / "src" / "app.js") << "console.log('hello, owner');\n";
  body["commandId"] = command;
  auto proposed = act("propose", body);
  ASSERT_EQ(proposed.status, 200) << proposed.body;
  EXPECT_EQ(proposed.json()["duplicate"], false);
  auto rid = proposed.json()["id"].get<std::string>();
  auto folder = service_->data() / "runs" / rid;
  auto task = platform::parse_json(platform::files::read_file(folder / "project.json"));
  EXPECT_EQ(task["agentSessionId"], sid);
  // A null parent marks a task that revises no earlier one.
  EXPECT_TRUE(task["parentId"].is_null());
  EXPECT_EQ(task["authorAgentId"], "quorvel-coding-ada");
  // The proposal stores each changed file with its full new content, not a diff, and takes its
  // summary from the description.
  auto proposal = platform::parse_json(platform::files::read_file(folder / "session-proposal.json"));
  EXPECT_EQ(proposal, (Json{{"summary", "Print a friendlier greeting on start."},
                            {"reviewSteps", {"Review the agent workspace diff."}},
                            {"files", {{{"path", "src/app.js"}, {"content", "console.log('hello, owner');\n"}}}}}));
  Connection runs(service_->data() / "quorvel.sqlite3");
  EXPECT_EQ(runs.query_one("SELECT kind FROM runs WHERE id=?", {rid})->text("kind"), "project");

  // Only the command id decides whether a proposal is a repeat. With a new title the answer is
  // still the first run, marked as a duplicate.
  body["title"] = "Another title entirely";
  auto repeated = act("propose", body);
  ASSERT_EQ(repeated.status, 200) << repeated.body;
  EXPECT_EQ(repeated.json(), (Json{{"id", rid}, {"duplicate", true}}));
}

// A failure once the run exists must not leave it queued: no other run could start.
TEST_F(OwnerViews, AProposalThatFailsAfterItsRunExistsLeavesTheRunFailed) {
  auto sid = open();
  // Without a change the proposal would be refused before any run existed, and the case tested
  // here would not be reached.
  std::ofstream(workspace(sid) / "src" / "app.js") << "console.log('changed');\n";
  // With a plain file in place of the runs folder, no run folder can be created beneath it. The
  // database lies beside it and stays usable, so the run's row can still be written and then
  // marked failed.
  fs::remove_all(service_->data() / "runs");
  std::ofstream(service_->data() / "runs") << "not a folder";
  auto failed = act("propose", {{"sessionId", sid},
                                {"title", "Change"},
                                {"description", "Change the greeting of the app."},
                                {"commandId", platform::uuid::v4()}});
  EXPECT_EQ(failed.status, 409) << failed.body;
  Connection runs(service_->data() / "quorvel.sqlite3");
  // Looked up by kind, since the test has no run id to search for.
  auto run = runs.query_one("SELECT status FROM runs WHERE kind='project'");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->text("status"), "failed");
}

TEST_F(OwnerViews, AnAttachmentIsKeptInTheVaultAndTheWorkingCopy) {
  auto sid = open();
  // The length of 16 is given because the literal contains zero bytes, and a string built without
  // it would end at the first one. With "pixels" added the attachment is 22 bytes long.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "pixels";
  auto id = platform::uuid::v4();
  Json body = {{"sessionId", sid}, {"name", "Shot.PNG"}, {"base64", platform::crypto::base64(png)}, {"commandId", id}};
  auto attached = act("attach", body);
  ASSERT_EQ(attached.status, 200) << attached.body;
  auto inputs = workspace(sid) / ".quorvel-inputs" / id / "Shot.PNG";
  EXPECT_EQ(attached.json(), (Json{{"id", id},
                                   {"name", "Shot.PNG"},
                                   {"workspacePath", inputs.string()},
                                   {"sha256", platform::crypto::sha256_hex(png)},
                                   {"bytes", png.size()}}));
  EXPECT_EQ(platform::files::read_file(inputs), png);
  // The same bytes are kept twice: once in the session's working copy for the agent and once in
  // the project's vault, where a record with the prefix "attachment:" points to the id.
  EXPECT_EQ(platform::files::read_file(project_ / ".quorvel" / "vault" / "attachments" / id / "Shot.PNG"), png);
  Connection vault(project_ / ".quorvel" / "vault" / "vault.sqlite3");
  EXPECT_EQ(vault.query_one("SELECT kind FROM records WHERE id=?", {"attachment:" + id})->text("kind"), "artifact");
  // The list includes unchanged files, so the two entries are the project's own README.md and
  // src/app.js.
  EXPECT_EQ(files(sid).json()["files"].size(), 2u) << "the inputs copy is no change of the working copy";

  // Sending the same attachment again gives the same answer. The id is bound to both content and
  // name, so changing either one is refused, and the refused name leaves no file behind.
  ASSERT_EQ(act("attach", body).json(), attached.json());
  auto other = body;
  other["base64"] = platform::crypto::base64("other bytes");
  EXPECT_EQ(error(act("attach", other)), "This attachment ID contains different data.");
  auto renamed = body;
  renamed["name"] = "Copy.png";
  EXPECT_EQ(error(act("attach", renamed)), "This attachment ID contains different data.");
  EXPECT_FALSE(fs::exists(inputs.parent_path() / "Copy.png"));
  auto large = body;
  large["commandId"] = platform::uuid::v4();
  // One byte more than 2,000,000. The new command id matters: with the old one the request would
  // also conflict with the stored attachment.
  large["base64"] = platform::crypto::base64(std::string(2'000'001, 'x'));
  EXPECT_EQ(error(act("attach", large)), "Attachments allow up to 2 MB each.");
  // A path, a hidden name, an unsupported type and a value that isn't text. These requests reuse
  // the stored id yet get the filename message, so the name is checked before the stored data is
  // compared.
  for (const Json& name : {Json("../up.png"), Json(".hidden.png"), Json("page.html"), Json(7)}) {
    auto bad = body;
    bad["name"] = name;
    EXPECT_EQ(error(act("attach", bad)), "Use a simple filename for an image, PDF or text attachment.") << name;
  }
  auto broken = body;
  // A line break inside the base64 text is refused rather than skipped.
  broken["base64"] = "aGVs\nbG8=";
  EXPECT_EQ(error(act("attach", broken)), "Invalid attachment data.");
}

}  // namespace
}  // namespace quorvel::testing

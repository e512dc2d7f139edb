// Durable missions through the running service: the owner's routes, steps queued on
// the fake agent's session, the agent's reports through its own MCP server, its turn's
// Stop through the hook chain, the installed workflow helper, and a restart.
#include <gmock/gmock.h>

#include "e2e/agent_fixture.h"
#include "platform/crypto.h"

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs durable missions from draft to their end through the owner's HTTP route, with fake agents
// carrying out the steps and reporting back. A mission's steps become messages whose IDs are
// derived from the mission, the step and the attempt, so the tests can work them out beforehand
// and follow them through the database. The first fixture covers plain missions and owner actions;
// the second adds an independent reviewer and the revisions that a failed review brings about.
// Progress happens in the background, so each test polls for a state before it checks the details.
constexpr const char* ADA = "quorvel-coding-ada";

class MissionRoad : public AgentRoad {
 protected:
  // Returns the whole answer, for the cases where a refusal is what is being tested. It overwrites
  // projectPath, so a request for another project has to bypass it.
  HttpAnswer missions(Json body) {
    body["projectPath"] = path_;
    return service_->post("/api/durable-missions", body);
  }
  // For calls that must succeed: any status but 200 throws, which ends the test with the service's
  // own words.
  Json ok(const Json& body) {
    auto answer = missions(body);
    if (answer.status != 200) throw std::runtime_error(std::to_string(answer.status) + " " + answer.body);
    return answer.json();
  }
  // The route lists all missions, so the wanted one is searched for; null means that it is not
  // listed.
  Json entry(const std::string& mid) {
    auto answer = service_->get("/api/durable-missions");
    if (answer.status != 200) throw std::runtime_error(answer.body);
    auto view = answer.json();
    for (const auto& mission : view["missions"])
      if (mission["id"] == mid) return mission;
    return nullptr;
  }
  std::string mission_status(const std::string& mid) { return entry(mid)["status"]; }
  // A step's command is found by the ID of the message that carries it.
  std::string command_status(const std::string& message) {
    return column("SELECT status AS value FROM mission_commands WHERE message_id=?", message);
  }
  // step-b depends on step-a, so the two cannot run side by side. The same command ID gives an
  // identical body, which the duplicate check relies on.
  static Json plan(const std::string& command_id) {
    return {{"action", "create"},
            {"commandId", command_id},
            {"title", "Ship the page"},
            {"brief", "Make the landing page."},
            {"steps",
             {{{"id", "step-a"}, {"agentId", ADA}, {"instruction", "Write the page."}},
              {{"id", "step-b"}, {"agentId", ADA}, {"instruction", "Check the page."}, {"dependsOn", {"step-a"}}}}}};
  }
};

// Follows a two-step mission from creation to awaiting review, then compares what each side
// recorded: the agent's MCP log, the commands, the events and the vault.
TEST_F(MissionRoad, TwoStepsRunThroughTheAgentsTurnsToAwaitingReview) {
  // Each turn reports the step its prompt names, through the session's own MCP server.
  script({R"(mcp workflow_result {"messageId": "$MESSAGE_ID", "outcome": "succeeded", "summary": "Done as asked.", )"
          R"("artifacts": ["src/app.js"]})"});
  auto command_id = platform::uuid::v4();
  auto created = ok(plan(command_id));
  // The mission takes the command ID as its own ID, so a client that lost the answer still knows
  // which mission it created.
  EXPECT_EQ(created, (Json{{"id", command_id}, {"duplicate", false}}));
  auto mid = created["id"].get<std::string>();
  EXPECT_EQ(ok(plan(command_id))["duplicate"], true);
  EXPECT_EQ(mission_status(mid), "draft");
  EXPECT_EQ(ok({{"action", "start"}, {"id", mid}}), (Json{{"id", mid}, {"status", "running"}}));

  // The tick opens Ada's session and queues step-a on it; the agent reports and stops,
  // the next pass checkpoints the report and queues step-b, and so on to the end.
  auto a = platform::uuid::v5(mid, "step-a:attempt:1");
  auto b = platform::uuid::v5(mid, "step-b:attempt:1");
  ASSERT_TRUE(eventually([&] { return !column("SELECT source AS value FROM messages WHERE id=?", a).empty(); }))
      << service_->errors();
  EXPECT_EQ(column("SELECT source AS value FROM messages WHERE id=?", a), "mission:" + mid);
  ASSERT_TRUE(eventually([&] { return mission_status(mid) == "awaiting_review"; }, 90s))
      << entry(mid).dump() << service_->errors();

  auto calls = log("mcp");
  // One report per step: a third call would mean that a step had been delivered twice.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["arguments"]["messageId"], a);
  EXPECT_EQ(calls[1]["arguments"]["messageId"], b);
  EXPECT_EQ(calls[0]["answer"]["saved"], true) << calls[0];
  EXPECT_EQ(calls[0]["answer"]["duplicate"], false);
  // The second prompt must carry the first step's saved result, which is how work passes from one
  // step to the next.
  auto prompt = column("SELECT body AS value FROM messages WHERE id=?", b);
  EXPECT_THAT(prompt, HasSubstr("\nPrerequisite results:\n{\"step-a\":{\"artifactReceiptMessageId\":\"" + a +
                                "\",\"result\":{\"artifacts\":[\"src/app.js\"],\"messageId\":\"" + a +
                                "\",\"outcome\":\"succeeded\",\"summary\":\"Done as asked.\"}"));
  EXPECT_EQ(command_status(a), "checkpointed");
  EXPECT_EQ(command_status(b), "checkpointed");

  auto shown = entry(mid);
  EXPECT_EQ(shown["detail"], "Results are reported; independent review and explicit apply are still required.");
  std::vector<std::string> kinds;
  // Events arrive newest first; inserting each at the front puts them in the order they happened.
  // The expected list then has the queued, result-reported, checkpointed cycle once per step.
  for (const auto& event : shown["events"]) kinds.insert(kinds.begin(), event["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"created", "start", "queued", "result-reported", "checkpointed", "queued",
                                             "result-reported", "checkpointed", "awaiting_review"}));
  EXPECT_EQ(shown["commands"][0]["savedArtifacts"]["confirmed"], true);
  // Without revisions the mission's own result is the final one; after a revision this names the
  // child instead.
  EXPECT_EQ(shown["finalResultMissionId"], mid);
  Connection vault(project_ / ".quorvel" / "vault" / "vault.sqlite3");
  auto record = vault.query_one("SELECT body FROM records WHERE title='Mission checkpoint results'");
  ASSERT_TRUE(record);
  EXPECT_THAT(record->text("body"), HasSubstr("Done as asked."));
  EXPECT_TRUE(fs::exists(service_->data() / "mission-checkpoints.db"));
}

// Checks which owner actions each status permits, then stops the service with a step still queued
// to see what a restart does with it.
TEST_F(MissionRoad, OwnerActionsFollowTheStatusTableAndARestartPausesRunningMissions) {
  // The file is never created, so a step that reaches the agent is held and cannot finish during
  // the test.
  script({"hold " + (folder_.path() / "never").string()});
  Json elsewhere = plan(platform::uuid::v4());
  elsewhere["projectPath"] = "/elsewhere";
  // Posted directly, because missions() would replace the foreign path with the right one.
  auto refused = service_->post("/api/durable-missions", elsewhere);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "The selected project changed.");

  auto by_owner = plan(platform::uuid::v4());
  // The body names an agent as author, yet the record must say "user": authorship is not taken
  // from what the request claims.
  by_owner["authorAgentId"] = "quorvel-god";
  auto mid = ok(by_owner)["id"].get<std::string>();
  Connection vault(project_ / ".quorvel" / "vault" / "vault.sqlite3");
  auto record = vault.query_one("SELECT agent,status FROM records WHERE id=?", {"mission:" + mid});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->text("agent"), "user");
  EXPECT_EQ(record->text("status"), "recorded");

  // A draft can be paused without having been started, and a paused mission can be cancelled.
  // Cancelling ends it, so the second attempt is refused.
  EXPECT_EQ(ok({{"action", "pause"}, {"id", mid}})["status"], "paused");
  EXPECT_EQ(ok({{"action", "cancel"}, {"id", mid}})["status"], "cancelled");
  auto again = missions({{"action", "cancel"}, {"id", mid}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["error"], "This mission has already finished.");
  auto unknown = missions({{"action", "launch"}, {"id", mid}});
  EXPECT_EQ(unknown.json()["error"], "Unknown mission action.");

  auto running = ok(plan(platform::uuid::v4()))["id"].get<std::string>();
  ok({{"action", "start"}, {"id", running}});
  auto a = platform::uuid::v5(running, "step-a:attempt:1");
  // The step has to be queued before the signal is sent; otherwise the restart would have no saved
  // delivery to leave alone.
  ASSERT_TRUE(eventually([&] { return command_status(a) == "queued"; })) << service_->errors();
  service_->process().signal(SIGINT);
  // An interrupt ends the process with code 1.
  EXPECT_EQ(service_->wait(), 1);
  service_->start();
  service_->sign_in();
  auto shown = entry(running);
  EXPECT_EQ(shown["status"], "paused");
  EXPECT_EQ(shown["detail"], "Service restarted. Inspect saved deliveries and resume deliberately.");
  EXPECT_EQ(command_status(a), "queued") << "nothing is replayed or advanced at start-up";
}

// Ada authors and Scout reviews; each turn reports the outcome its department's line gives.
std::vector<std::string> reporting(const std::string& author, const std::string& review) {
  // Builds one script line. $MESSAGE_ID stays literal here and is filled in on the agent's side,
  // since each turn answers a different message.
  auto line = [](const std::string& outcome) {
    return R"(mcp workflow_result {"messageId": "$MESSAGE_ID", "outcome": ")" + outcome +
           R"(", "summary": "Reported.", "artifacts": ["src/app.js"]})";
  };
  return {"only department coding", line(author), "only department testing", line(review)};
}

// Gives step-b to a second agent and adds a review policy, so that the review is not done by the
// step's author. The limit of two revisions is what the spent-budget test counts against.
class MissionFamilyRoad : public MissionRoad {
 protected:
  static constexpr const char* SCOUT = "quorvel-testing-scout";
  static Json reviewed(const std::string& command_id) {
    auto body = plan(command_id);
    body["steps"][1]["agentId"] = SCOUT;
    body["reviewPolicy"] = {{"authorStep", "step-a"}, {"reviewStep", "step-b"}, {"maxRevisions", 2}};
    return body;
  }
  std::string sha(const fs::path& file) { return platform::crypto::file_sha256_hex(file); }
};

// Lets the first review fail and the second pass, then asks what would have happened had the
// author step failed. The answer must be worked out on a copy, leaving the mission as it was.
TEST_F(MissionFamilyRoad, AFailedReviewIsRepairedAndTheFinishedMissionCanBeExploredOnACopy) {
  script(reporting("succeeded", "failed"));
  auto root = ok(reviewed(platform::uuid::v4()))["id"].get<std::string>();
  ok({{"action", "start"}, {"id", root}});
  // A revision is a mission of its own, with an ID derived from the root and the revision's
  // number, so it can be looked up like any other.
  auto child = platform::uuid::v5(root, "review-revision:1");
  ASSERT_TRUE(eventually([&] { return mission_status(root) == "revising"; }, 120s))
      << entry(root).dump() << service_->errors();
  auto shown = entry(root);
  EXPECT_EQ(shown["detail"], "Independent review requested revision 1.");
  EXPECT_EQ(shown["revisions"][0]["child_id"], child);
  EXPECT_EQ(shown["supervision"]["nextAction"],
            "The author and independent reviewer are repairing the result within the approved limit.");
  auto revision = entry(child);
  EXPECT_EQ(revision["definition"]["title"], "Ship the page · revision 1");
  EXPECT_THAT(revision["definition"]["steps"][0]["instruction"].get<std::string>(),
              HasSubstr("vault_read entryId mission:" + root));

  // The reviewer's session closes before the revision reaches it; its next session reads
  // a script in which the review passes.
  auto scout = column("SELECT session_id AS value FROM mission_commands WHERE message_id=?",
                      platform::uuid::v5(root, "step-b:attempt:1"));
  // Closing this session makes the service open another one for the revision's review; the script
  // written next is the one that session reads.
  ASSERT_EQ(act("control", {{"sessionId", scout}, {"control", "close"}}).status, 200);
  script(reporting("succeeded", "succeeded"));
  ASSERT_TRUE(eventually([&] { return mission_status(root) == "awaiting_review"; }, 120s))
      << entry(child).dump() << service_->errors();
  shown = entry(root);
  EXPECT_EQ(shown["detail"],
            "Independent review passed after 1 revision(s). Review the final working copy before applying.");
  // The revision holds the accepted result, while the root carries the status the owner sees.
  EXPECT_EQ(shown["finalResultMissionId"], child);
  std::vector<std::string> states;
  for (const auto& step : shown["supervision"]["steps"]) states.push_back(step["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"saved", "saved"}));
  // The child is driven by its parent, so the owner cannot start it alone.
  auto refused = missions({{"action", "start"}, {"id", child}});
  EXPECT_EQ(refused.json()["error"], "Resume the parent mission before starting its revision.");

  // A hypothetical failure of the passed author step, worked out on a copy.
  auto store = service_->data() / "mission-checkpoints.db";
  // The checkpoint store is compared by file hash and the mission's row by its joined columns, so
  // a change in either place would be noticed.
  auto before = sha(store);
  auto row = [&] { return column("SELECT definition||status||checkpoint||updated AS value FROM durable_missions WHERE id=?", root); };
  auto stored = row();
  // Serves as the command ID and also names the copy's database file; sending it twice gives a
  // duplicate, not a second copy.
  auto review = platform::uuid::v4();
  Json ask = {{"action", "explore-alternative"}, {"commandId", review}, {"id", root}, {"stepId", "step-a"},
              {"outcome", "failed"}};
  auto explored = ok(ask);
  EXPECT_EQ(explored["duplicate"], false);
  EXPECT_EQ(explored["result"]["hypothetical"], true);
  EXPECT_EQ(explored["result"]["checkpoint"]["steps"]["step-a"]["result"]["outcome"], "failed");
  // step-b depends on step-a, so when step-a is assumed to have failed, step-b is skipped.
  EXPECT_EQ(explored["result"]["checkpoint"]["steps"]["step-b"]["status"], "skipped") << explored.dump();
  EXPECT_EQ(sha(store), before);
  EXPECT_EQ(row(), stored);
  EXPECT_TRUE(fs::exists(service_->data() / "mission-alternatives" / (review + ".db")));
  EXPECT_EQ(ok(ask)["duplicate"], true);
  EXPECT_EQ(entry(root)["alternatives"][0]["status"], "completed");
}

// The review fails each time, so the original and both revisions are all carried out: three rounds
// of two turns, which is why the wait is so long.
TEST_F(MissionFamilyRoad, ASpentRevisionBudgetAsksTheOwnerOnce) {
  script(reporting("succeeded", "failed"));
  auto root = ok(reviewed(platform::uuid::v4()))["id"].get<std::string>();
  ok({{"action", "start"}, {"id", root}});
  ASSERT_TRUE(eventually([&] { return mission_status(root) == "needs_attention"; }, 240s))
      << entry(root).dump() << service_->errors();
  auto shown = entry(root);
  EXPECT_EQ(shown["detail"], "The independent review still failed after the approved 2 revision(s).");
  // ASSERT, because the lines below read index 1.
  ASSERT_EQ(shown["revisions"].size(), 2u);
  EXPECT_EQ(shown["revisions"][1]["mission_status"], "blocked");
  auto question = platform::uuid::v5(root, "revision-limit-question");
  // The question's ID is derived from the root, so asking again would reuse it; the count must be
  // exactly one.
  EXPECT_EQ(column("SELECT count(*) AS value FROM questions WHERE id=?", question), "1");
  // The last review is step-b of the second revision, so its message ID is derived from that child
  // and not from the root.
  EXPECT_EQ(column("SELECT session_id AS value FROM questions WHERE id=?", question),
            column("SELECT session_id AS value FROM mission_commands WHERE message_id=?",
                   platform::uuid::v5(shown["revisions"][1]["child_id"].get<std::string>(), "step-b:attempt:1")))
      << "asked in the session of the last review";
}

// Cancels a step in mid-turn, so that its effects are uncertain, and follows the owner's way out:
// close the session, inspect the evidence, record a review, then prepare a follow-up.
TEST_F(MissionRoad, ACancelledStepIsReviewedBeforeItsFollowUpAndASupersededReviewStopsIt) {
  auto release = folder_.path() / "release";
  script({"hold " + release.string()});
  auto mid = ok(plan(platform::uuid::v4()))["id"].get<std::string>();
  ok({{"action", "start"}, {"id", mid}});
  auto a = platform::uuid::v5(mid, "step-a:attempt:1");
  // Cancelling before the agent is at work would leave no started execution to review.
  ASSERT_TRUE(eventually([&] { return entry(mid)["supervision"]["steps"][0]["state"] == "working"; }, 60s))
      << entry(mid).dump() << service_->errors();
  ok({{"action", "cancel"}, {"id", mid}});
  auto sid = column("SELECT session_id AS value FROM mission_commands WHERE message_id=?", a);
  Json inspect = {{"action", "inspect-effects"}, {"id", mid}, {"messageId", a}};
  ASSERT_TRUE(eventually([&] { return status(sid) != "working"; }, 60s));
  // An idle session is not enough: it could still change files, so it must be closed before its
  // effects count as final.
  EXPECT_EQ(missions(inspect).json()["error"], "Close the affected agent session before reviewing its final effects.");
  Json overview = {{"action", "inspect-recovery"}, {"id", mid}};
  ASSERT_EQ(act("control", {{"sessionId", sid}, {"control", "close"}}).status, 200);
  // Polled because the evidence may not be ready the moment the close request is answered.
  ASSERT_TRUE(eventually([&] { return missions(inspect).status == 200; }, 60s)) << missions(inspect).body;
  EXPECT_EQ(ok(overview)["steps"][0]["state"], "review_required");
  auto evidence = ok(inspect);
  auto digest = evidence["snapshot"].get<std::string>();
  EXPECT_EQ(evidence["evidence"]["sessionStatus"], "closed");

  // Every call has a new command ID, so each counts as a separate review and not as a repeat of
  // the one before.
  auto review = [&](const std::string& note, const std::string& snapshot) {
    return missions({{"action", "reconcile-effects"}, {"commandId", platform::uuid::v4()}, {"id", mid}, {"messageId", a},
                     {"decision", "no_effects_observed"}, {"note", note}, {"snapshot", snapshot}, {"acknowledge", true}});
  };
  // The note is exactly 19 characters long. With the same digest the longer note below gets past
  // this refusal, so the length is what is turned down, although the sentence also speaks of
  // acknowledging.
  EXPECT_THAT(review("Nineteen characters", digest).json()["error"].get<std::string>(), HasSubstr("acknowledge"));
  auto file = project_ / ".quorvel" / "workspaces" / sid / "src" / "app.js";
  ASSERT_TRUE(fs::exists(file));
  // The temporary stream closes at the end of the statement, so the change is on disk before the
  // next request. The digest taken earlier no longer matches the working copy.
  std::ofstream(file, std::ios::app) << "// changed\n";
  EXPECT_EQ(review("The working copy was checked by hand.", digest).json()["error"],
            "The saved execution or working files changed. Inspect the latest evidence before recording this review.");
  digest = ok(inspect)["snapshot"].get<std::string>();
  auto saved = review("The working copy was checked by hand.", digest);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["duplicate"], false);
  EXPECT_EQ(ok(overview)["steps"][0]["state"], "reviewed");

  // The steps are named in reverse, with the dependent one first. The draft's first step must
  // point to the saved review, so whoever picks it up can read what was found.
  auto follow = ok({{"action", "fork"}, {"commandId", platform::uuid::v4()}, {"id", mid},
                    {"stepIds", {"step-b", "step-a"}}});
  EXPECT_EQ(follow["status"], "draft");
  auto draft = entry(follow["id"]);
  EXPECT_EQ(draft["definition"]["title"], "Ship the page · follow-up");
  EXPECT_THAT(draft["definition"]["steps"][0]["instruction"].get<std::string>(),
              HasSubstr("vault_read entryId mission-reconciliation:"));
  // The working copy and digest are the same, but a newer review now stands. The draft was built
  // on the earlier one, so it can no longer start and stays a draft.
  ASSERT_EQ(review("A second look at the same working copy.", digest).status, 200);
  EXPECT_EQ(missions({{"action", "start"}, {"id", follow["id"]}}).json()["error"],
            "The effects review changed. Prepare a fresh follow-up draft from the latest evidence.");
  EXPECT_EQ(entry(follow["id"])["status"], "draft");
}

}  // namespace
}  // namespace quorvel::testing

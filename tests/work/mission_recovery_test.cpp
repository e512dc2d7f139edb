// Recovery of a stopped mission: the owner's effects review of an uncertain step
// delivery, the follow-up draft that relies on it, the read-only recovery overview, and
// a hypothetical outcome explored on a copy of the checkpoint store.
#include <gmock/gmock.h>

#include "platform/crypto.h"
#include "work/mission_forks.h"
#include "work/mission_fixture.h"

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* M1 = "55555555-5555-4555-8555-555555555551";

// Starts from a delivery of unknown outcome: the mission is cancelled, its session closed, and
// step-a has a delivered message and a queued command without a result.
class Recovery : public Missions {
 protected:
  void SetUp() override {
    Missions::SetUp();
    // The folder is named after the session and lies inside the project. The inspection compares a
    // workspace with its owner, so another location would be refused.
    workspace_ = project_ / ".quorvel" / "workspaces" / "s1";
    fs::create_directories(workspace_ / "src");
    std::ofstream(workspace_ / "src" / "app.js") << "console.log(1);\n";
    // The session is inserted directly as closed, because evidence from a session that is still
    // open is refused.
    hub().db([&](Connection& c) {
      c.run("INSERT INTO sessions(id,project,agent,workspace,provider_id,status,controls,created,updated,token) "
            "VALUES('s1',?,?,?,'claude','closed','{}','t0','t0','tok')",
            {project(), ADA, workspace_.string()});
    });
    mid_ = create(plan(M1));
    a_ = message_of(mid_, "step-a");
    // The status is set by SQL before any tick, so the engine has dispatched nothing and the rows
    // below are the mission's whole execution history.
    sql("UPDATE durable_missions SET status='cancelled' WHERE id=?", {mid_});
    sql("INSERT INTO mission_commands VALUES(?,?,'step-a','s1','queued',NULL,'t','t')", {a_, mid_});
    sql("INSERT INTO messages(id,session_id,body,source,status,created) VALUES(?,'s1','x','mission','delivered','t')", {a_});
  }
  // The body is taken by value, so adding the mission id does not touch the caller's object.
  Json act_on(Json body) {
    body["id"] = mid_;
    return engine().action(project(), body);
  }
  Json inspect() { return act_on({{"action", "inspect-effects"}, {"messageId", a_}}); }
  // The acknowledgement is a Json value and not a bool, so that a test can also send one of the
  // wrong type.
  Json review(const std::string& command_id, const std::string& note, const Json& snapshot, Json acknowledge = true) {
    return act_on({{"action", "reconcile-effects"}, {"commandId", command_id}, {"messageId", a_},
                   {"decision", "effects_accounted_for"}, {"note", note}, {"snapshot", snapshot},
                   {"acknowledge", acknowledge}});
  }
  Json overview() { return act_on({{"action", "inspect-recovery"}}); }

  fs::path workspace_;
  // The mission's id, and the id of step-a's message, which is also the key of its command row.
  std::string mid_, a_;
};

// At 33 characters it clears the minimum of twenty that a review note must have.
constexpr const char* NOTE = "Checked the working copy by hand.";

// Each case spoils one condition of an otherwise reviewable delivery and then repairs it. The
// statements need no WHERE clause because the fixture holds one mission, one session and one
// command.
TEST_F(Recovery, TheEvidenceIsRefusedUntilItCanNoLongerChange) {
  struct Case {
    const char* name;
    std::string setup, undo;
    std::string refusal;
  } cases[] = {
      {"a running mission", "UPDATE durable_missions SET status='running'",
       "UPDATE durable_missions SET status='cancelled'",
       "Cancel unfinished dispatch or wait for the mission to need attention before inspecting partial execution."},
      {"an open session", "UPDATE sessions SET status='idle'", "UPDATE sessions SET status='closed'",
       "Close the affected agent session before reviewing its final effects."},
      {"a checkpointed success", "UPDATE mission_commands SET status='checkpointed',result='{\"outcome\":\"succeeded\"}'",
       "UPDATE mission_commands SET status='queued',result=NULL",
       "This step already has a saved checkpoint; its execution cannot be reopened."},
      {"a reported success", "UPDATE mission_commands SET result='{\"outcome\":\"succeeded\"}'",
       "UPDATE mission_commands SET result=NULL",
       "A reported success needs independent artifact review, not permission to repeat its execution."},
      {"a workspace elsewhere", "UPDATE sessions SET workspace='" + (root_ / "ws").string() + "'",
       "UPDATE sessions SET workspace='" + workspace_.string() + "'",
       "The agent workspace does not match its saved owner."},
      {"an unassigned step", "UPDATE mission_commands SET session_id=''", "UPDATE mission_commands SET session_id='s1'",
       "Choose an existing assigned step from this mission."},
      {"an operation in flight",
       "INSERT INTO remote_operations VALUES('s1','op','/p','c','{}','running',NULL,NULL,'t')",
       "DELETE FROM remote_operations",
       "A managed operation is still active. Wait for its final or uncertain receipt before reviewing recovery."},
  };
  // The undo has to restore the fixture fully: a leftover from one case could trigger its refusal
  // in the next and hide the one expected there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql(c.setup);
    EXPECT_EQ(refusal([&] { inspect(); }), c.refusal);
    sql(c.undo);
  }
  // The folder is moved and not deleted, so the same files can come back for the checks on the
  // snapshot.
  fs::rename(workspace_, project_ / "moved");
  EXPECT_EQ(refusal([&] { inspect(); }), "Restore the agent workspace before reviewing partial effects.");
  // The link stands at the expected path and leads to the right files, yet it is refused: the
  // workspace must be a real folder in its own place.
  fs::create_directory_symlink(project_ / "moved", workspace_);
  EXPECT_EQ(refusal([&] { inspect(); }), "The agent workspace does not match its saved owner.");
  // Removing a symlink deletes the link and leaves its target, so the rename that follows can
  // bring the real folder back.
  fs::remove(workspace_);
  fs::rename(project_ / "moved", workspace_);

  auto evidence = inspect();
  // Files are listed by their path relative to the workspace, each with the SHA-256 of its
  // content.
  EXPECT_EQ(evidence["evidence"]["files"], (Json{{"src/app.js", platform::crypto::file_sha256_hex(workspace_ / "src" / "app.js")}}));
  // Repeating the inspection must give the same snapshot, since a review has to send back the
  // value it was based on.
  EXPECT_EQ(inspect()["snapshot"], evidence["snapshot"]);
  sql("UPDATE durable_missions SET status='awaiting_review' WHERE id=?", {mid_});
  EXPECT_EQ(inspect()["snapshot"], evidence["snapshot"]) << "an awaiting-review mission can be inspected too";
  sql("UPDATE messages SET status='uncertain'");
  // No file has changed here; the delivery status of the message is part of the snapshot too.
  EXPECT_NE(inspect()["snapshot"], evidence["snapshot"]);
}

TEST_F(Recovery, AReviewIsBoundToTheEvidenceItWasMadeFrom) {
  EXPECT_EQ(overview()["steps"][0]["state"], "review_required");
  auto digest = inspect()["snapshot"];
  auto invalid =
      "Describe the evidence and how partial or external effects were checked, then acknowledge that the original "
      "delivery will not be retried.";
  // The note is 23 characters long with its padding but 19 without it, so the length is measured
  // after trimming.
  EXPECT_EQ(refusal([&] { review(platform::uuid::v4(), "  nineteen characters  ", digest); }), invalid);
  // The text "true" does not count as an acknowledgement; it has to be the boolean.
  EXPECT_EQ(refusal([&] { review(platform::uuid::v4(), NOTE, digest, "true"); }), invalid);
  // A new file makes the digest taken above out of date, and a valid note does not help against
  // that.
  std::ofstream(workspace_ / "src" / "new.js") << "1;\n";
  EXPECT_EQ(refusal([&] { review(platform::uuid::v4(), NOTE, digest); }),
            "The saved execution or working files changed. Inspect the latest evidence before recording this review.");
  digest = inspect()["snapshot"];
  // The id is written in capitals here and in lower case in the repeat below, to show that both
  // name one review.
  auto first = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAA1";
  auto saved = review(first, "  exactly twenty chars  ", digest);
  EXPECT_EQ(saved["duplicate"], false);
  // Neither the case of the id nor the lost padding of the note makes this a new review. Twenty
  // characters after trimming is also the shortest note accepted.
  EXPECT_EQ(review("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaa1", "exactly twenty chars", digest)["duplicate"], true);
  // The same id with other words is no repeat, and it must not overwrite the saved review.
  EXPECT_EQ(refusal([&] { review(first, "another note of twenty", digest); }),
            "A different review already exists for this delivery.");
  // Of all the attempts, refused, accepted and repeated, one row remains.
  EXPECT_EQ(row("SELECT count(*) AS n FROM mission_reconciliations")["n"], 1);
  EXPECT_EQ(overview()["steps"][0]["state"], "reviewed");
  EXPECT_EQ(events(mid_).back(), "effects-reviewed");

  // The review is still stored, but it covers the files as they were; one appended line sends the
  // step back to needing a review.
  std::ofstream(workspace_ / "src" / "app.js", std::ios::app) << "// later\n";
  auto stale = overview()["steps"][0];
  EXPECT_EQ(stale["state"], "review_required");
  EXPECT_EQ(stale["detail"],
            "The reviewed effects changed. Inspect the existing review and current files; the saved permission cannot "
            "be reused.");
}

TEST_F(Recovery, AFollowUpCarriesUnfinishedStepsAndStopsOnceItsReviewIsReplaced) {
  // Each call uses a fresh command id, so no fork is taken for a repeat of an earlier one.
  auto fork = [&](Json steps) {
    return act_on({{"action", "fork"}, {"commandId", platform::uuid::v4()}, {"stepIds", steps}});
  };
  EXPECT_EQ(refusal([&] { fork({"step-a"}); }),
            "This step has uncertain or potentially partial execution. Reconcile its effects before planning a new "
            "attempt.");
  // step-a still lacks its review here, yet the answer is about the selection: the list of steps
  // is checked before their effects.
  EXPECT_EQ(refusal([&] { fork({"step-a", "step-a"}); }), "Select unfinished steps for a follow-up plan.");
  EXPECT_EQ(refusal([&] { fork({"step-z"}); }), "Choose steps from this mission.");
  // Only step-a needs a review. step-b has no command row, so it has no partial execution to
  // account for.
  review(platform::uuid::v4(), NOTE, inspect()["snapshot"]);
  // The steps are given in reverse, and both the draft and the stored selection come out in the
  // order of the source mission.
  auto made = fork({"step-b", "step-a"});
  auto follow = made["id"].get<std::string>();
  EXPECT_EQ(made["status"], "draft");
  EXPECT_EQ(made["sourceMission"], mid_);
  auto draft = mission(follow);
  auto spec = platform::parse_json(draft["definition"].get<std::string>());
  EXPECT_EQ(spec["title"], "Ship the page · follow-up");
  EXPECT_EQ(spec["steps"][0]["id"], "step-a");
  EXPECT_EQ(spec["steps"][1]["dependsOn"], Json::array({"step-a"})) << "a selected prerequisite is kept";
  auto instruction = spec["steps"][0]["instruction"].get<std::string>();
  EXPECT_THAT(instruction, ::testing::StartsWith(
                               "Before any new execution, read the complete owner effects review using vault_read "
                               "entryId mission-reconciliation:"));
  EXPECT_THAT(instruction, HasSubstr("vault_read entryId mission:" + mid_));
  // The delivery left no result behind, so the follow-up has no earlier attempt to quote and says
  // null.
  EXPECT_THAT(instruction, HasSubstr("\"previousAttempt\": null"));
  auto selection = platform::parse_json(row("SELECT selection FROM mission_forks WHERE child_id=?", {follow})["selection"].get<std::string>());
  EXPECT_EQ(selection["steps"], Json::array({"step-a", "step-b"}));

  // The call passes by not throwing: the review that the draft was built on is still the current
  // one.
  work::mission_forks::validate_execution(engine(), project(), draft);
  // A review under a new command id replaces the earlier one, even though the working copy and its
  // snapshot are unchanged.
  review(platform::uuid::v4(), "A second look at the same copy.", inspect()["snapshot"]);
  // The draft is tied to the review it was made from and not merely to the state of the files, so
  // an equal snapshot does not save it.
  EXPECT_EQ(refusal([&] { act("start", follow); }),
            "The effects review changed. Prepare a fresh follow-up draft from the latest evidence.");
  EXPECT_EQ(status(follow), "draft");
}

TEST_F(Recovery, AFollowUpWaitingForABusyAgentIsCheckedOnlyWhenItsStepIsQueued) {
  review(platform::uuid::v4(), NOTE, inspect()["snapshot"]);
  auto follow = act_on({{"action", "fork"}, {"commandId", platform::uuid::v4()}, {"stepIds", {"step-a"}}})["id"]
                    .get<std::string>();
  // The start succeeds because the review has not been replaced yet; the replacement comes while
  // the step is waiting.
  act("start", follow);
  // Ada is busy with a step of another, paused mission.
  add_session("s-busy", "idle", ADA);
  auto other = create(plan("55555555-5555-4555-8555-555555555552"));
  // A paused mission is not advanced by the ticks, so its command stays queued and keeps Ada busy.
  sql("UPDATE durable_missions SET status='paused' WHERE id=?", {other});
  sql("INSERT INTO mission_commands VALUES('busy-step',?,'step-a','s-busy','queued',NULL,'t','t')", {other});
  // This replaces the review that the running follow-up relies on.
  review(platform::uuid::v4(), "A second look at the same copy.", inspect()["snapshot"]);

  engine().tick();
  EXPECT_EQ(status(follow), "running") << "a waiting step does not recheck the reviews";
  EXPECT_TRUE(command(follow, "step-a").is_null());
  // Cancelling the other mission frees Ada, so the next tick gets as far as queueing the step,
  // where the reviews are checked.
  sql("UPDATE durable_missions SET status='cancelled' WHERE id=?", {other});
  engine().tick();
  EXPECT_EQ(status(follow), "needs_attention");
  EXPECT_EQ(detail(follow), "The effects review changed. Prepare a fresh follow-up draft from the latest evidence.");
  EXPECT_TRUE(command(follow, "step-a").is_null()) << "nothing was queued";
}

// A saved failure is a known outcome, so repeating the step needs no review as long as its session
// has no managed operations.
TEST_F(Recovery, ACleanlyReportedFailureNeedsNoReviewButAnyManagedOperationDoes) {
  sql("UPDATE mission_commands SET status='checkpointed',result='{\"outcome\":\"failed\"}'");
  // The row is read after the update, since requires_review judges the command it is handed.
  auto command = row("SELECT * FROM mission_commands WHERE message_id=?", {a_});
  auto needs = [&] { return hub().db([&](Connection& c) { return work::mission_forks::requires_review(c, command); }); };
  EXPECT_FALSE(needs());
  // Even a completed operation calls for a review: its effect outside the working copy would not
  // be undone by repeating the step.
  sql("INSERT INTO integration_requests VALUES('s1','r','{}','completed','{}')");
  EXPECT_TRUE(needs());
  EXPECT_EQ(overview()["steps"][0]["state"], "review_required");
  EXPECT_EQ(overview()["steps"][0]["managedEffects"]["receipts"].size(), 1u);
}

// Takes a mission through a real run up to a failed step-a, so that a checkpoint store exists to
// be copied.
class Alternatives : public Missions {
 protected:
  void SetUp() override {
    Missions::SetUp();
    session_of(ADA);
    session_of(BYTE);
    mid_ = running(plan(M1));
    // The order matters: this tick queues step-a, the delivery puts its session to work, the
    // report and the end of the turn settle the result, and the second tick takes it into the
    // checkpoint.
    engine().tick();
    deliver();
    report_step(mid_, "step-a", "failed");
    end_turn("s-" + std::string(ADA));
    engine().tick();
  }
  // The review id is sent as the command id and also names the database copy made for the review.
  Json explore(const std::string& review, const std::string& outcome, const std::string& step = "step-a") {
    return engine().action(project(), {{"action", "explore-alternative"}, {"commandId", review}, {"id", mid_},
                                       {"stepId", step}, {"outcome", outcome}});
  }
  // A hash of the store file shows any write to it, including one that leaves the mission's row as
  // it was.
  std::string store_sha() { return platform::crypto::file_sha256_hex(data_ / "mission-checkpoints.db"); }
  std::string mid_;
};

TEST_F(Alternatives, AHypotheticalOutcomeIsWorkedOutOnACopyOnly) {
  // step-a failed, so step-b cannot run; without this starting point the hypothetical success
  // would change nothing.
  ASSERT_EQ(status(mid_), "blocked");
  auto before = store_sha();
  auto stored = mission(mid_);
  auto review = platform::uuid::v4();
  auto answer = explore(review, "succeeded");
  EXPECT_EQ(answer["duplicate"], false);
  auto checkpoint = answer["result"]["checkpoint"];
  EXPECT_EQ(checkpoint["steps"]["step-a"]["result"]["outcome"], "succeeded");
  EXPECT_EQ(checkpoint["steps"]["step-b"]["status"], "suspended") << "the dependent step would now run";
  EXPECT_EQ(answer["result"]["agentsStarted"], false);
  EXPECT_EQ(store_sha(), before);
  EXPECT_EQ(mission(mid_), stored);
  EXPECT_TRUE(fs::exists(data_ / "mission-alternatives" / (review + ".db")));
  // The same id with the same outcome returns the saved answer as a duplicate; with another
  // outcome, as in the next check, it is refused.
  EXPECT_EQ(explore(review, "succeeded")["duplicate"], true);
  EXPECT_EQ(refusal([&] { explore(review, "blocked"); }), "This alternative ID was used for different evidence.");
  EXPECT_EQ(refusal([&] { explore(platform::uuid::v4(), "skipped"); }), "Choose an alternative reported outcome.");
  // step-b has not run, so it has no reported result that could be replaced.
  EXPECT_EQ(refusal([&] { explore(platform::uuid::v4(), "failed", "step-b"); }),
            "Choose a completed checkpoint with a reported result.");
}

TEST_F(Alternatives, AFailedOrInterruptedReviewIsKeptAndNeverReplayed) {
  // The script exits with 0 but writes no answer, only a line to standard error. That is enough to
  // fail the review, and the line reaches the refusal with its newline.
  helper_script("cat >/dev/null; echo 'no copy for you' >&2");
  auto failed = platform::uuid::v4();
  EXPECT_EQ(refusal([&] { explore(failed, "succeeded"); }), "Alternative checkpoint unavailable: no copy for you\n");
  EXPECT_EQ(row("SELECT status FROM mission_alternatives WHERE id=?", {failed})["status"], "failed");
  EXPECT_TRUE(fs::exists(data_ / "mission-alternatives" / (failed + ".db")));
  // The failed review has used up its id, so a new attempt needs a new one.
  EXPECT_EQ(refusal([&] { explore(failed, "succeeded"); }),
            "This review did not finish. Its checkpoint is retained; create a new review instead of replaying it.");

  // Puts the row in the state of a review cut off midway; starting the service again must mark it
  // interrupted and not resume it.
  sql("UPDATE mission_alternatives SET status='running'");
  start();
  EXPECT_EQ(row("SELECT status FROM mission_alternatives WHERE id=?", {failed})["status"], "interrupted");
  // Adds 49 rows, from 1 to 49, to the interrupted one, which makes exactly 50. Failed and
  // interrupted reviews count towards the limit as well.
  for (int i = 1; i < 50; ++i)
    sql("INSERT INTO mission_alternatives(id,project,status) VALUES(?,?,'failed')", {std::to_string(i), project()});
  EXPECT_EQ(refusal([&] { explore(platform::uuid::v4(), "succeeded"); }),
            "This project has reached the current 50 saved alternative-review limit.");
}

}  // namespace
}  // namespace quorvel::testing

// The run of a reviewed task from its queued row to its end, with scripted agents.
#include <gtest/gtest.h>

#include <future>

#include "platform/errors.h"
#include "project/pipeline_fixture.h"
#include "project/project_profiles.h"
#include "service/hive_adapter.h"
#include "support/check_runner.h"

namespace quorvel::project {
namespace {

using Pipeline = PipelineFixture;

// Follows one run from its row to the owner's apply and checks what each stage leaves in the job
// folder: the two copies, the diff, the check results, the review and the manifest. The project
// folder itself is written only by the final change() call.
TEST_F(Pipeline, APassingTaskAwaitsReviewAndTheOwnersApplyWritesTheFolder) {
  const auto rid = start(body());
  const Json row = finish(rid);
  EXPECT_EQ(row["status"], "awaiting_review");
  EXPECT_EQ(row["outcome"], "passed");
  EXPECT_EQ(row["coding"], "Reviewing");
  // The whole list is compared, so an extra event fails the test as surely as a missing or
  // reordered one. A repair or an unsent receipt would show up here.
  EXPECT_EQ(event_types(rid), (std::vector<std::string>{"task.created", "project.snapshot", "project.coding",
                                                         "project.checks", "project.review", "test.completed"}));

  // The snapshot has to keep the original text while the candidate carries the proposal. The diff
  // is the difference between these two, so a stage that wrote into the snapshot would spoil it.
  EXPECT_EQ(testing::read_text(job(rid) / "snapshot" / "src" / "app.js"), "console.log(1);\n");
  EXPECT_EQ(testing::read_text(job(rid) / "candidate" / "src" / "app.js"), "console.log(2);\n");
  EXPECT_EQ(testing::read_text(job(rid) / "changes.diff"),
            "--- current/src/app.js\n+++ proposed/src/app.js\n@@ -1 +1 @@\n-console.log(1);\n+console.log(2);\n");
  const Json manifest = read(rid, "manifest.json");
  // The manifest holds a digest of the results file as it lies on disk. Rewriting
  // validation-results.json after the manifest, even with equal content in another layout, breaks
  // this match.
  EXPECT_EQ(manifest["validationSHA256"], service::digest(job(rid) / "validation-results.json"));
  // A braced JSON value with one string is an array of one element, not a plain string, so this
  // expects a list.
  EXPECT_EQ(manifest["changedFiles"], Json{"src/app.js"});
  EXPECT_EQ(manifest["workflowHash"], fingerprint());
  EXPECT_EQ(manifest["editableSvg"], true);
  EXPECT_EQ(read(rid, "validation-results.json")["checks"][0]["name"], "Syntax src/app.js");
  EXPECT_EQ(read(rid, "result.json")["outcome"], "passed");
  // Suspended means the run still waits for the owner. The task is not finished by a good review,
  // only made ready for the apply below.
  EXPECT_EQ(read(rid, "review-checkpoint.json")["status"], "suspended");
  EXPECT_EQ(read(rid, "progress.json"),
            Json({{"stage", "ready"}, {"summary", "Review the changes and independent findings before applying."}}));
  EXPECT_EQ(read(rid, "proposal.json")["changedFiles"], Json{"src/app.js"});
  EXPECT_EQ(read(rid, "proposal.json")["parentId"], nullptr);
  EXPECT_EQ(read(rid, "handoffs.json"), Json::array());  // no hive manager here
  EXPECT_EQ(read(rid, "testing-review.json")["role"]["name"], normalize()["reviewer"]["name"]);
  EXPECT_EQ(read(rid, "command-progress.json")["running"], false);

  const auto turns = asked();
  // Fatal on a wrong count, because the lines below index both turns.
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].office, "quorvel-coding-ada");  // the team's saved assignment pins both agents
  // Fixes the layout of the author's prompt: title, description, then the files in path order with
  // their full text.
  EXPECT_NE(turns[0].prompt.find("\nTASK: Log two\nLog the number two instead of one.\nFILE README.md\n# Demo\n\nFILE "
                                 "src/app.js\nconsole.log(1);\n"),
            std::string::npos);
  EXPECT_EQ(turns[1].office, "quorvel-testing-scout");
  EXPECT_NE(turns[1].prompt.find("\nTASK Log the number two instead of one.\nCURRENT PROPOSED FILES\n"), std::string::npos);
  EXPECT_EQ(turns[1].prompt.find("Log two"), std::string::npos);  // the reviewer is not told the title
  // The reviewer gets the proposed files as the current source and the diff under a label that
  // says it is history, so that removed lines are not taken for code that still exists.
  EXPECT_NE(turns[1].prompt.find("HISTORICAL DIFF (not the current source)\n--- current/src/app.js"), std::string::npos);
  EXPECT_NE(turns[1].prompt.find("ACTUAL CHECKS\nSyntax src/app.js: PASS"), std::string::npos);

  EXPECT_EQ(change(*runner, rid)["status"], "applied");
  EXPECT_EQ(testing::read_text(site / "src" / "app.js"), "console.log(2);\n");
}

// Whether a pass ends awaiting review: the checks, the browser evidence and the last
// review must all pass, and no finding may be a blocking clause.
TEST_F(Pipeline, WhatAPassNeeds) {
  // The label at the start of a finding decides first: "VERIFIED BLOCKING ..." passes. Wording
  // counts too: an IMPROVEMENT that "silently overwrites" fails, while "causes no data loss"
  // passes because the loss is denied. Readiness must be a JSON boolean, so the text "true" fails.
  // Missing or unavailable browser evidence does not block; evidence that is available and did not
  // pass does.
  const struct {
    const char* name;
    Json review;
    std::optional<Json> browser;
    std::string status;
  } cases[] = {
      {"verified", verdict(true, {"VERIFIED BLOCKING words after the label do not count."}), std::nullopt, "awaiting_review"},
      {"blocking", verdict(true, {"BLOCKING Saving drops the draft."}), std::nullopt, "failed"},
      {"not ready", verdict(false, Json::array()), std::nullopt, "failed"},
      {"ready as text", Json{{"summary", "Reviewed."}, {"findings", Json::array()}, {"readyForHumanReview", "true"}}, std::nullopt, "failed"},
      {"silent overwrite", verdict(true, {"IMPROVEMENT Import silently overwrites newer edits."}), std::nullopt, "failed"},
      {"negated loss", verdict(true, {"IMPROVEMENT Saving causes no data loss."}), std::nullopt, "awaiting_review"},
      {"browser failed", verdict(true), Json{{"available", true}, {"passed", false}}, "failed"},
      {"browser unavailable", verdict(true), Json{{"available", false}, {"detail", "none"}}, "awaiting_review"},
  };
  for (const auto& c : cases) {
    // A failing first review leads to a repair and a second review. Scripting the same verdict
    // twice keeps the repair from changing the expected end.
    reviewer = {[&](const Turn&) { return c.review; }, [&](const Turn&) { return c.review; }};
    browser = c.browser;
    const auto rid = start(body());
    EXPECT_EQ(finish(rid)["status"], c.status) << c.name;
    // The outcome here is "failed", a verdict on finished work. A run that broke off has the
    // outcome "error" instead.
    EXPECT_EQ(read(rid, "result.json")["outcome"], c.status == "failed" ? "failed" : "passed") << c.name;
  }
}

TEST_F(Pipeline, ABlockingFindingFailsTheTaskAfterOneRepair) {
  reviewer = {[](const Turn&) { return verdict(true, {"BLOCKING The number is wrong."}); },
              [](const Turn&) { return verdict(true, {"BLOCKING Still wrong."}); }};
  // The repair proposes a different file from the first answer. That shows whether it builds on
  // the candidate: src/app.js must still count as changed although the second proposal does not
  // mention it.
  author = {[](const Turn&) { return proposal("src/app.js", "console.log(2);\n"); },
            [](const Turn&) { return proposal("src/extra.js", "console.log(3);\n"); }};
  const auto rid = start(body());
  const Json row = finish(rid);
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["outcome"], "failed");
  EXPECT_EQ(row["coding"], "Needs human");
  EXPECT_EQ(read(rid, "result.json")["outcome"], "failed");
  // A negative verdict still ends at stage "ready", since there is a complete review to read.
  // Stage "failed" belongs to runs that ended in an error.
  EXPECT_EQ(read(rid, "progress.json")["stage"], "ready");
  const auto turns = asked();
  ASSERT_EQ(turns.size(), 4u);  // author, reviewer, repair, reviewer: never a second repair
  EXPECT_NE(turns[2].prompt.find("\nREPAIR ATTEMPT 1 OF 1. Preserve"), std::string::npos);
  // The repair prompt must carry the finding it has to answer, and below it the files of the
  // candidate, not those of the snapshot.
  EXPECT_NE(turns[2].prompt.find("BLOCKING The number is wrong."), std::string::npos);
  EXPECT_NE(turns[2].prompt.find("\nCURRENT CANDIDATE\nFILE README.md"), std::string::npos);
  // The first pass's evidence is kept; the second pass covers both changes.
  EXPECT_EQ(platform::parse_json(testing::read_text(job(rid) / "review-attempt-1" / "manifest.json"))["changedFiles"],
            Json{"src/app.js"});
  EXPECT_TRUE(fs::exists(job(rid) / "review-attempt-1" / "testing-review.json"));
  EXPECT_EQ(read(rid, "manifest.json")["changedFiles"], (Json{"src/app.js", "src/extra.js"}));
  // The top-level review file belongs to the latest pass. The first one survives only in
  // review-attempt-1, so the copy must be made before the second review is saved.
  EXPECT_EQ(read(rid, "testing-review.json")["findings"], Json{"BLOCKING Still wrong."});
}

TEST_F(Pipeline, AFailedRepairKeepsTheFirstReview) {
  reviewer = {[](const Turn&) { return verdict(false); }};
  // The second answer is the repair, and its path leaves the project, so it is refused.
  author = {[](const Turn&) { return proposal("src/app.js", "console.log(2);\n"); },
            [](const Turn&) { return proposal("../outside.js", "x"); }};
  const auto rid = start(body());
  EXPECT_EQ(finish(rid)["status"], "failed");
  // The repair's failure is recorded in a file of its own beside the review, which stays in place
  // as the result the owner reads.
  EXPECT_EQ(read(rid, "repair-error.json")["attempt"], 1);
  EXPECT_EQ(read(rid, "repair-error.json")["reviewRetained"], true);
  // The run closes as a completed test with a failed verdict, not with task.failed: a useless
  // repair does not turn a finished review into an error.
  EXPECT_EQ(event_types(rid).back(), "test.completed");
  // Author, reviewer, repair. The refused repair gets neither a correction turn nor a review.
  EXPECT_EQ(asked().size(), 3u);
}

TEST_F(Pipeline, AProposalThatBreaksTheFileRulesIsCorrectedOnce) {
  // The path begins inside tests/, but its first ".." returns to the project root and the second
  // climbs above it. A check of the leading folder alone would let it through.
  author = {[](const Turn&) { return proposal("tests/../../escape.js", "x"); },
            [](const Turn&) { return proposal("src/app.js", "console.log(2);\n"); }};
  const auto rid = start(body());
  EXPECT_EQ(finish(rid)["status"], "awaiting_review");
  // The refused proposal is kept as it came, under a separate name, so it can be examined even
  // though the run went on to pass.
  EXPECT_EQ(read(rid, "coding-rejected.json")["files"][0]["path"], "tests/../../escape.js");
  const auto turns = asked();
  // Author, correction, reviewer. The correction is not the repair: it comes before any check or
  // review has run.
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_NE(turns[1].prompt.find("\nVALIDATION FEEDBACK: Unsupported file path: tests/../../escape.js. Parent folders "
                                 "(\"..\") are not allowed."),
            std::string::npos);

  // Two unusable answers in a row end the run. The second is an empty object with no files at all,
  // and the outcome is "error" because nothing was there to review.
  author = {[](const Turn&) { return proposal("secret.js", "x"); }, [](const Turn&) { return Json::object(); }};
  const auto second = start(body());
  EXPECT_EQ(finish(second)["status"], "failed");
  EXPECT_EQ(read(second, "result.json"),
            Json({{"outcome", "error"}, {"error", "Coding returned no supported changes."}, {"applied", false}}));
}

TEST_F(Pipeline, FailuresOfTheRunAreRecordedWithTheirMessage) {
  const struct {
    const char* name;
    Answer answer;
    std::string message;
  } cases[] = {
      {"unchanged", [](const Turn&) { return proposal("src/app.js", "console.log(1);\n"); },
       "The proposal contains no changes."},
      {"agent", [](const Turn&) -> Json { throw std::runtime_error("The agent stopped without a result."); },
       "The agent stopped without a result."},
  };
  for (const auto& c : cases) {
    // Only one answer is scripted per case: neither an unchanged file nor a failing agent is
    // expected to earn a correction turn.
    author = {c.answer};
    const auto rid = start(body());
    const Json row = finish(rid);
    EXPECT_EQ(row["status"], "failed") << c.name;
    EXPECT_EQ(row["outcome"], "error") << c.name;
    EXPECT_EQ(event_types(rid).back(), "task.failed") << c.name;
    EXPECT_EQ(read(rid, "result.json")["error"], c.message) << c.name;
    // The message must arrive unaltered in both files, so the text of an exception thrown in a
    // turn is text the owner will read.
    EXPECT_EQ(read(rid, "progress.json"), Json({{"stage", "failed"}, {"summary", c.message}})) << c.name;
  }
}

TEST_F(Pipeline, CancelDuringTheAuthorTurnEndsCancelled) {
  author = {until_cancelled()};
  const auto rid = start(body());
  // Waits up to 30 seconds (3000 passes of 10 ms) for the author to be asked. Cancelling earlier
  // could hit the run before its turn and test the queued case instead.
  for (int pass = 0; pass < 3000 && asked().empty(); ++pass) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cancel(*runner, rid), Json({{"cancellationRequested", true}}));
  const Json row = finish(rid);
  EXPECT_EQ(row["status"], "cancelled");
  EXPECT_EQ(row["outcome"], "cancelled");
  EXPECT_EQ(event_types(rid).back(), "task.cancelled");
  EXPECT_EQ(read(rid, "result.json")["outcome"], "cancelled");
  EXPECT_EQ(read(rid, "progress.json")["summary"], "Cancelled by you. Project files were not changed.");
  // The manifest is written after a proposal is in place, so a run cancelled during the author's
  // turn must not have one.
  EXPECT_FALSE(fs::exists(job(rid) / "manifest.json"));
  // The answer depends on the state: a live run is told that cancellation was requested, an ended
  // one that it is cancelled already. Repeating the call is therefore harmless.
  EXPECT_EQ(cancel(*runner, rid), Json({{"cancelled", true}}));
  EXPECT_EQ(testing::read_text(site / "src" / "app.js"), "console.log(1);\n");
}

TEST_F(Pipeline, ATaskCancelledWhileQueuedStopsBeforeAnyCopy) {
  std::promise<void> release;
  // This job holds the pool until the promise is set, which keeps the task queued while it is
  // cancelled. The future is shared because a shared future can be copied, and with it the lambda
  // that holds it.
  runner->pool.submit([gate = release.get_future().share()] { gate.wait(); });
  const auto rid = start(body());
  EXPECT_EQ(cancel(*runner, rid), Json({{"cancellationRequested", true}}));
  // Must come before finish(), which would otherwise wait for a run stuck behind the gate.
  release.set_value();
  EXPECT_EQ(finish(rid)["status"], "cancelled");
  // No snapshot and no turn: the run has to look at the cancellation before its first piece of
  // work, not just between later stages.
  EXPECT_FALSE(fs::exists(job(rid) / "snapshot"));
  EXPECT_TRUE(asked().empty());
}

// A check that runs past its limit is stopped with everything it started.
TEST_F(Pipeline, ACheckThatOutlivesItsTimeOutFailsTheTaskAndLeavesNoProcess) {
  // Becomes the argument of the spawned sleep, by which that process can be found after the check
  // that started it has gone.
  const std::string marker = testing::process_marker();
  author = {[&](const Turn&) {
    // The script starts a second process, then writes "started", then keeps itself alive with a
    // timer. The order matters: once the file exists, spawn has already been called. Ignored stdio
    // keeps the sleep from holding the check's output open.
    return proposal("src/slow.test.js", "const { spawn } = require('node:child_process');\n"
                                        "spawn('sleep', ['" + marker + "'], { stdio: 'ignore' });\n"
                                        "require('node:fs').writeFileSync('started', '');\n"
                                        "setInterval(() => {}, 1000);\n");
  }};
  services.process = [](service::Runner& runner, const std::string& rid, const std::vector<std::string>& args,
                        const fs::path& cwd, int timeout) {
    // Shortens only the test run to 2 seconds. The syntax checks keep their own limit, so the
    // time-out can come only from the script above.
    return process(runner, rid, args, cwd, args.at(1) == "--test" ? 2 : timeout);
  };
  const auto rid = start(body());
  const Json row = finish(rid);
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(read(rid, "result.json")["error"], "The office operation timed out.");
  // Without this the next line would prove nothing: a marker is also gone if the sleep was never
  // started.
  ASSERT_TRUE(fs::exists(job(rid) / "candidate" / "started"));
  EXPECT_TRUE(testing::marked_gone(marker));
  const Json progress = read(rid, "command-progress.json");
  EXPECT_EQ(progress["running"], false);
  // A stopped command has no exit code, and the file must leave the member out instead of showing
  // a made-up number.
  EXPECT_FALSE(progress.contains("exitCode"));
}

TEST_F(Pipeline, ChecksThatAlterTheCopiesFailTheTask) {
  author = {[](const Turn&) {
    // The script rewrites src/app.js, a file the proposal left alone, while the checks run in the
    // candidate. The check itself succeeds, so only a comparison of the copies afterwards can
    // notice the change.
    return proposal("src/tamper.test.js", "require('node:fs').writeFileSync('src/app.js', 'console.log(9);\\n');\n");
  }};
  const auto rid = start(body());
  EXPECT_EQ(finish(rid)["status"], "failed");
  EXPECT_EQ(read(rid, "result.json")["error"], "The review copies changed during testing.");
}

TEST_F(Pipeline, ACheckpointThatIsNotSuspendedFailsTheTask) {
  services.checkpoint = [](service::Runner&, const std::string&, const std::string&) {
    // "success" is no error in itself, but it is not the state of a run that waits for the owner.
    // The pipeline must insist on "suspended".
    return Json{{"status", "success"}};
  };
  const auto rid = start(body());
  EXPECT_EQ(finish(rid)["status"], "failed");
  EXPECT_EQ(read(rid, "result.json")["error"], "The review checkpoint could not be saved.");
}

TEST_F(Pipeline, ASavedWorkflowThatNoLongerMatchesFailsBeforeAnyCopy) {
  const auto rid = start(body());
  // This run only serves to produce a valid project.json; its result does not matter.
  finish(rid);
  // A run that finds its saved fingerprint changed: the job is run again on a fresh row.
  const auto again = runner->store.create(platform::uuid::v4(), "Again", "Another description here.", "project").first;
  Json meta = read(rid, "project.json");
  meta["workflowHash"] = std::string(64, '0');
  // The row was created directly in the store without start(), so the job folder and its
  // project.json have to be made by hand.
  fs::create_directories(job(again));
  testing::write_text(job(again) / "project.json", platform::json_text(meta));
  // Called on this thread, not through the pool, so the record can be read at once without
  // finish().
  run(*runner, again, services);
  EXPECT_EQ(shared::record(*runner, again)["status"], "failed");
  EXPECT_EQ(read(again, "result.json")["error"], "The saved task workflow changed.");
  EXPECT_FALSE(fs::exists(job(again) / "snapshot"));
}

// Checks run the project's code in the candidate: a named pipe one leaves where the repair
// writes is replaced, never opened (opening it would wait for a writer forever).
TEST_F(Pipeline, APipeLeftInTheCandidateIsReplacedByTheRepair) {
  // The script swallows errors, so without mkfifo no pipe would appear and the test would pass
  // without testing anything.
  ASSERT_TRUE(platform::process::which("mkfifo"));
  // The first check run leaves a pipe at src/extra.js, and the repair then writes that same path.
  // In the second check run mkfifo fails because the file exists; the empty catch keeps that from
  // failing the check.
  author = {[](const Turn&) {
              return proposal("src/pipe.test.js",
                              "try { require('node:child_process').execFileSync('mkfifo', ['src/extra.js']); } catch {}\n");
            },
            [](const Turn&) { return proposal("src/extra.js", "console.log(3);\n"); }};
  reviewer = {[](const Turn&) { return verdict(true, {"BLOCKING src/extra.js is missing."}); }};
  const auto rid = start(body());
  EXPECT_EQ(finish(rid)["status"], "awaiting_review");
  // symlink_status does not follow links, so a link to a regular file would not be accepted here.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(job(rid) / "candidate" / "src" / "extra.js")));
  EXPECT_EQ(testing::read_text(job(rid) / "candidate" / "src" / "extra.js"), "console.log(3);\n");
}

// A service that stops while a check runs ends the check at once and records nothing:
// the start-up recovery marks the run interrupted.
TEST_F(Pipeline, AStopOfTheServiceLeavesTheRunToTheStartUpRecovery) {
  author = {[](const Turn&) { return proposal("src/slow.test.js", "setInterval(() => {}, 1000);\n"); }};
  const auto rid = start(body());
  // Waits until the progress file names the test command, so that the stop hits a running check.
  // The file may not exist yet in early passes, hence the read that allows for its absence.
  for (int pass = 0; pass < 3000; ++pass) {
    const auto text = platform::files::read_file_if_exists(job(rid) / "command-progress.json");
    if (text && text->find("--test") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  runner->pool.shutdown();
  EXPECT_EQ(shared::record(*runner, rid)["status"], "testing");  // not failed by the check's own time-out
  EXPECT_FALSE(fs::exists(job(rid) / "result.json"));
  // Until this call the row still says "testing". Recovery is what tells an abandoned run from a
  // live one.
  store->recover();
  EXPECT_EQ(shared::record(*runner, rid)["status"], "interrupted");
}

// Runs the same pipeline with a hive, so that receipts between the agents are really sent.
class PipelineWithHive : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    hive = std::make_unique<service::HiveAdapter>("node", data);
    // The fixture's first runner was built without a hive. Its pool is stopped before it is
    // replaced, and its node value is read while it still exists, since the assignment destroys it
    // only after the new runner is complete. The new runner gets a bare pointer, so the hive must
    // be created first.
    runner->pool.shutdown();
    runner = std::make_unique<service::Runner>(*store, data, runner->node, service::PROJECT(), hive.get());
  }
  void TearDown() override {
    // Takes things down in the reverse order of SetUp: the fixture first, then the hive its runner
    // points to.
    PipelineFixture::TearDown();
    hive->close();
  }
  std::unique_ptr<service::HiveAdapter> hive;
};

TEST_F(PipelineWithHive, ReceiptsFollowTheTask) {
  const auto rid = start(body());
  EXPECT_EQ(finish(rid)["status"], "awaiting_review");
  const Json receipts = read(rid, "handoffs.json");
  ASSERT_EQ(receipts.size(), 2u);  // proposal ready, then review returned
}

// Once the author's work is done, a receipt that cannot be sent is recorded as such;
// the task's outcome never depends on it.
TEST_F(PipelineWithHive, AFailedReceiptAfterTheAuthorTurnIsNoFailedTask) {
  author = {[&](const Turn&) {
    // Closing inside the turn lets everything up to the author's answer work normally, so only the
    // later receipts fail.
    hive->close();
    return proposal("src/app.js", "console.log(2);\n");
  }};
  const auto rid = start(body());
  EXPECT_EQ(finish(rid)["status"], "awaiting_review");
  const auto types = event_types(rid);
  EXPECT_EQ(std::count(types.begin(), types.end(), "team.receipt_failed"), 3);  // hand-over, return, board
  // Failed receipts appear as events but must not be listed as hand-offs, because nothing was
  // delivered.
  EXPECT_EQ(read(rid, "handoffs.json"), Json::array());
}

}  // namespace
}  // namespace quorvel::project

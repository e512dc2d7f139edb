// The apply of reviewed pilot runs refuses before it writes anything, and the start-up
// recovery settles an apply that a crash cut short.
#include <gtest/gtest.h>

#include "pilot_fixture.h"
#include "platform/errors.h"
#include "service/review_checkpoint.h"

namespace quorvel::testing {
namespace {

using shared::apply_task;
using shared::recover_applies;

// Helpers for building a run that is ready to apply and for reading back what became of it. The
// review workflow is not started here, so a test that wants apply_task to reach the copying must
// first call service::checkpoint with "start".
class PilotApply : public PilotFixture {
 public:
  // The run folder is built from the world as it stands at the call. An edit to the world
  // therefore has to come after reviewed(), or the snapshot would already hold it and nothing
  // would differ. By default two of the four world files get proposed texts.
  std::string reviewed(const std::vector<std::string>& changed = {"index.html", "style.css"}) {
    const std::string rid = run("coding", "awaiting_review", "passed");
    pilot_folder(rid, changed);
    return rid;
  }

  // Applies and returns the refusal's text.
  std::string refusal(const std::string& rid) {
    // Any standard exception counts as a refusal, so the caller has to compare the text to know
    // which check or step ended the apply.
    try {
      apply_task(runner, rid);
    } catch (const std::exception& error) {
      return error.what();
    }
    // Matches none of the expected texts, so an apply that goes through by mistake shows up as a
    // failed comparison.
    return "(applied)";
  }

  std::string world(const std::string& name) { return read(root / "world" / name); }
};

TEST_F(PilotApply, RefusesBeforeWritingAnything) {
  // Both conditions are covered: "applying" with "passed" fails on its status alone,
  // "awaiting_review" with "failed" on its outcome alone.
  const std::string only = "Only a completed proposal that passed checks can be applied.";
  // Covers an empty change list as well as one that names office-panel.mjs. That file does exist
  // in the world, and index.html beside it in the list does not make the proposal acceptable.
  const std::string unsupported = "The proposal contains unsupported file changes.";
  const std::string world_changed =
      "The world changed since this proposal was created. Submit the task again to use the latest version.";
  // The table only stores the prepare functions; each runs inside the loop below, after the
  // previous case has been cleaned up. The lambdas capture nothing and reach the fixture through
  // their parameter.
  struct Case {
    std::string name;
    std::function<std::string(PilotApply&)> prepare;  // returns the run id
    std::string refusal;
  } cases[] = {
      {"project run", [](PilotApply& t) { return t.run("project", "awaiting_review", "passed"); },
       "This is a project check, not a change proposal."},
      {"failed", [](PilotApply& t) { return t.run("coding", "failed", "error"); }, only},
      {"applying", [](PilotApply& t) { return t.run("coding", "applying", "passed"); }, only},
      {"review failed", [](PilotApply& t) { return t.run("coding", "awaiting_review", "failed"); }, only},
      {"no changes", [](PilotApply& t) { return t.reviewed({}); }, unsupported},
      {"other file", [](PilotApply& t) { return t.reviewed({"index.html", "office-panel.mjs"}); }, unsupported},
      {"world edited",
       [](PilotApply& t) {
         // main.mjs is not among the proposed changes. An edit to a file the proposal leaves alone
         // still counts as a changed world.
         const auto rid = t.reviewed();
         write(t.root / "world" / "main.mjs", "edited by hand\n");
         return rid;
       },
       world_changed},
      {"world file deleted",
       [](PilotApply& t) {
         const auto rid = t.reviewed();
         fs::remove(t.root / "world" / "office-panel.mjs");
         return rid;
       },
       world_changed},
      {"world file became a folder",
       [](PilotApply& t) {
         const auto rid = t.reviewed();
         // The file has to go first, because a folder cannot be created under a name that a file
         // holds.
         fs::remove(t.root / "world" / "style.css");
         fs::create_directory(t.root / "world" / "style.css");
         return rid;
       },
       world_changed},
      {"unchanged candidate edited",
       [](PilotApply& t) {
         const auto rid = t.reviewed();
         // Edits the candidate after pilot_folder recorded its hashes. office-panel.mjs is not a
         // changed file, so the check must cover the whole candidate and not just the proposed
         // files.
         write(t.folder(rid) / "candidate" / "office-panel.mjs", "tampered\n");
         return rid;
       },
       "The preview files changed after testing. Submit a fresh task."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rid = c.prepare(*this);
    // Taken after prepare, so the comparison below sees only what the refused apply did to status,
    // outcome, reviewed, coding and testing.
    const Json before = row(rid);
    EXPECT_EQ(refusal(rid), c.refusal);
    EXPECT_EQ(row(rid), before);
    EXPECT_FALSE(fs::exists(folder(rid) / "apply-result.json"));
    if (fs::exists(root / "world" / "index.html")) {
      EXPECT_EQ(world("index.html"), "original index.html\n");
    }
    // All cases share one store, and apply_task also refuses while another run is active, with a
    // text these cases do not expect. Archiving keeps this run from influencing the next case.
    store.update(rid, "archived", "Idle", "Idle", "test.archived", "coding", "Out of the way.");
    // The folder is removed as a whole because a case can leave a folder in place of style.css or
    // lack a file. The loop then restores the fixture's texts, from which the next case takes its
    // snapshot.
    fs::remove_all(root / "world");
    for (const char* name : {"index.html", "style.css", "main.mjs", "office-panel.mjs"})
      write(root / "world" / name, std::string("original ") + name + "\n");
  }
}

TEST_F(PilotApply, AnotherActiveRunRefusesButRollingBackDoesNot) {
  const std::string rid = reviewed();
  const std::string other = run("project", "rolling_back", std::nullopt);
  // The apply still fails here, since no review was started. The test therefore only rules out the
  // waiting text and does not expect success.
  EXPECT_NE(refusal(rid), "Wait for the running task before applying changes.");
  // Finishing the first run leaves the newly created one as the only possible cause of the refusal
  // that follows.
  store.update(other, "done", "Idle", "Idle", "x", "coding", "done");
  store.create(platform::uuid::v4());
  EXPECT_EQ(refusal(rid), "Wait for the running task before applying changes.");
  EXPECT_EQ(row(rid)["status"], "awaiting_review");
}

TEST_F(PilotApply, AppliedRunAnswersDuplicateWithoutItsFolder) {
  // run() only adds a row and builds no folder, so the answer below has to come from the store
  // alone.
  const std::string rid = run("coding", "applied", "passed");
  EXPECT_EQ(apply_task(runner, rid), (Json{{"id", rid}, {"applied", true}, {"duplicate", true}}));
  EXPECT_FALSE(fs::exists(folder(rid)));
}

TEST_F(PilotApply, FailedCheckpointLeavesRunJournalAndWorld) {
  // No review workflow helper answers here, so the resume step fails.
  const std::string rid = reviewed();
  // The resume comes before any lasting change: after it fails the run still awaits review, there
  // is no journal and the world holds its original text.
  EXPECT_THROW(apply_task(runner, rid), std::exception);
  EXPECT_EQ(row(rid)["status"], "awaiting_review");
  EXPECT_FALSE(fs::exists(folder(rid) / "apply-result.json"));
  EXPECT_EQ(world("index.html"), "original index.html\n");
}

// The review workflow helper resumes only a run whose review was started.
TEST_F(PilotApply, ApprovedProposalIsCopiedUnderAJournalAndMarkedReviewed) {
  const std::string rid = reviewed();
  // Without this start the resume inside apply_task would fail, as in the test above.
  service::checkpoint(runner.node, runner.data, rid, "start", "passed");

  EXPECT_EQ(apply_task(runner, rid), (Json{{"id", rid}, {"applied", true}}));
  EXPECT_EQ(world("index.html"), "proposed index.html\n");
  EXPECT_EQ(world("style.css"), "proposed style.css\n");
  EXPECT_EQ(world("main.mjs"), "original main.mjs\n");
  const Json journal = platform::parse_json(read(folder(rid) / "apply-result.json"));
  std::vector<std::string> keys;
  // The expected keys are not in alphabetical order, so the comparison also checks the order in
  // which the journal's members are written.
  for (const auto& [key, value] : journal.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"runId", "phase", "files", "approvedAt", "appliedAt"}));
  EXPECT_EQ(journal["runId"], rid);
  // This is the phase that recover_applies takes as proof that the copying finished.
  EXPECT_EQ(journal["phase"], "committed");
  EXPECT_EQ(journal["files"], (Json{"index.html", "style.css"}));
  EXPECT_EQ(platform::parse_json(read(folder(rid) / "review-checkpoint.json"))["status"], "success");
  EXPECT_EQ(row(rid), (Json{{"status", "applied"}, {"outcome", "passed"}, {"reviewed", 1}, {"coding", "Idle"},
                            {"testing", "Completed"}}));
  EXPECT_EQ(last_event(rid), (Json{"proposal.applied", "Approved changes applied. Reload the world to see them."}));
  // The exact list also shows that no temporary file stays behind in the world.
  EXPECT_EQ(names_in(root / "world"), (std::vector<std::string>{"index.html", "main.mjs", "office-panel.mjs", "style.css"}));

  // A second approval is answered as a duplicate and changes nothing.
  EXPECT_EQ(apply_task(runner, rid), (Json{{"id", rid}, {"applied", true}, {"duplicate", true}}));
  EXPECT_EQ(last_event(rid), (Json{"proposal.applied", "Approved changes applied. Reload the world to see them."}));
}

TEST_F(PilotApply, CopyFailureRestoresEveryChangedFileAndFailsTheRun) {
  // The second changed file has no candidate copy (and no recorded hash), so the copying
  // stops after the first file was already replaced.
  const std::string rid = reviewed({"index.html", "style.css"});
  fs::remove(folder(rid) / "candidate" / "style.css");
  Json manifest = platform::parse_json(read(folder(rid) / "manifest.json"));
  // The hash goes together with the file so that the check of the candidate against its hashes
  // does not refuse first. The manifest still lists style.css under changedFiles, which is what
  // leads the copying to the missing file.
  manifest["candidateHashes"].erase("style.css");
  write(folder(rid) / "manifest.json", platform::json_text(manifest, platform::Style::indented()));
  // Lets the review resume, so that the failure happens during the copying and not before it.
  service::checkpoint(runner.node, runner.data, rid, "start", "passed");

  EXPECT_EQ(refusal(rid), "Apply failed. Original files were restored.");
  EXPECT_EQ(world("index.html"), "original index.html\n");
  EXPECT_EQ(world("style.css"), "original style.css\n");
  EXPECT_EQ(row(rid), (Json{{"status", "failed"}, {"outcome", "error"}, {"reviewed", 0}, {"coding", "Needs human"},
                            {"testing", "Completed"}}));
  EXPECT_EQ(last_event(rid), (Json{"apply.failed", "Apply failed. Original files were restored."}));
  // The journal keeps its unfinished phase even though the row is already settled as failed. Only
  // a completed copy is marked "committed".
  EXPECT_EQ(platform::parse_json(read(folder(rid) / "apply-result.json"))["phase"], "applying");
  for (const auto& name : names_in(root / "world")) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(PilotApply, RecoveryCompletesACommittedApply) {
  const std::string rid = reviewed();
  // The run id does not match and the file list is empty, yet recovery succeeds: the phase decides
  // the result here.
  write(folder(rid) / "apply-result.json", R"({"runId": "x", "phase": "committed", "files": []})");
  store.update(rid, "applying", "Working", "Completed", "proposal.approved", "coding", "Applying.");
  recover_applies(runner);
  EXPECT_EQ(row(rid)["status"], "applied");
  EXPECT_EQ(row(rid)["reviewed"], 1);
  EXPECT_EQ(last_event(rid), (Json{"proposal.applied", "Approved apply completed before restart."}));
  // Recovery settles the row only. It does not copy the candidate again, which is why the original
  // text is still there.
  EXPECT_EQ(world("index.html"), "original index.html\n");
}

TEST_F(PilotApply, RecoveryRollsBackOnlyFilesThatHoldTheProposal) {
  // A project run put into "applying" below. It has no journal, so recovery would stop with an
  // exception if it took up runs of this kind.
  const std::string untouched = run("project", "done", std::nullopt);
  const std::string rid = reviewed({"index.html", "main.mjs", "style.css"});
  // The journal's file list is empty, yet index.html is rolled back below, so recovery must learn
  // the changed files from somewhere other than this list.
  write(folder(rid) / "apply-result.json", R"({"runId": "x", "phase": "applying", "files": []})");
  store.update(rid, "applying", "Working", "Completed", "proposal.approved", "coding", "Applying.");
  store.update(untouched, "applying", "Working", "Completed", "x", "coding", "x");
  // The three changed files end in different states: index.html equals its candidate and is rolled
  // back, style.css matches neither text and is kept, and main.mjs is missing and stays missing.
  write(root / "world" / "index.html", read(folder(rid) / "candidate" / "index.html"));  // copied
  write(root / "world" / "style.css", "edited by hand after the copy\n");
  fs::remove(root / "world" / "main.mjs");

  recover_applies(runner);
  EXPECT_EQ(world("index.html"), "original index.html\n");
  EXPECT_EQ(world("style.css"), "edited by hand after the copy\n");
  EXPECT_FALSE(fs::exists(root / "world" / "main.mjs"));
  EXPECT_EQ(row(rid)["status"], "failed");
  EXPECT_EQ(row(rid)["outcome"], "error");
  EXPECT_EQ(row(rid)["reviewed"], 0);
  EXPECT_EQ(last_event(rid),
            (Json{"apply.interrupted",
                  "Apply was interrupted. Proposed files were rolled back; any separate manual edits were preserved."}));
  // The journal is compared as raw text, so recovery must not even reformat it.
  EXPECT_EQ(read(folder(rid) / "apply-result.json"), R"({"runId": "x", "phase": "applying", "files": []})");
  EXPECT_EQ(row(untouched)["status"], "applying");
}

TEST_F(PilotApply, RecoveryStopsAtAMissingJournal) {
  const std::string rid = reviewed();
  store.update(rid, "applying", "Working", "Completed", "proposal.approved", "coding", "Applying.");
  // Without a journal nothing tells how far the copying got. The exception leaves recover_applies,
  // and the run stays in "applying" instead of being settled on a guess.
  EXPECT_THROW(recover_applies(runner), FolderUnavailable);
  EXPECT_EQ(row(rid)["status"], "applying");
}

}  // namespace
}  // namespace quorvel::testing

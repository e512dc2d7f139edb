// Submitting reviewed tasks: refusals that leave nothing behind, duplicates, revisions
// of a finished proposal and retries that reuse saved proposals along their lineage.
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "project/pipeline_fixture.h"
#include "project/project_profiles.h"

namespace quorvel::project {
namespace {

// Drives submit() against a connected project whose author and reviewer answer from scripted
// lists. A test sets the replies, starts a task and then reads the stored row, the job folder's
// files and the prompts that were asked. An accepted task stays active until finish() is called,
// and until then it blocks the next one.
class Submission : public PipelineFixture {
 protected:
  // Counts the rows in the store, so a test can show that a refused or repeated request added
  // none.
  std::size_t runs() {
    return store->db([](platform::sqlite::Connection& c) { return c.query("SELECT id FROM runs").size(); });
  }

  // Catches just the error type the test names, so an error of an unrelated type escapes and fails
  // it. Success gives the word accepted, which cannot be mistaken for an empty message.
  template <class Error>
  std::string refusal(const Json& request, const std::optional<Json>& pinned = std::nullopt) {
    try {
      submit(*runner, request, pinned, services);
    } catch (const Error& error) {
      return error.what();
    }
    return "accepted";
  }

  // Replaces or adds members. A null is stored as a null and does not remove the member, so a test
  // that needs one absent erases it.
  Json with(Json request, const Json& members) {
    request.update(members);
    return request;
  }

  // A finished task whose reviewer never agreed: it leaves a manifest and a reviewed proposal.
  std::string failed_task() {
    // Two rounds: the author changes app.js, the reviewer rejects, the author adds more.js, and
    // the second rejection fails the task. The retry tests rely on both files being preserved.
    reviewer = {[](const Turn&) { return verdict(false); }, [](const Turn&) { return verdict(false); }};
    author = {[](const Turn&) { return proposal("src/app.js", "console.log(2);\n"); },
              [](const Turn&) { return proposal("src/more.js", "console.log(3);\n"); }};
    const auto rid = run_task(body())["id"].get<std::string>();
    EXPECT_EQ(shared::record(*runner, rid)["status"], "failed");
    return rid;
  }

  void write_json(const fs::path& path, const Json& value) { testing::write_text(path, platform::json_text(value)); }
};

TEST_F(Submission, ARepeatedCommandIdAnswersTheFirstRun) {
  const Json first = body();
  const auto rid = run_task(first)["id"].get<std::string>();
  // The same id in capitals and without hyphens must match too, so ids are compared in canonical
  // form and not as sent.
  std::string spelled = first["commandId"];
  std::transform(spelled.begin(), spelled.end(), spelled.begin(), ::toupper);
  spelled.erase(std::remove(spelled.begin(), spelled.end(), '-'), spelled.end());
  fs::remove(data / "project.json");  // even with no project connected any more
  for (const auto& command : {first["commandId"].get<std::string>(), spelled}) {
    // Takes nothing but the id from the first request; the answer names the first run and starts
    // no new one.
    const Json again = submit(*runner, with(body(), {{"commandId", command}}), std::nullopt, services);
    EXPECT_EQ(again, Json({{"id", rid}, {"duplicate", true}}));
  }
  EXPECT_EQ(runs(), 1u);
}

TEST_F(Submission, RefusalsLeaveNothingBehind) {
  // Takes the wording from the UUID code itself, so these cases keep up if that message changes.
  const std::string uuid_error = platform::uuid::valid("nope") ? "" : [] {
    try {
      platform::uuid::canonical("nope");
    } catch (const UserError& error) {
      return std::string(error.what());
    }
    return std::string();
  }();
  // Criteria belong to revisions: good text without a parent gets the same refusal as blank, null
  // or 1,001 characters with one. The parents in those cases do not exist, so the criteria must be
  // checked before the parent is looked up, or the answer would be Task not found.
  const struct {
    Json request;
    std::string message;
  } cases[] = {
      {with(body(), {{"title", "  "}}), "Enter a task title, up to 100 characters."},
      {with(body(), {{"description", "Too short."}}), "Describe the change in 20 to 6,000 characters."},
      {with(body(), {{"description", std::string(6001, 'x')}}), "Describe the change in 20 to 6,000 characters."},
      {with(body(), {{"criteria", "Two, not one."}}), "Revised completion criteria must contain 1–1,000 characters."},
      {with(body(), {{"parentId", platform::uuid::v4()}, {"criteria", "   "}}),
       "Revised completion criteria must contain 1–1,000 characters."},
      {with(body(), {{"parentId", platform::uuid::v4()}, {"criteria", nullptr}}),
       "Revised completion criteria must contain 1–1,000 characters."},
      {with(body(), {{"parentId", platform::uuid::v4()}, {"criteria", std::string(1001, 'c')}}),
       "Revised completion criteria must contain 1–1,000 characters."},
      {with(body(), {{"commandId", "nope"}}), uuid_error},
      {with(body(), {{"projectPath", "/elsewhere"}}),
       "The selected project changed. Refresh the workspace before sending this task."},
      {with(body(), {{"workflowHash", std::string(64, 'a')}}),
       "The project workflow changed. Refresh before sending this task."},
      {with(body(), {{"parentId", "not a run"}}), uuid_error},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<UserError>(c.request), c.message) << platform::json_text(c.request);
  // A well-formed id with no run behind it is NotFound, while a malformed one above is a
  // UserError.
  EXPECT_EQ(refusal<NotFound>(with(body(), {{"parentId", platform::uuid::v4()}})), "Task not found.");
  Json missing = body();
  // Erased, not set to null, to test an absent member; the error then consists of the member's
  // name.
  missing.erase("commandId");
  EXPECT_EQ(refusal<NotFound>(missing), "commandId");
  // The pinned configuration names another folder than the connected project, so the request
  // cannot go ahead under it.
  EXPECT_EQ(refusal<UserError>(body(), Json{{"path", "/elsewhere"}}),
            "Select the original project before retrying or dispatching.");
  // Checked after all refusals, so none of them may have left a row or even the folder that holds
  // the jobs.
  EXPECT_EQ(runs(), 0u);
  EXPECT_FALSE(fs::exists(data / "runs"));

  // Members that are not set are not compared.
  const Json config = *configuration(*runner);
  EXPECT_EQ(refusal<UserError>(with(body(), {{"projectPath", ""}, {"workflowHash", nullptr}})), "accepted");
  // The accepted task must end first, or the next submission would be told to wait for it.
  finish(shared::record(*runner, store->snapshot()["runs"][0]["id"])["id"]);
  EXPECT_EQ(refusal<UserError>(with(body(), {{"projectPath", config["path"]}, {"workflowHash", config["workflowHash"]}})),
            "accepted");
}

TEST_F(Submission, NoConnectedProjectAndAnActiveRun) {
  // Renamed, not deleted, so the same connection can be put back for the second half of the test.
  fs::rename(data / "project.json", data / "saved.json");
  EXPECT_EQ(refusal<UserError>(body()), "Connect a project folder first.");
  fs::rename(data / "saved.json", data / "project.json");
  for (const char* status : {"queued", "preparing", "testing", "applying", "rolling_back"}) {
    // This run is of kind check, so a run of another kind blocks a project task as well.
    const auto rid = store->create(platform::uuid::v4(), "Check", "", "check").first;
    store->update(rid, status, "Working", "Idle", "test", "coding", "Busy.");
    EXPECT_EQ(refusal<UserError>(body()), "Wait for the active task before submitting another.") << status;
    // Ends the run, so that in the next round only the new status can cause the refusal.
    store->update(rid, "failed", "Idle", "Idle", "test", "coding", "Done.");
  }
}

// A run row that exists when the rest of the submission fails is failed at once, so
// that it never blocks the next task until a restart.
TEST_F(Submission, AFailureAfterTheRunRowMarksItFailed) {
  // A plain file at this path makes creating the job folder fail, and by then the run row is
  // already stored.
  testing::write_text(data / "runs", "a file where the job folders belong");
  EXPECT_THROW(submit(*runner, body(), std::nullopt, services), FolderUnavailable);
  ASSERT_EQ(runs(), 1u);
  const Json row = store->snapshot()["runs"][0];
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["outcome"], "error");
  fs::remove(data / "runs");
  // With the obstacle gone a new task runs through, which shows that the failed row does not count
  // as active.
  EXPECT_EQ(run_task(body())["status"], "awaiting_review");
}

TEST_F(Submission, TheSavedConfiguration) {
  // An empty or null optional member is left out of the saved configuration, while one with a
  // value is kept. parentId differs: it is saved as null when there is no parent.
  const auto rid = run_task(with(body(), {{"missionId", ""}, {"retryCommandId", nullptr}, {"missionItemId", "item"}}))["id"]
                       .get<std::string>();
  const Json meta = read(rid, "project.json");
  EXPECT_EQ(meta["parentId"], nullptr);
  EXPECT_EQ(meta["path"], site.string());
  EXPECT_EQ(meta["authorAgentId"], "quorvel-coding-ada");
  EXPECT_EQ(meta["reviewerAgentId"], "quorvel-testing-scout");
  EXPECT_EQ(meta["missionItemId"], "item");
  EXPECT_FALSE(meta.contains("missionId"));
  EXPECT_FALSE(meta.contains("retryCommandId"));
  EXPECT_EQ(shared::record(*runner, rid)["kind"], "project");
}

TEST_F(Submission, ARevisionContinuesItsParentsCandidate) {
  const auto parent = run_task(body())["id"].get<std::string>();
  // Sends the parent's id in capitals; the configuration must still save it in canonical form.
  std::string spelled = parent;
  std::transform(spelled.begin(), spelled.end(), spelled.begin(), ::toupper);
  author = {[](const Turn&) { return proposal("src/app.js", "console.log(22);\n"); }};
  const auto rid = start(with(body(""), {{"parentId", spelled}, {"criteria", "  Log twenty-two.  "}}));
  EXPECT_EQ(finish(rid)["status"], "awaiting_review");
  EXPECT_EQ(read(rid, "project.json")["parentId"], parent);
  // The stored prompt holds the criteria trimmed of their outer spaces, under a heading that marks
  // them as the owner's.
  EXPECT_EQ(shared::record(*runner, rid)["prompt"],
            "REVISED COMPLETION CRITERIA (owner approved for this revision):\nLog twenty-two.");
  // Finds the author's turn, which is the last one unless a review came after it.
  const auto turn = asked().back().review() ? asked()[asked().size() - 2] : asked().back();
  EXPECT_NE(turn.prompt.find("This is a revision of the supplied previous candidate"), std::string::npos);
  EXPECT_NE(turn.prompt.find("FILE src/app.js\nconsole.log(2);\n"), std::string::npos);  // the parent's candidate
  // A revision keeps its parent's baseline. The parent proposed 2 and the revision 22, yet the
  // diff below runs from the project's own 1 to 22, so the owner sees the whole change in one
  // step.
  EXPECT_EQ(read(rid, "manifest.json")["baseline"], read(parent, "manifest.json")["baseline"]);
  EXPECT_EQ(testing::read_text(job(rid) / "changes.diff"),
            "--- current/src/app.js\n+++ proposed/src/app.js\n@@ -1 +1 @@\n-console.log(1);\n+console.log(22);\n");

  // The parent must be finished and unapplied, in this folder, and unchanged since.
  EXPECT_EQ(change(*runner, rid)["status"], "applied");
  // Once applied, the revision can no longer be a parent.
  EXPECT_EQ(refusal<UserError>(with(body(), {{"parentId", rid}})),
            "Only a finished, unapplied project proposal can be revised.");
  // The parent itself was not applied, but its revision was, so continuing from it would start
  // from a replaced proposal.
  EXPECT_EQ(refusal<UserError>(with(body(), {{"parentId", parent}})),
            "This proposal was replaced by an applied revision. Open the current revision or create a new task.");
}

TEST_F(Submission, ARevisionOfAChangedProjectFails) {
  const auto parent = run_task(body())["id"].get<std::string>();
  testing::write_text(site / "src" / "app.js", "console.log('edited');\n");
  // The submission is accepted. The edited project is noticed during the run, so the reason stands
  // in result.json and not in a thrown error.
  const auto rid = start(with(body(), {{"parentId", parent}}));
  EXPECT_EQ(finish(rid)["status"], "failed");
  EXPECT_EQ(read(rid, "result.json")["error"], "The project changed since this proposal. Start a new task.");

  // A missing candidate, in contrast, is refused at submission, before a task is started.
  fs::remove_all(job(parent) / "candidate");
  EXPECT_EQ(refusal<UserError>(with(body(), {{"parentId", parent}})),
            "This proposal cannot be revised in the selected folder.");
}

TEST_F(Submission, ARetryReusesThePreservedProposal) {
  const auto attempt = failed_task();
  // Counts the turns of the failed attempt, so the check below sees just what the retry asked.
  const auto before = asked().size();
  const auto rid = start(with(body(), {{"retryOf", attempt}}));
  finish(rid);
  const Json saved = read(rid, "retry-proposal.json");
  // The first round proposed app.js and the second more.js; the retry carries both files in one
  // proposal.
  EXPECT_EQ(saved["files"], Json::parse(R"([{"path": "src/app.js", "content": "console.log(2);\n"},
                                            {"path": "src/more.js", "content": "console.log(3);\n"}])"));
  EXPECT_EQ(saved["summary"], "Change");
  EXPECT_EQ(read(rid, "project.json")["retryOf"], attempt);
  const auto turns = asked();
  ASSERT_EQ(turns.size(), before + 1);  // only the reviewer: the author was not asked
  EXPECT_TRUE(turns[before].review());
  EXPECT_EQ(shared::record(*runner, rid)["status"], "awaiting_review");
  const auto events = store->db([&](platform::sqlite::Connection& c) {
    return c.query("SELECT summary FROM events WHERE run_id=? AND type='project.coding'", {rid});
  });
  // The notice is the second coding event of the run, after the one at index 0.
  EXPECT_EQ(events[1].text("summary"),
            "Reusing the saved proposal. Checks and independent review will run again; no files are approved yet.");
}

TEST_F(Submission, ARetryRefusesChangedEvidence) {
  const auto attempt = failed_task();
  testing::write_text(site / "src" / "app.js", "console.log('edited');\n");
  EXPECT_EQ(refusal<UserError>(with(body(), {{"retryOf", attempt}})),
            "Files changed since the saved proposal. Prepare a fresh review instead of reusing it.");
  // Puts the original text back, so the altered manifest is the one thing left to refuse.
  testing::write_text(site / "src" / "app.js", "console.log(1);\n");
  Json manifest = read(attempt, "manifest.json");
  // The run's own configuration still names this project, so the path in the manifest must be
  // checked as well.
  manifest["project"]["path"] = "/elsewhere";
  write_json(job(attempt) / "manifest.json", manifest);
  EXPECT_EQ(refusal<UserError>(with(body(), {{"retryOf", attempt}})), "Saved proposal belongs to another project.");
}

// Older attempts are walked by their retryOf links: at most 31 of them, none twice, all
// of this project.
TEST_F(Submission, TheRecoveryLineage) {
  const auto attempt = failed_task();
  Json meta = read(attempt, "project.json");
  std::vector<std::string> older;
  for (int i = 0; i < 32; ++i) older.push_back(platform::uuid::v4());
  // An older attempt needs no more than its path and its retryOf link for this walk: no row in the
  // store and no other files.
  const auto link = [&](const std::string& id, const Json& retry, const std::string& path) {
    Json config = {{"path", path}, {"retryOf", retry}};
    write_json(job(id) / "project.json", config);
  };
  meta["retryOf"] = older[0];
  write_json(job(attempt) / "project.json", meta);
  // Builds a chain from the attempt through older[0] to older[31], whose link is null. That makes
  // 32 older attempts, one too many.
  for (std::size_t i = 0; i < older.size(); ++i)
    link(older[i], i + 1 < older.size() ? Json(older[i + 1]) : Json(), site.string());
  EXPECT_EQ(refusal<UserError>(with(body(), {{"retryOf", attempt}})),
            "Saved recovery history is too long. Prepare a fresh review instead.");
  // Ends the chain at index 30, which leaves 31 attempts, the longest history accepted.
  link(older[30], nullptr, site.string());  // 31 older attempts
  EXPECT_EQ(refusal<UserError>(with(body(), {{"retryOf", attempt}, {"commandId", platform::uuid::v4()}})), "accepted");
  // Finishes the accepted task, so the refusals below come from the history and not from an active
  // task.
  finish(store->snapshot()["runs"][0]["id"]);

  // The walk now goes from the attempt to older[0], to older[1] and back to the attempt.
  link(older[1], attempt, site.string());
  EXPECT_EQ(refusal<UserError>(with(body(), {{"retryOf", attempt}})), "Saved recovery history contains a cycle.");
  // Breaks the cycle again, so the foreign path of older[1] is the reason that remains.
  link(older[1], nullptr, "/elsewhere");
  EXPECT_EQ(refusal<UserError>(with(body(), {{"retryOf", attempt}})), "Saved recovery history belongs to another project.");
}

TEST_F(Submission, ARetryOfASessionProposalUsesItWithoutTheAuthor) {
  const auto attempt = failed_task();
  // Logs 5 where the attempt's own proposal logs 2, so the content read back later shows which of
  // the two was used.
  write_json(job(attempt) / "session-proposal.json", proposal("src/app.js", "console.log(5);\n"));
  // The pinned configuration is the attempt's own plus a session id, so its path still matches the
  // connected project.
  Json pinned = read(attempt, "project.json");
  pinned["agentSessionId"] = "session-1";
  const auto before = asked().size();
  // Calls submit() directly because refusal() would drop the new run's id.
  const auto rid = submit(*runner, with(body(), {{"retryOf", attempt}}), pinned, services)["id"].get<std::string>();
  EXPECT_EQ(finish(rid)["status"], "awaiting_review");
  EXPECT_EQ(read(rid, "session-proposal.json")["files"][0]["content"], "console.log(5);\n");
  EXPECT_FALSE(fs::exists(job(rid) / "retry-proposal.json"));
  EXPECT_EQ(asked().size(), before + 1);  // only the reviewer

  // The proposal does not touch README.md, yet changing it is enough: a session review holds for
  // the project as a whole.
  testing::write_text(site / "README.md", "# Changed\n");
  EXPECT_EQ(refusal<UserError>(with(body(), {{"retryOf", attempt}}), pinned),
            "The project changed after this review. Open the agent files and prepare a new review from the latest "
            "project.");
  // README.md is still changed, but the answer is now about the missing copy, so that is checked
  // before the project's state.
  fs::remove(job(attempt) / "session-proposal.json");
  EXPECT_EQ(refusal<UserError>(with(body(), {{"retryOf", attempt}}), pinned),
            "This saved review copy is unavailable. Open the agent files and prepare a new review.");
}

}  // namespace
}  // namespace quorvel::project

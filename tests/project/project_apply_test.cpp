/*
 * Exercises writing a reviewed candidate into the owner's folder, taking it back, and repairing
 * the folder after a failed or killed write. change() moves the row through a writing status while
 * project-write.json records the phase, and recover() later reads both to decide what to do. A
 * phase of "writing" sends the folder back to its state before the interrupted operation;
 * "committed" only completes the status. Crashes are real: a forked child kills itself between
 * file writes, and the parent then recovers from what is left on disk and in the store.
 */
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/uuid.h"
#include "project/project_jobs.h"
#include "project_fixture.h"
#include "service/project_files.h"

namespace quorvel::project {
namespace {

using testing::read_text;
using testing::write_text;

// The map is sorted by path, and the tests rely on that as the write order: index.html,
// src/app.js, src/new/one.js, src/new/two.js, style.css. The first two replace existing files, the
// other three are created, so putting back means both restoring and removing.
const std::map<std::string, std::string> CHANGES = {
    {"index.html", "<h1>New home</h1>\n"},
    {"src/app.js", "console.log(2);\n"},
    {"src/new/one.js", "export const one = 1;\n"},
    {"src/new/two.js", "export const two = 2;\n"},
    {"style.css", "h1 { color: red; }\n"},
};

class Apply : public ProjectFixture {
 protected:
  void SetUp() override {
    ProjectFixture::SetUp();
    // Taken before the task is seeded, so it describes the folder as the owner left it.
    baseline = service::inventory(root);
    rid = testing::seed_task(data, root, CHANGES);
  }
  // Compares complete inventories, so a leftover or missing file fails like a changed one. Only
  // source files are listed: an empty folder or a file of an unsupported kind goes unnoticed and
  // needs its own check.
  bool at_baseline() { return service::inventory(root) == baseline; }
  bool at_candidate() { return service::inventory(root) == service::inventory(data / "runs" / rid / "candidate"); }

  std::map<std::string, std::string> baseline;
  std::string rid;
};

TEST_F(Apply, ApplyThenRollback) {
  EXPECT_EQ(change(*runner, rid), (Json{{"status", "applied"}, {"duplicate", false}}));
  EXPECT_TRUE(at_candidate());
  EXPECT_EQ(status(rid), "applied");
  EXPECT_EQ(journal(rid)["phase"], "committed");
  EXPECT_EQ(journal(rid)["rollback"], false);
  EXPECT_EQ(last_event(rid)["type"], "project.applied");
  EXPECT_EQ(platform::parse_json(read_text(data / "runs" / rid / "review-checkpoint.json"))["status"], "success");
  // Applying twice is answered, not refused. The duplicate flag tells the caller that this call
  // wrote nothing.
  EXPECT_EQ(change(*runner, rid), (Json{{"status", "applied"}, {"duplicate", true}}));
  EXPECT_EQ(change(*runner, rid, true), (Json{{"status", "rolled_back"}, {"duplicate", false}}));
  EXPECT_TRUE(at_baseline());
  EXPECT_FALSE(fs::exists(root / "src" / "new" / "one.js"));
  // Rollback removes the files it created but leaves the folder made for them. at_baseline() holds
  // all the same, because folders are not part of an inventory.
  EXPECT_TRUE(fs::is_directory(root / "src" / "new"));
  EXPECT_EQ(journal(rid)["rollback"], true);
  EXPECT_EQ(platform::parse_json(read_text(data / "runs" / rid / "progress.json")),
            (Json{{"stage", "rolled_back"}, {"summary", "Previous version restored."}}));
}

TEST_F(Apply, RefusalsLeaveEverythingAsItWas) {
  // Turns the outcome into text for comparison. Only UserError is caught; an exception of another
  // type escapes and fails the test.
  auto refused = [&](bool rollback) {
    try {
      change(*runner, rid, rollback);
    } catch (const UserError& error) {
      return std::string(error.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refused(true), "This task is not ready for that action.");
  write_text(root / "index.html", "<h1>Owner edit</h1>\n");
  EXPECT_EQ(refused(false),
            "The project has newer edits. Nothing was overwritten; review those changes before applying or rolling back.");
  EXPECT_EQ(read_text(root / "index.html"), "<h1>Owner edit</h1>\n");
  // Each cause is undone exactly before the next is set up. Otherwise the earlier refusal would
  // answer again and hide the one under test.
  write_text(root / "index.html", "<h1>Home</h1>\n");
  write_text(data / "runs" / rid / "candidate" / "style.css", "tampered");
  EXPECT_EQ(refused(false), "A saved review copy has changed. Nothing was overwritten.");
  write_text(data / "runs" / rid / "candidate" / "style.css", CHANGES.at("style.css"));
  // The active task is a chat without any project files, and it still blocks the write.
  store->create(std::nullopt, "Chat turn", "", "chat");
  EXPECT_EQ(refused(false), "Wait for the active task to finish.");
  EXPECT_EQ(status(rid), "awaiting_review");
  // The refusals have to come before the journal is created. A journal left by a refused call
  // would describe a write that never began.
  EXPECT_FALSE(fs::exists(data / "runs" / rid / "project-write.json"));
  EXPECT_THROW(change(*runner, "00000000-0000-0000-0000-000000000000"), NotFound);
}

TEST_F(Apply, WriteFailurePutsEveryFileBack) {
  int calls = 0;
  Writer failing = [&](const fs::path& source, const fs::path& folder, const std::string& name) {
    // The third file is src/new/one.js, so index.html and src/app.js are already replaced when the
    // error comes, and both must be restored.
    if (++calls == 3) throw FolderUnavailable("disk full");
    put(source, folder, name);
  };
  EXPECT_THROW(change(*runner, rid, false, failing), FolderUnavailable);
  EXPECT_TRUE(at_baseline());
  // The task returns to review, so the owner can try again once the cause is gone. The journal
  // keeps the phase "writing" because it never reached the commit.
  EXPECT_EQ(status(rid), "awaiting_review");
  EXPECT_EQ(journal(rid)["phase"], "writing");
  EXPECT_EQ(last_event(rid)["type"], "project.write_failed");
}

TEST_F(Apply, PutRefusesAFolderSwappedForALink) {
  // The path src/app.js still leads to the same file, now through a link to a folder outside the
  // project. Writing by name alone would succeed and change that outside file.
  fs::rename(root / "src", folder / "moved");
  fs::create_directory_symlink(folder / "moved", root / "src");
  EXPECT_THROW(put(data / "runs" / rid / "candidate" / "src" / "app.js", root, "src/app.js"), UserError);
  EXPECT_EQ(read_text(folder / "moved" / "app.js"), "console.log(1);\n");
}

// Applies (or rolls back) in a child process that kills itself right after `written` files.
int crash_at(service::Runner& runner, const std::string& rid, bool rollback, std::size_t written) {
  pid_t child = ::fork();
  if (child == 0) {
    std::size_t count = 0;
    Writer dying = [&](const fs::path& source, const fs::path& folder, const std::string& name) {
      // Zero needs its own branch, since the counter below starts at 1. The child dies on entering
      // the first write, with the operation begun but no file touched.
      if (written == 0) ::raise(SIGKILL);
      put(source, folder, name);
      // With written = 3 the child dies just after the third put(). With all 5 written it dies
      // after the last file but before change() can commit.
      if (++count == written) ::raise(SIGKILL);
    };
    try {
      change(runner, rid, rollback, dying);
    } catch (...) {
    }
    ::_exit(3);
  }
  // A child that got through or threw leaves by _exit(3), which also skips the parent's test
  // clean-up. That gives -1 here, so callers comparing with SIGKILL notice that the crash point
  // was not reached.
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST_F(Apply, CrashAtEveryFileWriteRecoversWhole) {
  // Six crash points, 0 to 5. The last has every new file in place, yet recovery still goes back:
  // without the commit a complete write counts as unfinished.
  for (std::size_t written = 0; written <= CHANGES.size(); ++written) {
    ASSERT_EQ(crash_at(*runner, rid, false, written), SIGKILL) << written;
    EXPECT_EQ(status(rid), "applying");
    recover(*runner);
    EXPECT_TRUE(at_baseline()) << "apply killed after " << written << " files";
    EXPECT_EQ(status(rid), "interrupted");
    EXPECT_EQ(last_event(rid)["type"], "project.recovered");
    // Put the task back for the next crash point.
    store->update(rid, "awaiting_review", "Needs human", "Completed", "test.reset", "coding", "Reset.");
  }
}

TEST_F(Apply, CrashDuringRollbackReturnsToTheCandidate) {
  change(*runner, rid);
  // Recovery goes back to the state before the interrupted operation, which for a rollback is the
  // candidate. Dying at 5 also needs the three removed files to pass through the writer, not just
  // the two restored ones.
  for (std::size_t written = 0; written <= CHANGES.size(); ++written) {
    ASSERT_EQ(crash_at(*runner, rid, true, written), SIGKILL) << written;
    recover(*runner);
    EXPECT_TRUE(at_candidate()) << "rollback killed after " << written << " files";
    EXPECT_EQ(status(rid), "interrupted");
    store->update(rid, "applied", "Idle", "Completed", "test.reset", "coding", "Reset.");
  }
}

TEST_F(Apply, CommittedWriteIsConfirmedWithoutTouchingFiles) {
  change(*runner, rid);
  // Builds the state of a crash between the journal's commit and the status update: the journal
  // says committed, the row still says applying.
  store->update(rid, "applying", "Working", "Idle", "test.crash", "coding", "Crashed after commit.");
  write_text(root / "index.html", "<h1>Owner edit</h1>\n");
  recover(*runner);
  EXPECT_EQ(status(rid), "applied");
  // An edit made after the commit is the owner's newer work. Restoring or rewriting files here
  // would lose it.
  EXPECT_EQ(read_text(root / "index.html"), "<h1>Owner edit</h1>\n");
}

TEST_F(Apply, AFailedWriteNeverRemovesAFolderOfTheOwners) {
  fs::create_directory(root / "style.css");  // the name of a file the task creates, last in the write order
  // Four files are written before the fifth meets the folder, so there is something to undo.
  // Undoing "a file the task creates" must not remove the folder that has its name.
  EXPECT_THROW(change(*runner, rid), std::exception);
  EXPECT_TRUE(fs::is_directory(root / "style.css"));
  EXPECT_TRUE(at_baseline());
  EXPECT_EQ(status(rid), "awaiting_review");
}

// A run that cannot be settled keeps its writing status for the next start; the others settle.
TEST_F(Apply, UnreadableJournalWaitsWithoutStoppingTheOtherRecoveries) {
  auto other = testing::seed_task(data, root, {{"style.css", "p {}\n"}});
  // Killed before its first file, so this task has a journal and can be settled, while the other
  // has none.
  ASSERT_EQ(crash_at(*runner, other, false, 0), SIGKILL);
  store->update(rid, "applying", "Working", "Idle", "test.crash", "coding", "Crashed before its journal.");
  // Two starts, to show that waiting is no final state: the same run is looked at and reported
  // again.
  for (int start = 0; start < 2; ++start) {
    recover(*runner);
    EXPECT_EQ(status(rid), "applying");
    EXPECT_EQ(last_event(rid)["type"], "project.recovery_waiting");
    auto summary = last_event(rid)["summary"].get<std::string>();
    // The files at stake must be named even though the journal is missing, so that the owner knows
    // where to look.
    EXPECT_NE(summary.find("src/new/one.js"), std::string::npos) << summary;
    EXPECT_NE(summary.find("project-write.json: No such file or directory"), std::string::npos) << summary;
  }
  EXPECT_EQ(status(other), "interrupted");
  EXPECT_EQ(last_event(other)["summary"], "Recovered an interrupted project write. Review the saved task before continuing.");
  EXPECT_TRUE(at_baseline());
}

// A journal without the member recovery reads is told in plain words, not the JSON library's.
TEST_F(Apply, DamagedJournalIsToldWithoutLibraryTexts) {
  store->update(rid, "rolling_back", "Working", "Idle", "test.crash", "coding", "Crashed.");
  // Valid JSON that parses without error and then lacks the rest, which is a different failure
  // from a missing or unreadable file.
  write_text(data / "runs" / rid / "project-write.json", R"({"phase": "writing"})");
  recover(*runner);
  EXPECT_EQ(status(rid), "rolling_back");
  auto summary = last_event(rid)["summary"].get<std::string>();
  EXPECT_NE(summary.find("lacks a member recovery needs"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("json.exception"), std::string::npos) << summary;
}

// A file the write had reached turned into a named pipe: recovery neither hangs nor
// touches it, puts back everything else, and tries again at every start until it can.
TEST_F(Apply, NamedPipeWhereAFileWasWaitsAndEverythingElseIsPutBack) {
  ASSERT_EQ(crash_at(*runner, rid, false, 3), SIGKILL);  // index.html, src/app.js, src/new/one.js written
  fs::remove(root / "src" / "app.js");
  ASSERT_EQ(::mkfifo((root / "src" / "app.js").c_str(), 0600), 0);
  ::alarm(60);  // a recovery that blocks on the pipe ends the test instead of hanging it
  recover(*runner);
  ::alarm(0);
  EXPECT_EQ(status(rid), "applying");
  // The phase must stay "writing", or the next start would take the job as settled and leave
  // src/app.js unrestored.
  EXPECT_EQ(journal(rid)["phase"], "writing");
  EXPECT_EQ(read_text(root / "index.html"), "<h1>Home</h1>\n");
  EXPECT_FALSE(fs::exists(root / "src" / "new" / "one.js"));
  EXPECT_EQ(fs::status(root / "src" / "app.js").type(), fs::file_type::fifo);
  auto summary = last_event(rid)["summary"].get<std::string>();
  EXPECT_NE(summary.find("src/app.js (" + (root / "src" / "app.js").string() + ": not a regular file)"),
            std::string::npos)
      << summary;
  // Only files that could not be put back are named; index.html was restored and would mislead the
  // owner.
  EXPECT_EQ(summary.find("index.html"), std::string::npos) << summary;

  fs::remove(root / "src" / "app.js");
  write_text(root / "src" / "app.js", "console.log(1);\n");  // the owner restores it by hand
  recover(*runner);
  EXPECT_EQ(status(rid), "interrupted");
  EXPECT_EQ(last_event(rid)["type"], "project.recovered");
  EXPECT_TRUE(at_baseline());
}

// A kill inside one file copy leaves "<name>.quorvel-<uuid>.tmp" with part of the proposal.
TEST_F(Apply, RecoveryRemovesTheTemporaryCopiesOfItsOwnWrite) {
  ASSERT_EQ(crash_at(*runner, rid, false, 1), SIGKILL);
  const std::string id = platform::uuid::v4();
  // One name belongs to a file already written, the other to one the write had not reached. Both
  // are in the task's list, so both leftovers are removed.
  const std::vector<std::string> ours = {"index.html.quorvel-" + id + ".tmp", "src/new/two.js.quorvel-" + id + ".tmp"};
  // Each misses by one detail: 36 characters that are not a UUID, a name the task does not write,
  // and text after ".tmp".
  const std::vector<std::string> others = {"index.html.quorvel-" + std::string(36, 'a') + ".tmp",
                                           "notes.quorvel-" + id + ".tmp", "index.html.quorvel-" + id + ".tmp.keep"};
  for (const auto& name : ours) write_text(root / name, "<h1>New");
  for (const auto& name : others) write_text(root / name, "owner's");
  fs::create_directory(root / ("style.css.quorvel-" + id + ".tmp"));  // a folder is never ours
  recover(*runner);
  EXPECT_EQ(status(rid), "interrupted");
  for (const auto& name : ours) EXPECT_FALSE(fs::exists(root / name)) << name;
  for (const auto& name : others) EXPECT_EQ(read_text(root / name), "owner's") << name;
  EXPECT_TRUE(fs::is_directory(root / ("style.css.quorvel-" + id + ".tmp")));
  EXPECT_TRUE(at_baseline());
}

}  // namespace
}  // namespace quorvel::project

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/errors.h"
#include "project/project_jobs.h"
#include "project_fixture.h"

namespace quorvel::project {
namespace {

using testing::read_text;
using testing::write_text;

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
    baseline = inventory(root);
    rid = testing::seed_task(data, root, CHANGES);
  }
  bool at_baseline() { return inventory(root) == baseline; }
  bool at_candidate() { return inventory(root) == inventory(data / "runs" / rid / "candidate"); }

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
  EXPECT_EQ(change(*runner, rid), (Json{{"status", "applied"}, {"duplicate", true}}));
  EXPECT_EQ(change(*runner, rid, true), (Json{{"status", "rolled_back"}, {"duplicate", false}}));
  EXPECT_TRUE(at_baseline());
  EXPECT_FALSE(fs::exists(root / "src" / "new" / "one.js"));
  EXPECT_TRUE(fs::is_directory(root / "src" / "new"));
  EXPECT_EQ(journal(rid)["rollback"], true);
  EXPECT_EQ(platform::parse_json(read_text(data / "runs" / rid / "progress.json")),
            (Json{{"stage", "rolled_back"}, {"summary", "Previous version restored."}}));
}

TEST_F(Apply, RefusalsLeaveEverythingAsItWas) {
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
  write_text(root / "index.html", "<h1>Home</h1>\n");
  write_text(data / "runs" / rid / "candidate" / "style.css", "tampered");
  EXPECT_EQ(refused(false), "A saved review copy has changed. Nothing was overwritten.");
  write_text(data / "runs" / rid / "candidate" / "style.css", CHANGES.at("style.css"));
  store->create(std::nullopt, "Chat turn", "", "chat");
  EXPECT_EQ(refused(false), "Wait for the active task to finish.");
  EXPECT_EQ(status(rid), "awaiting_review");
  EXPECT_FALSE(fs::exists(data / "runs" / rid / "project-write.json"));
  EXPECT_THROW(change(*runner, "00000000-0000-0000-0000-000000000000"), NotFound);
}

TEST_F(Apply, WriteFailurePutsEveryFileBack) {
  int calls = 0;
  Writer failing = [&](const fs::path& source, const fs::path& folder, const std::string& name) {
    if (++calls == 3) throw FolderUnavailable("disk full");
    put(source, folder, name);
  };
  EXPECT_THROW(change(*runner, rid, false, failing), FolderUnavailable);
  EXPECT_TRUE(at_baseline());
  EXPECT_EQ(status(rid), "awaiting_review");
  EXPECT_EQ(journal(rid)["phase"], "writing");
  EXPECT_EQ(last_event(rid)["type"], "project.write_failed");
}

TEST_F(Apply, PutRefusesAFolderSwappedForALink) {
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
      if (written == 0) ::raise(SIGKILL);
      put(source, folder, name);
      if (++count == written) ::raise(SIGKILL);
    };
    try {
      change(runner, rid, rollback, dying);
    } catch (...) {
    }
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST_F(Apply, CrashAtEveryFileWriteRecoversWhole) {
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
  store->update(rid, "applying", "Working", "Idle", "test.crash", "coding", "Crashed after commit.");
  write_text(root / "index.html", "<h1>Owner edit</h1>\n");
  recover(*runner);
  EXPECT_EQ(status(rid), "applied");
  EXPECT_EQ(read_text(root / "index.html"), "<h1>Owner edit</h1>\n");
}

TEST_F(Apply, UnreadableJournalDoesNotStopTheOtherRecoveries) {
  auto other = testing::seed_task(data, root, {{"style.css", "p {}\n"}});
  ASSERT_EQ(crash_at(*runner, other, false, 0), SIGKILL);
  store->update(rid, "applying", "Working", "Idle", "test.crash", "coding", "Crashed before its journal.");
  recover(*runner);
  EXPECT_EQ(status(rid), "interrupted");
  auto summary = last_event(rid)["summary"].get<std::string>();
  EXPECT_NE(summary.find("could not be recovered automatically"), std::string::npos) << summary;
  EXPECT_NE(summary.find("src/new/one.js"), std::string::npos) << summary;
  EXPECT_EQ(status(other), "interrupted");
  EXPECT_EQ(last_event(other)["summary"], "Recovered an interrupted project write. Review the saved task before continuing.");
  EXPECT_TRUE(at_baseline());
}

}  // namespace
}  // namespace quorvel::project

// The isolated git runner and the working copies' own histories, against the real git.
#include "sessions/agent_git.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "support/git_repo.h"
#include "support/project_seed.h"
#include "support/scoped_variables.h"
#include "support/temp_folder.h"

namespace quorvel::testing {
namespace {

namespace agent_git = sessions::agent_git;
using ::testing::HasSubstr;

// Turns a refusal into its sentence, so tests can compare it directly. Only UserError is caught:
// any other exception leaves the helper and fails the test, and a call that succeeds yields "no
// refusal".
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const UserError& failure) {
    return failure.sentence;
  }
  return "no refusal";
}

// A connected project folder and one session's working copy of it, with its baseline.
class WorkingCopy : public ::testing::Test {
 protected:
  // Project and working copy start with the same two files, so each difference a test sees was
  // made by that test or by the action it runs.
  WorkingCopy() {
    write_text(project / "src" / "app.js", "console.log('hello');\n");
    write_text(project / "README.md", "# Demo\n");
    write_text(work / "src" / "app.js", "console.log('hello');\n");
    write_text(work / "README.md", "# Demo\n");
    // The inventory is taken before the baseline file is written, since the argument is evaluated
    // first. The baseline therefore cannot list itself.
    write_text(work / ".quorvel-baseline.json", platform::json_text(to_json(service::inventory(work))));
  }

  // Goes through the same entry point for each action and returns the view it answers with. The
  // body is a copy, so adding the action name leaves the caller's value alone.
  Json act(const std::string& action, Json body = Json::object()) {
    body["action"] = action;
    return agent_git::action(row, body);
  }

  // Inspects the result through the test support's git instead of the runner under test, so a
  // mistake in that runner cannot hide itself.
  std::string git(const std::vector<std::string>& args) { return test_git(work, args); }

  TempFolder folder;
  fs::path project = fs::canonical(folder.path()) / "project";
  std::string sid = platform::uuid::v4();
  fs::path work = project / ".quorvel" / "workspaces" / sid;
  Json row = {{"id", sid}, {"project", project.string()}, {"workspace", work.string()}, {"status", "idle"}};
};

TEST_F(WorkingCopy, InitializeWritesIdentityAndExcludesAndNoCommit) {
  agent_git::initialize(work);
  EXPECT_EQ(read_text(work / ".git" / "info" / "exclude"), ".quorvel*\nnode_modules/\n");
  EXPECT_EQ(git({"config", "--local", "user.name"}), "Quorvel working copy\n");
  EXPECT_EQ(git({"config", "--local", "core.autocrlf"}), "false\n");
  // HEAD names a branch from the start, but it resolves to a commit only after the first one is
  // made, so this command has to fail.
  EXPECT_THROW(git({"rev-parse", "--verify", "HEAD"}), std::runtime_error);
}

TEST_F(WorkingCopy, GitIgnoresGitVariablesOfTheService) {
  agent_git::initialize(work);
  fs::create_directories(folder / "other");
  test_git(folder / "other", {"init", "-q"});
  ScopedVariables variables;
  // These two variables override the folder git is started in. They are set only after both
  // repositories exist, so the setup is not redirected; if they reached the runner, it would print
  // the other folder as its top level.
  variables.set("GIT_DIR", (folder / "other" / ".git").string()).set("GIT_WORK_TREE", (folder / "other").string());
  EXPECT_EQ(platform::text::trim(agent_git::git(work, {"rev-parse", "--show-toplevel"})), work.string());
}

TEST_F(WorkingCopy, HooksAndFileSystemMonitorOfTheCopyNeverRun) {
  agent_git::initialize(work);
  const auto marker = folder / "ran";
  const auto hook = work / ".git" / "hooks" / "pre-commit";
  // The script leaves two traces if it runs: the marker file, and exit code 1, which makes git
  // abandon a commit when it comes from a pre-commit hook.
  write_text(hook, "#!/bin/sh\ntouch " + marker.string() + "\nexit 1\n");
  ::chmod(hook.c_str(), 0755);
  // The same script serves as file system monitor, which git would otherwise start while it looks
  // for changed files.
  git({"config", "core.fsmonitor", hook.string()});
  act("git-commit", {{"message", "Snapshot"}});
  EXPECT_FALSE(fs::exists(marker));
  // A commit in the log shows that the hook did not stop it, in addition to the missing marker.
  EXPECT_THAT(git({"log", "--format=%s"}), HasSubstr("Snapshot"));
}

TEST_F(WorkingCopy, FailuresCarryTheTailOfGitsErrorOutput) {
  agent_git::initialize(work);
  // With -q git fails without printing anything, so there is no output to quote and the general
  // sentence takes its place.
  EXPECT_EQ(refusal([&] { agent_git::git(work, {"rev-parse", "--verify", "-q", "missing"}); }),
            "Git could not complete the operation.");
  // git cuts its own messages at 4,096 bytes: this one stays below that.
  const auto name = std::string(1500, 'a') + ".." + std::string(1500, 'b');
  // The name has 1500 + 2 + 1500 = 3002 characters and is invalid because of its two dots. Git
  // quotes it in full, so the message is far longer than the 1,000 characters kept, and the end
  // survives because that is where git gives the reason.
  const auto sentence = refusal([&] { agent_git::git(work, {"check-ref-format", "--branch", name}); });
  EXPECT_EQ(platform::text::code_points(sentence), 1000u);
  EXPECT_THAT(sentence, ::testing::EndsWith("bbb' is not a valid branch name"));
}

TEST_F(WorkingCopy, TextInputReachesGitAsUtf8) {
  agent_git::initialize(work);
  write_text(folder / "blob", "caf\u00e9 \u2603\n");
  // A blob's hash depends on its exact bytes, so equal hashes mean that standard input carried the
  // same UTF-8 as the file.
  EXPECT_EQ(agent_git::git(work, {"hash-object", "--stdin"}, "caf\u00e9 \u2603\n"),
            test_git(work, {"hash-object", (folder / "blob").string()}));
}

TEST_F(WorkingCopy, WithoutRepositoryTheViewOffersHistory) {
  // Three shapes of .git count as no repository: none at all, a file that points elsewhere, and a
  // symbolic link to a folder. The last two could lead git out of the working copy.
  for (const auto& make : std::vector<std::function<void()>>{
           [] {},
           [&] { write_text(work / ".git", "gitdir: elsewhere\n"); },
           [&] { fs::create_directory_symlink(folder.path(), work / ".git"); },
       }) {
    std::error_code ignored;
    // Clears what the previous round made. For the link this removes the link itself and not the
    // folder it leads to.
    fs::remove_all(work / ".git", ignored);
    make();
    auto view = agent_git::state(row);
    EXPECT_EQ(view["available"], false);
    EXPECT_EQ(view["installed"], true);
    EXPECT_EQ(view["canImportHistory"], false);
  }
  fs::create_directories(project / ".git");
  // Only the project's side changed: an empty .git folder there is enough for the offer, even
  // though the link from the last round still stands in the working copy.
  EXPECT_EQ(agent_git::state(row)["canImportHistory"], true);
}

TEST_F(WorkingCopy, RepositoryWithoutCommitsHasNoHistory) {
  agent_git::initialize(work);
  auto view = agent_git::state(row);
  EXPECT_EQ(view["available"], true);
  EXPECT_EQ(view["history"], "No commits yet.");
  EXPECT_EQ(view["patch"], "");
  EXPECT_EQ(view["patchTruncated"], false);
  // The branch has a name before its first commit, because git keeps the name in HEAD even while
  // the branch does not exist yet.
  EXPECT_EQ(view["branch"], "master");
  EXPECT_THAT(view["status"].get<std::string>(), HasSubstr("?? README.md"));
}

TEST_F(WorkingCopy, ACopyInsideAnotherRepositoryIsRefused) {
  test_git(project, {"init", "-q"});
  fs::create_directories(work / ".git");  // an empty folder is no repository: git finds the project's
  // Comparing git's root with the workspace catches this case. Without that check the view would
  // show the state of the surrounding project as if it were the session's own.
  EXPECT_EQ(refusal([&] { agent_git::state(row); }), "The Git root is not this isolated workspace.");
}

// Four files that must stay out of the snapshot are added first: one below node_modules, one in a
// hidden folder, one with the extension .bin and one in the inputs folder. The listing then holds
// just the two files of the fixture.
TEST_F(WorkingCopy, InitRecordsOneSnapshotOfTheInventoryOnly) {
  write_text(work / "node_modules" / "lib" / "index.js", "x\n");
  write_text(work / ".hidden" / "notes.md", "x\n");
  write_text(work / "image.bin", "x");
  write_text(work / ".quorvel-inputs" / "a.md", "x\n");
  auto view = act("git-init");
  EXPECT_EQ(view["available"], true);
  EXPECT_THAT(view["history"].get<std::string>(), HasSubstr(" Save initial working copy\n"));
  EXPECT_EQ(git({"ls-files"}), "README.md\nsrc/app.js\n");
  EXPECT_EQ(git({"rev-list", "--count", "HEAD"}), "1\n");
  // A second initialization is refused instead of adding another snapshot, so the existing history
  // is left as it is.
  EXPECT_EQ(refusal([&] { act("git-init"); }), "This working copy already has Git metadata.");
}

TEST_F(WorkingCopy, AFirstSnapshotAfterTheAgentDeletedABaselineFileSucceeds) {
  // README.md is still listed in the baseline but is on disk no more and was never tracked. Git
  // rejects an add of such a path, so the first snapshot has to leave it out.
  fs::remove(work / "README.md");
  act("git-init");
  EXPECT_EQ(git({"ls-files"}), "src/app.js\n");
  // Once recorded, a deletion is recorded too.
  fs::remove(work / "src" / "app.js");
  write_text(work / "new.md", "new\n");
  // src/app.js was recorded by the first snapshot, so its absence can now be staged as a deletion,
  // and new.md is staged beside it.
  act("git-commit", {{"message", "Third"}});
  EXPECT_EQ(git({"ls-files"}), "new.md\n");
}

// As a git pattern "[ab].md" matches a.md and b.md, but not the file that is literally called
// "[ab].md". Names must therefore reach git as plain paths.
TEST_F(WorkingCopy, PatternLikeFileNamesStageOnlyThemselves) {
  write_text(work / "[ab].md", "pattern\n");
  write_text(work / "a.md", "plain\n");
  act("git-init");
  fs::remove(work / "a.md");
  write_text(work / "[ab].md", "changed\n");
  act("git-commit", {{"message", "Only the pattern"}});
  // Taken as a pattern, "[ab].md" would have recorded the deletion of a.md as well.
  EXPECT_EQ(git({"status", "--short"}), " D a.md\n");
}

TEST_F(WorkingCopy, ActionRefusals) {
  EXPECT_EQ(refusal([&] { act("git-commit"); }), "Initialize this working copy\u2019s history first.");
  // An unknown action gets the same sentence while there is no repository: the check for one comes
  // before the check of the action's name.
  EXPECT_EQ(refusal([&] { act("git-rebase"); }), "Initialize this working copy\u2019s history first.");
  // Refused are a message of blanks only, one of 201 characters, a number and an explicit null.
  // Leaving the member out is different: git-init then uses its own default message.
  for (const Json& message : {Json("   "), Json(std::string(201, 'm')), Json(12), Json(nullptr)})
    EXPECT_EQ(refusal([&] { act("git-init", {{"message", message}}); }), "Provide a short snapshot message.") << message;
  EXPECT_FALSE(fs::exists(work / ".git")) << "a refused message leaves no repository behind";
  // The text has 2 + 200 + 2 = 204 characters and is accepted, so the limit of 200 counts the
  // message without its outer blanks.
  act("git-init", {{"message", "  " + std::string(200, 'm') + "  "}});
  // The leading blanks reach the commit while git strips the trailing ones. Of the two line ends
  // one closes the message and the other is added by the log output.
  EXPECT_EQ(git({"log", "-1", "--format=%B"}), "  " + std::string(200, 'm') + "\n\n");
  EXPECT_EQ(refusal([&] { act("git-rebase"); }), "Unknown Git action.");
  // An empty name, one of 81 characters, one that git could read as an option and one that is no
  // text are refused before git is asked.
  for (const Json& name : {Json(""), Json(std::string(81, 'b')), Json("-x"), Json(7)})
    EXPECT_EQ(refusal([&] { act("git-branch", {{"name", name}}); }), "Provide a branch name.") << name;
  // This name passes the service's own checks, so the sentence is git's own error output.
  EXPECT_THAT(refusal([&] { act("git-branch", {{"name", "a..b"}}); }), HasSubstr("not a valid branch name"));
  // 80 characters is the longest accepted name, and the new branch is the current one afterwards.
  auto view = act("git-branch", {{"name", std::string(80, 'b')}});
  EXPECT_EQ(view["branch"], std::string(80, 'b'));
  EXPECT_THAT(refusal([&] { act("git-branch", {{"name", std::string(80, 'b')}}); }), HasSubstr("already exists"));
  // The repository exists by now and the action is a known one, so the changed status alone
  // decides the refusal.
  row["status"] = "working";
  EXPECT_EQ(refusal([&] { act("git-commit"); }), "Wait for the agent to finish before changing its Git history.");
}

TEST_F(WorkingCopy, AFileInAnotherEncodingKeepsTheHistory) {
  act("git-init");
  // The byte 0xE9 followed by a line end is not valid UTF-8, as in a file saved in Latin-1.
  write_text(work / "README.md", "caf\xe9\n");
  auto view = agent_git::state(row);
  EXPECT_THAT(view["history"].get<std::string>(), HasSubstr("Save initial working copy"));
  // The byte is shown as U+FFFD, so one such file costs a single character and not the whole view.
  EXPECT_THAT(view["patch"].get<std::string>(), HasSubstr("+caf\ufffd"));
}

TEST_F(WorkingCopy, ThePatchIsCutAtSixtyThousandCharacters) {
  act("git-init");
  auto patch_of = [&](std::size_t length) {
    // One long line without a line end: the rest of the patch stays equally long for each length,
    // which the arithmetic below depends on.
    write_text(work / "README.md", std::string(length, 'x'));
    return agent_git::state(row);
  };
  // A patch for one character, less that character, gives the length of everything around the
  // content. With a header of 200, for example, 59,800 characters would fill the limit exactly.
  const auto header = platform::text::code_points(patch_of(1)["patch"].get<std::string>()) - 1;
  auto exact = patch_of(60'000 - header);
  EXPECT_EQ(platform::text::code_points(exact["patch"].get<std::string>()), 60'000u);
  EXPECT_EQ(exact["patchTruncated"], false);
  // One character more is cut off again and sets the flag, while the text stays at 60,000.
  auto over = patch_of(60'001 - header);
  EXPECT_EQ(platform::text::code_points(over["patch"].get<std::string>()), 60'000u);
  EXPECT_EQ(over["patchTruncated"], true);
}

// A project repository with two branches and a tag, whose working copy lacks one
// committed file and has one changed.
class HistoryImport : public WorkingCopy {
 protected:
  // The guide is committed in the project but absent from the working copy, and README.md differs
  // there, so an import has to deal with a missing and a changed file at once.
  HistoryImport() {
    write_text(project / "docs" / "guide.md", "Guide\n");
    test_git(project, {"init", "-q"});
    test_git(project, {"add", "README.md", "src/app.js", "docs/guide.md"});
    test_git(project, {"commit", "-q", "-m", "First"});
    test_git(project, {"branch", "feature"});
    test_git(project, {"tag", "v1"});
    // Written after the commits, so that the import has a hook in the source which it must not
    // carry over.
    write_text(project / ".git" / "hooks" / "post-checkout", "#!/bin/sh\nexit 1\n");
    write_text(work / "README.md", "# Changed by the agent\n");
  }
};

TEST_F(HistoryImport, CopiesBranchesTagsAndHeadIntoTheWorkingCopy) {
  const auto head = std::string(platform::text::trim(test_git(project, {"rev-parse", "HEAD"})));
  auto view = act("git-import-history");
  EXPECT_EQ(view["branch"], "quorvel/" + sid);
  // The project's branches arrive under "source/", so they cannot collide with the session's own
  // branch, which is named after its id.
  EXPECT_THAT(view["branches"], ::testing::UnorderedElementsAre("quorvel/" + sid, "source/main", "source/feature"));
  EXPECT_EQ(view["status"], " M README.md\n") << "the missing guide is hidden, not deleted";
  EXPECT_EQ(git({"tag"}), "v1\n");
  // No remote is left, so the imported history keeps no configured link back to the project.
  EXPECT_EQ(git({"remote"}), "");
  EXPECT_FALSE(fs::exists(work / ".git" / "hooks" / "post-checkout"));
  // The record is compared as exact text, with sorted members. Its file list names what the
  // working copy really holds, so the guide is not in it.
  EXPECT_EQ(read_text(work / ".git" / "quorvel-source.json"),
            "{\"head\": \"" + head + "\", \"includedFiles\": [\"README.md\", \"src/app.js\"], \"source\": \"" +
                project.string() + "\"}");
  // The import must leave none of its intermediate folders beside the working copies.
  for (const auto& entry : fs::directory_iterator(work.parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("quorvel-git-history-")) << entry.path();
  EXPECT_EQ(refusal([&] { act("git-import-history"); }), "This working copy already has Git metadata.");
}

TEST_F(HistoryImport, ADetachedHeadBecomesTheOwnBranch) {
  const auto first = std::string(platform::text::trim(test_git(project, {"rev-parse", "HEAD"})));
  write_text(project / "README.md", "# Demo 2\n");
  // Moves main one commit ahead, so that the detached HEAD and the tip of main differ and a mix-up
  // of the two would be noticed.
  test_git(project, {"commit", "-q", "-am", "Second"});
  test_git(project, {"checkout", "-q", "--detach", first});
  // The session's branch starts at the commit that is checked out in the project, not at the
  // newest one of main.
  EXPECT_EQ(agent_git::import_history(row), (Json{{"sourceHead", first}, {"branch", "quorvel/" + sid}}));
  EXPECT_EQ(platform::text::trim(git({"rev-parse", "HEAD"})), first);
  EXPECT_EQ(platform::text::trim(git({"rev-parse", "source/main"})),
            platform::text::trim(test_git(project, {"rev-parse", "main"})));
}

TEST_F(HistoryImport, Refusals) {
  Json elsewhere = row;
  // The folder exists, so the refusal is about its place and not about a missing working copy.
  elsewhere["workspace"] = (folder / "other").string();
  fs::create_directories(folder / "other");
  EXPECT_EQ(refusal([&] { agent_git::import_history(elsewhere); }), "Use the saved isolated working copy.");
  fs::create_directories(project / "sub" / ".quorvel" / "workspaces");
  // The working copy moves along with its baseline, so the row below describes a consistent
  // session. What remains wrong is that its project is a subfolder of the repository.
  fs::rename(work, project / "sub" / ".quorvel" / "workspaces" / sid);
  Json sub = row;
  sub["project"] = (project / "sub").string();
  sub["workspace"] = (project / "sub" / ".quorvel" / "workspaces" / sid).string();
  EXPECT_EQ(refusal([&] { agent_git::import_history(sub); }), "Connect the repository root to import its history.");
  // The refusal comes before anything is created in the working copy.
  EXPECT_FALSE(fs::exists(fs::path(sub["workspace"].get<std::string>()) / ".git"));
}

}  // namespace
}  // namespace quorvel::testing

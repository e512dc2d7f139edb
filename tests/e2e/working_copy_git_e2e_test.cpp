// The owner's private git history of an agent's working copy, through the running
// service and the real git: POST /api/agent-sessions and GET /api/agent-git.
#include <gmock/gmock.h>

#include "e2e/agent_fixture.h"
#include "platform/text.h"
#include "support/git_repo.h"

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;

// The fixture's project made a real repository with two branches and a tag.
class WorkingCopyGit : public AgentRoad {
 protected:
  WorkingCopyGit() {
    fs::remove_all(project_ / ".git");
    test_git(project_, {"init", "-q"});
    test_git(project_, {"add", "README.md", "src/app.js"});
    test_git(project_, {"commit", "-q", "-m", "First"});
    test_git(project_, {"branch", "feature"});
    test_git(project_, {"tag", "v1"});
  }

  HttpAnswer git_view(const std::string& sid) { return service_->get("/api/agent-git?sessionId=" + sid); }
  fs::path work(const std::string& sid) { return project_ / ".quorvel" / "workspaces" / sid; }
  std::string in_copy(const std::string& sid, const std::vector<std::string>& args) { return test_git(work(sid), args); }

  std::string idle_session() {
    auto sid = start();
    if (!eventually([&] { return status(sid) == "idle"; })) throw std::runtime_error("the session did not start");
    return sid;
  }
};

TEST_F(WorkingCopyGit, InitCommitAndBranchThroughTheOwnerRoute) {
  auto sid = idle_session();
  auto before = git_view(sid);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.json()["available"], false);
  EXPECT_EQ(before.json()["canImportHistory"], true);

  auto init = act("git-init", {{"sessionId", sid}});
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(in_copy(sid, {"rev-list", "--count", "HEAD"}), "1\n");
  EXPECT_EQ(in_copy(sid, {"status", "--short", "--ignored"}), "!! .quorvel-baseline.json\n");
  EXPECT_EQ(status(sid), "idle");

  platform::files::atomic_write(work(sid) / "README.md", "# Changed\n");
  ASSERT_EQ(act("git-commit", {{"sessionId", sid}, {"message", "Second"}}).status, 200);
  EXPECT_EQ(act("git-branch", {{"sessionId", sid}, {"name", "-x"}}).json()["error"], "Provide a branch name.");
  ASSERT_EQ(act("git-branch", {{"sessionId", sid}, {"name", "try"}}).status, 200);
  platform::files::atomic_write(work(sid) / "README.md", "# Changed again\n");

  auto view = git_view(sid).json();
  EXPECT_EQ(view["available"], true);
  EXPECT_EQ(view["branch"], "try");
  EXPECT_THAT(view["branches"], ::testing::UnorderedElementsAre("master", "try"));
  EXPECT_EQ(view["status"], " M README.md\n");
  EXPECT_THAT(view["history"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]+ Second\n[0-9a-f]+ Save initial working copy\n"));
  EXPECT_THAT(view["diff"].get<std::string>(), HasSubstr("README.md | 2 +-"));
  EXPECT_THAT(view["patch"].get<std::string>(), HasSubstr("+# Changed again"));
  EXPECT_EQ(status(sid), "idle");
  EXPECT_EQ(git_view(sid + "&inspect=bogus").json()["error"], "Unknown Git inspection.");
}

TEST_F(WorkingCopyGit, AWorkingSessionKeepsItsHistory) {
  script({"hold " + (folder_.path() / "go").string()});
  auto sid = idle_session();
  message(sid, "Work on it.");
  ASSERT_TRUE(eventually([&] { return status(sid) == "working"; }));
  auto refused = act("git-init", {{"sessionId", sid}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "Wait for the agent before changing its Git history.");
  EXPECT_FALSE(fs::exists(work(sid) / ".git"));
  EXPECT_EQ(status(sid), "working");
  platform::files::atomic_write(folder_.path() / "go", "");
}

TEST_F(WorkingCopyGit, GitVariablesAndHooksOfTheServiceSideNeverApply) {
  // The service was started with GIT_DIR pointing at the project's repository.
  ::setenv("GIT_DIR", (project_ / ".git").c_str(), 1);
  service_.reset();
  service_ = std::make_unique<ServiceProcess>();
  ::unsetenv("GIT_DIR");
  service_->sign_in();
  path_ = service_->connect(project_);
  auto sid = idle_session();
  ASSERT_EQ(act("git-init", {{"sessionId", sid}}).status, 200);
  const auto hook = work(sid) / ".git" / "hooks" / "pre-commit";
  platform::files::atomic_write(hook, "#!/bin/sh\nexit 1\n");
  fs::permissions(hook, fs::perms::owner_all);
  platform::files::atomic_write(work(sid) / "README.md", "# Hooked\n");
  auto committed = act("git-commit", {{"sessionId", sid}, {"message", "Past the hook"}});
  ASSERT_EQ(committed.status, 200) << committed.body;
  EXPECT_EQ(in_copy(sid, {"log", "-1", "--format=%s"}), "Past the hook\n");
  EXPECT_EQ(test_git(project_, {"rev-list", "--count", "HEAD"}), "1\n") << "the project is never committed to";
}

TEST_F(WorkingCopyGit, ImportHistoryBringsBranchesTagsAndTheOwnBranch) {
  auto sid = idle_session();
  auto imported = act("git-import-history", {{"sessionId", sid}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json()["branch"], "quorvel/" + sid);
  EXPECT_EQ(in_copy(sid, {"for-each-ref", "--format=%(refname)", "refs/remotes/source"}),
            "refs/remotes/source/feature\nrefs/remotes/source/main\n");
  EXPECT_EQ(in_copy(sid, {"tag"}), "v1\n");
  auto source = platform::parse_json(platform::files::read_file(work(sid) / ".git" / "quorvel-source.json"));
  EXPECT_EQ(source["head"].get<std::string>(), platform::text::trim(test_git(project_, {"rev-parse", "HEAD"})));
  EXPECT_EQ(source["includedFiles"], (Json{"README.md", "src/app.js"}));
  EXPECT_EQ(status(sid), "idle");
}

TEST_F(WorkingCopyGit, ASubFolderProjectCannotImportHistory) {
  fs::create_directories(project_ / "app");
  platform::files::atomic_write(project_ / "app" / "main.js", "1;\n");
  service_->connect(project_ / "app");
  path_ = (project_ / "app").string();
  auto sid = idle_session();
  auto refused = act("git-import-history", {{"sessionId", sid}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "Connect the repository root to import its history.");
  EXPECT_EQ(git_view("").status, 409);
  EXPECT_EQ(service_->get("/api/agent-git").json()["error"], "'sessionId'");
}

}  // namespace
}  // namespace quorvel::testing

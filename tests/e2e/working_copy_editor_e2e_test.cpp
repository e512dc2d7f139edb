// The local editor on an agent's working copy and the owner's hash-checked save,
// through the running service, with the fake editor launcher on PATH.
#include <gmock/gmock.h>

#include "e2e/agent_fixture.h"

namespace quorvel::testing {
namespace {

constexpr const char* UNAVAILABLE =
    "Visual Studio Code is unavailable for a local launch. Use the built-in file workspace or your remote editor "
    "connection.";

class WorkingCopyEditor : public AgentRoad {
 protected:
  // The fake launcher as `code` in the folder that the service's PATH starts with.
  void install_editor() { fs::create_symlink(fs::path(QUORVEL_FAKES_DIR) / "code", bin_ / "code"); }
  std::vector<Json> launches() {
    std::vector<Json> entries;
    std::ifstream in(bin_ / "code.log");
    for (std::string line; std::getline(in, line);) entries.push_back(platform::parse_json(line));
    return entries;
  }
  fs::path work(const std::string& sid) { return project_ / ".quorvel" / "workspaces" / sid; }
  long long journaled(const std::string& title) {
    Connection c(project_ / ".quorvel" / "vault" / "vault.sqlite3");
    return c.query_one("SELECT COUNT(*) AS n FROM records WHERE title=?", {title})->integer("n");
  }
};

TEST_F(WorkingCopyEditor, OpenEditorStartsTheLauncherOnTheWorkingCopyAlone) {
  install_editor();
  auto sid = start();
  auto opened = act("open-editor", {{"sessionId", sid}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.json(), (Json{{"opened", true},
                                 {"editor", "Visual Studio Code"},
                                 {"detail", "Opened the agent working copy. Original project changes still go "
                                            "through review and apply."}}));
  ASSERT_TRUE(eventually([&] { return launches().size() == 1; }));
  auto launch = launches()[0];
  EXPECT_EQ(launch["arguments"], (Json{"--new-window", work(sid).string()}));
  EXPECT_EQ(launch["cwd"], work(sid).string());
  EXPECT_EQ(launch["descriptors"], (Json{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}))
      << "no socket, lock or database of the service reaches the editor";
  EXPECT_EQ(service_->errors().find("fake editor"), std::string::npos);
  EXPECT_EQ(journaled("Opened working copy in editor"), 1);
}

TEST_F(WorkingCopyEditor, WithoutALauncherNothingStartsOrIsJournaled) {
  auto sid = start();
  auto refused = act("open-editor", {{"sessionId", sid}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], UNAVAILABLE);
  EXPECT_EQ(journaled("Opened working copy in editor"), 0);
}

TEST_F(WorkingCopyEditor, AHostedServiceNeverStartsALocalEditor) {
  install_editor();
  service_.reset();
  service_ = std::make_unique<ServiceProcess>(std::vector<std::string>{"--public-origin", "https://quorvel.example.test"});
  service_->sign_in();
  path_ = service_->connect(project_);
  auto sid = start();
  auto refused = act("open-editor", {{"sessionId", sid}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], UNAVAILABLE);
  EXPECT_TRUE(launches().empty());
}

TEST_F(WorkingCopyEditor, ALinkedWorkspacesFolderIsRefused) {
  install_editor();
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }));
  const auto moved = project_ / ".quorvel" / "moved";
  fs::rename(project_ / ".quorvel" / "workspaces", moved);
  fs::create_directory_symlink(moved, project_ / ".quorvel" / "workspaces");
  auto refused = act("open-editor", {{"sessionId", sid}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "A project directory was replaced by a link.");
  EXPECT_TRUE(launches().empty());
}

}  // namespace
}  // namespace quorvel::testing

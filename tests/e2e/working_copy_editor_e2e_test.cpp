// The local editor on an agent's working copy and the owner's hash-checked save,
// through the running service, with the fake editor launcher on PATH.
#include <gmock/gmock.h>

#include "e2e/agent_fixture.h"
#include "platform/crypto.h"

namespace quorvel::testing {
namespace {

// Both refusals below, for no launcher on PATH and for a hosted service, must answer with exactly
// this sentence.
constexpr const char* UNAVAILABLE =
    "Visual Studio Code is unavailable for a local launch. Use the built-in file workspace or your remote editor "
    "connection.";

class WorkingCopyEditor : public AgentRoad {
 protected:
  // The fake launcher as `code` in the folder that the service's PATH starts with.
  void install_editor() { fs::create_symlink(fs::path(QUORVEL_FAKES_DIR) / "code", bin_ / "code"); }
  // A log that does not exist fails to open, so the loop ends at once and the list is empty; the
  // tests that expect no launch rely on this. Each line must be one whole JSON value.
  std::vector<Json> launches() {
    std::vector<Json> entries;
    std::ifstream in(bin_ / "code.log");
    for (std::string line; std::getline(in, line);) entries.push_back(platform::parse_json(line));
    return entries;
  }
  fs::path work(const std::string& sid) { return project_ / ".quorvel" / "workspaces" / sid; }
  // Without a path the parameter is left out, not sent empty. The path goes into the URL
  // unescaped, so pass one that needs no escaping, such as src/app.js.
  HttpAnswer file_view(const std::string& sid, const std::string& path = "") {
    return service_->get("/api/agent-files?sessionId=" + sid + (path.empty() ? "" : "&path=" + path));
  }
  // `sha256` is the hash that the owner claims to have loaded, so a test can send a wrong or
  // outdated one.
  HttpAnswer edit(const std::string& sid, const std::string& sha256, const std::string& content) {
    return act("edit-file", {{"sessionId", sid}, {"path", "src/app.js"}, {"sha256", sha256}, {"content", content}});
  }
  // Reads the vault database through a connection of its own, beside the running service. COUNT(*)
  // gives one row even when no title matches, so the result can be dereferenced and a missing
  // entry reads as 0.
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
  // The launcher writes its log from a process of its own, so the test polls for the line before
  // it indexes the list.
  ASSERT_TRUE(eventually([&] { return launches().size() == 1; }));
  auto launch = launches()[0];
  EXPECT_EQ(launch["arguments"], (Json{"--new-window", work(sid).string()}));
  EXPECT_EQ(launch["cwd"], work(sid).string());
  // The whole object is compared, so an inherited descriptor 3 or higher would fail the test too,
  // not just a wrong 0, 1 or 2.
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

// The launcher is installed here, so a missing program cannot explain the refusal.
TEST_F(WorkingCopyEditor, AHostedServiceNeverStartsALocalEditor) {
  install_editor();
  // Destroys the old process object before the new one is built; assignment alone would build the
  // new one first and have both exist for a while. The new service then needs its own sign-in and
  // connect.
  service_.reset();
  service_ = std::make_unique<ServiceProcess>(std::vector<std::string>{"--public-origin", "https://quorvel.example.test"});
  service_->sign_in();
  path_ = service_->connect(project_);
  auto sid = start();
  auto refused = act("open-editor", {{"sessionId", sid}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], UNAVAILABLE);
  EXPECT_TRUE(launches().empty());
  EXPECT_EQ(file_view(sid).json()["editor"],
            (Json{{"available", false},
                  {"editor", "Visual Studio Code"},
                  {"detail", "A hosted workspace must be opened through your remote editor connection."}}));
}

TEST_F(WorkingCopyEditor, TheOwnerSavesAFileOnlyWhileItIsWhatTheOwnerLoaded) {
  install_editor();
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }));
  const auto target = work(sid) / "src" / "app.js";
  const auto mode = [&] { return fs::status(target).permissions(); };
  const auto executable = mode();
  // If the file were not executable at the start, the mode check after the save could pass even
  // when saving reset the bits to a plain default.
  ASSERT_NE(executable & fs::perms::owner_exec, fs::perms::none) << "the copy keeps the project file's mode";

  auto loaded = file_view(sid, "src/app.js");
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(loaded.json()["editor"], (Json{{"available", true},
                                           {"editor", "Visual Studio Code"},
                                           {"detail", "Opens the agent\u2019s isolated working copy on this PC."}}));
  EXPECT_EQ(file_view(sid).json()["editor"]["available"], true);
  const std::string sha = loaded.json()["sha256"];

  // 64 zeros have the length of a real SHA-256 in hex, so the refusal is about the mismatch, not
  // the shape.
  auto stale = edit(sid, std::string(64, '0'), "console.log('mine');\n");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["error"], "This file changed. Reload it before saving.");
  EXPECT_EQ(platform::files::read_file(target), "console.log('hello');\n");

  auto saved = edit(sid, sha, "console.log('mine');\n");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["sha256"], platform::crypto::sha256_hex("console.log('mine');\n"));
  EXPECT_EQ(saved.json()["content"], "console.log('mine');\n");
  EXPECT_NE(saved.json()["diff"].get<std::string>().find("+console.log('mine');"), std::string::npos);
  EXPECT_EQ(platform::files::read_file(target), "console.log('mine');\n");
  EXPECT_EQ(mode(), executable) << "the saved script keeps its permission bits";
  EXPECT_EQ(platform::files::read_file(project_ / "src" / "app.js"), "console.log('hello');\n")
      << "only the working copy changes";
  EXPECT_EQ(status(sid), "idle");
  // One entry after two attempts: the refused save left none under this title.
  EXPECT_EQ(journaled("Saved working-copy edit: src/app.js"), 1);

  // Sends the first hash again. The file now holds the saved text, so even a hash that was right
  // one save ago is out of date; a further save would need the sha256 from the last answer.
  auto again = edit(sid, sha, "console.log('twice');\n");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["error"], "This file changed. Reload it before saving.");
  EXPECT_EQ(platform::files::read_file(target), "console.log('mine');\n");
}

TEST_F(WorkingCopyEditor, ALinkedWorkspacesFolderIsRefused) {
  install_editor();
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }));
  const auto moved = project_ / ".quorvel" / "moved";
  // The rename comes first to free the name for the link. The same files stay reachable through
  // the old path, so the link itself is the reason for the refusal.
  fs::rename(project_ / ".quorvel" / "workspaces", moved);
  fs::create_directory_symlink(moved, project_ / ".quorvel" / "workspaces");
  auto refused = act("open-editor", {{"sessionId", sid}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "A project directory was replaced by a link.");
  EXPECT_TRUE(launches().empty());
}

}  // namespace
}  // namespace quorvel::testing

// Whether the local editor can be started, and the refusals of its launch.
#include "sessions/agent_editor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/errors.h"
#include "service/runner.h"
#include "service/self_host_access.h"
#include "service/store.h"
#include "support/project_seed.h"
#include "support/scoped_variables.h"
#include "support/temp_folder.h"

namespace quorvel::testing {
namespace {

namespace agent_editor = sessions::agent_editor;

constexpr const char* LOCAL = "Opens the agent\u2019s isolated working copy on this PC.";
constexpr const char* HOSTED = "A hosted workspace must be opened through your remote editor connection.";

// The PATH of these tests holds one folder with a stub script named "code", so the result does not
// depend on an editor installed on the machine.
class Editor : public ::testing::Test {
 protected:
  // The launcher stub exits with 0 at once and the session's folder exists, so a test that breaks
  // one of the two sees the refusal for that one alone.
  Editor() {
    write_text(bin / "code", "#!/bin/sh\nexit 0\n");
    ::chmod((bin / "code").c_str(), 0755);
    fs::create_directories(work);
    variables.set("PATH", bin.string());
  }

  // A public origin makes the service hosted.
  void host() {
    write_text(folder / "key", std::string(40, 'k'));
    ::chmod((folder / "key").c_str(), 0600);
    // Access reads a key file that is already written and limited to its owner; the fixture owns
    // the object and the runner gets a bare pointer to it.
    access = std::make_unique<service::Access>(folder / "key", "https://quorvel.example.test");
    runner.access = access.get();
  }

  // Returning a fixed text when nothing is thrown makes an unexpected launch show up as a failed
  // comparison.
  std::string refusal(const Json& session) {
    try {
      agent_editor::launch(runner, session);
    } catch (const UserError& failure) {
      return failure.sentence;
    }
    return "no refusal";
  }

  // Members are initialized in this order, and bin, project, work, row, store and runner are all
  // built from the ones above them, so reordering them would read unset values.
  TempFolder folder;
  fs::path bin = folder / "bin";
  fs::path project = fs::canonical(folder.path()) / "project";
  std::string sid = "3f1c1f9e-2b8e-4a55-9d0e-1c7c2f1a9b10";
  fs::path work = project / ".quorvel" / "workspaces" / sid;
  Json row = {{"id", sid}, {"project", project.string()}, {"workspace", work.string()}, {"status", "working"}};
  ScopedVariables variables;
  service::Store store{folder / "data" / "quorvel.sqlite3"};
  service::Runner runner{store, folder / "data", "node", project};
  std::unique_ptr<service::Access> access;
};

TEST_F(Editor, StateFollowsTheLauncherAndTheOrigin) {
  EXPECT_EQ(agent_editor::state(runner), (Json{{"available", true}, {"editor", "Visual Studio Code"}, {"detail", LOCAL}}));
  EXPECT_EQ(agent_editor::executable(), bin / "code");
  ::chmod((bin / "code").c_str(), 0644);
  // Without its execute bits the file no longer counts as a launcher. The detail stays LOCAL
  // because it follows the origin, not the launcher.
  EXPECT_EQ(agent_editor::state(runner), (Json{{"available", false}, {"editor", "Visual Studio Code"}, {"detail", LOCAL}}));
  ::chmod((bin / "code").c_str(), 0755);
  host();
  EXPECT_EQ(agent_editor::state(runner), (Json{{"available", false}, {"editor", "Visual Studio Code"}, {"detail", HOSTED}}));
  // The script is executable again here, so the refusal comes from the hosted origin alone.
  EXPECT_EQ(refusal(row),
            "Visual Studio Code is unavailable for a local launch. Use the built-in file workspace or your remote editor "
            "connection.");
}

TEST_F(Editor, AFolderNamedCodeIsNoLauncher) {
  fs::remove(bin / "code");
  // Folders normally carry execute bits too, so a check of permissions alone would accept this
  // one.
  fs::create_directories(bin / "code");
  EXPECT_FALSE(agent_editor::executable().has_value());
}

TEST_F(Editor, OnlyTheSessionsOwnWorkingCopyOpens) {
  Json elsewhere = row;
  elsewhere["workspace"] = folder.path().string();
  // The folder exists, but it is not the place that belongs to this session id.
  EXPECT_EQ(refusal(elsewhere), "This saved working copy is unavailable.");
  fs::remove_all(work);
  write_text(work, "not a folder");
  EXPECT_EQ(refusal(row), "This saved working copy is unavailable.");
  fs::remove(work);
  fs::create_directory_symlink(folder.path(), work);
  // A symbolic link at the right place is told apart from a missing or wrong entry and gets its
  // own sentence.
  EXPECT_EQ(refusal(row), "A project path now points outside the connected folder.");
}

}  // namespace
}  // namespace quorvel::testing

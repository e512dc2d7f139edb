// Git and python3 on a protected working copy run only in throw-away, network-free
// containers of its pinned worker image, through the real engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "support/git_repo.h"
#include "support/refusal.h"
#include "support/scoped_variables.h"
#include "support/temp_folder.h"
#include "workers/agent_git.h"
#include "workers/protected_fixture.h"
#include "workers/protected_git.h"
#include "workers/worker_container.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
namespace protected_git = workers::protected_git;

class ProtectedGit : public WorkerImage {
 protected:
  void SetUp() override {
    WorkerImage::SetUp();
    if (HasFatalFailure()) return;
    copy_ = fs::canonical(folder_.path()) / "copy";
    fs::create_directory(copy_);
    test_git(copy_, {"init", "-q"});
    platform::files::atomic_write(copy_ / "a.txt", "one\n");
    test_git(copy_, {"add", "a.txt"});
    test_git(copy_, {"commit", "-q", "-m", "first"});
    platform::files::atomic_write(copy_ / "a.txt", "two\n");
    platform::files::atomic_write(copy_ / "new.txt", "new\n");
    // As the protected launch does before its container starts.
    workers::worker_container::give_to_worker(copy_);
    protected_git::register_copy(copy_, image_);
  }
  void TearDown() override { protected_git::unregister(copy_); }

  TempFolder folder_;
  fs::path copy_;
};

TEST_F(ProtectedGit, registered_copies_answer_from_their_container) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string program;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"status", "--short"}, std::nullopt, "git", " M a.txt\n?? new.txt\n"},
      // The top level is named by its host path, not "/workspace"; a third argument keeps the container's answer.
      {{"rev-parse", "--show-toplevel"}, std::nullopt, "git", copy_.string() + "\n"},
      {{"rev-parse", "--show-toplevel", "--absolute-git-dir"}, std::nullopt, "git", "/workspace\n/workspace/.git\n"},
      // Standard input reaches the program; empty input too.
      {{"hash-object", "--stdin"}, "abc", "git", test_git(copy_, {"hash-object", "--stdin"}, "abc")},
      {{"hash-object", "--stdin"}, "", "git", test_git(copy_, {"hash-object", "--stdin"}, "")},
      // No network inside, and no hooks, monitor or unsafe-directory refusal for git.
      {{"-c", "import socket; print([name for index, name in socket.if_nameindex()])"}, std::nullopt, "python3", "['lo']\n"},
      {{"config", "core.hooksPath"}, std::nullopt, "git", "/dev/null\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(protected_git::run(copy_, c.args, c.input, c.program), c.expected) << c.args[0] << " " << c.args[1];
}

// With no docker on the search path, a call that started a container would fail to
// start its client: the refusals come first. (A count of the engine's containers would
// race with the other tests using the engine.)
TEST_F(ProtectedGit, refusals_start_no_container) {
  struct Case {
    std::vector<std::string> args;
    std::string program;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {{"status", "/etc/passwd"}, "git", "Protected Git cannot access host paths. Use working-copy history."},
      // The host path is refused before the program is looked at.
      {{"/bin/sh"}, "sh", "Protected Git cannot access host paths. Use working-copy history."},
      {{"-c", "id"}, "sh", "Unknown protected Git helper."},
  };
  {
    TempFolder empty;
    ScopedVariables variables;
    variables.set("PATH", empty.path().string());
    for (const auto& c : cases)
      EXPECT_EQ(refusal([&] { protected_git::run(copy_, c.args, std::nullopt, c.program); }), c.sentence) << c.program;
    EXPECT_NE(refusal([&] { protected_git::run(copy_, {"status"}); }).find("could not be started"), std::string::npos);
  }
  // Only whole arguments count as host paths.
  EXPECT_EQ(protected_git::run(copy_, {"show", "-s", "--format=/%s"}), "/first\n");
}

TEST_F(ProtectedGit, failures_say_only_the_generic_sentence_and_output_must_be_utf8) {
  EXPECT_EQ(refusal([&] { protected_git::run(copy_, {"rev-parse", "--verify", "no-such-ref"}); }),
            "Protected Git operation did not complete. Check the worker image and saved repository.");
  platform::files::atomic_write(copy_ / "latin.txt", std::string("caf\xe9\n"));
  try {
    // The container's user owns the copy now; the host's own git would call it dubious.
    test_git(copy_, {"-c", "safe.directory=*", "add", "latin.txt"});
    protected_git::run(copy_, {"show", ":latin.txt"});
    ADD_FAILURE() << "output that is not UTF-8 was answered";
  } catch (const protected_git::NotUtf8&) {
  } catch (const std::exception& other) {
    ADD_FAILURE() << other.what();
  }
  // An image the engine does not hold is a failed run too.
  protected_git::register_copy(copy_, "quorvel-no-such-image:1");
  EXPECT_EQ(refusal([&] { protected_git::run(copy_, {"status"}); }),
            "Protected Git operation did not complete. Check the worker image and saved repository.");
}

TEST_F(ProtectedGit, an_unregistered_copy_gets_nothing_and_starts_nothing) {
  TempFolder other;
  TempFolder empty;
  ScopedVariables variables;
  variables.set("PATH", empty.path().string());
  EXPECT_EQ(protected_git::run(other.path(), {"/etc/passwd"}, std::nullopt, "sh"), std::nullopt);
  EXPECT_FALSE(protected_git::write_excludes(other.path()));
  EXPECT_FALSE(fs::exists(other / ".git"));
  protected_git::unregister(other.path());
}

TEST_F(ProtectedGit, the_registry_knows_a_copy_by_every_spelling) {
  fs::create_symlink(copy_, folder_ / "link");
  EXPECT_TRUE(protected_git::registered(folder_ / "link" / ""));
  EXPECT_EQ(protected_git::run(folder_ / "link", {"rev-parse", "--show-toplevel"}), copy_.string() + "\n");
  protected_git::register_copy(folder_ / "link", "second");
  EXPECT_EQ(protected_git::image_for(copy_), "second");
  protected_git::unregister(copy_ / "." / "");
  EXPECT_FALSE(protected_git::registered(folder_ / "link"));
}

TEST_F(ProtectedGit, excludes_are_written_whole_in_the_container) {
  platform::files::atomic_write(copy_ / ".git" / "info" / "exclude", "old\nlines\n");
  workers::worker_container::give_to_worker(copy_);
  EXPECT_TRUE(protected_git::write_excludes(copy_));
  EXPECT_EQ(platform::files::read_file(copy_ / ".git" / "info" / "exclude"), ".quorvel*\nnode_modules/\n");
}

TEST_F(ProtectedGit, host_git_of_a_registered_copy_goes_to_its_container) {
  const auto fresh = copy_.parent_path() / "fresh";
  fs::create_directory(fresh);
  workers::worker_container::give_to_worker(fresh);
  protected_git::register_copy(fresh, image_);
  workers::agent_git::initialize(fresh);
  EXPECT_EQ(workers::agent_git::git(fresh, {"rev-parse", "--absolute-git-dir"}), "/workspace/.git\n");
  EXPECT_EQ(workers::agent_git::git(fresh, {"config", "user.name"}), "Quorvel working copy\n");
  EXPECT_EQ(platform::files::read_file(fresh / ".git" / "info" / "exclude"), ".quorvel*\nnode_modules/\n");
  // The repository was made by the container's user.
  if (::geteuid() == 0) {
    struct stat info {};
    ASSERT_EQ(::stat((fresh / ".git" / "info" / "exclude").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 1000u);
  }
  protected_git::unregister(fresh);
}

}  // namespace
}  // namespace quorvel::testing

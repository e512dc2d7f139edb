// The command of a reviewed task's check: unchanged for a host project, a throw-away
// network-free container of the worker image over the task's prepared copy for a
// protected one, and refused rather than run on the host when it cannot be confined.
#include <gtest/gtest.h>

#include <regex>

#include "platform/files.h"
#include "project/project_isolation.h"
#include "sessions/hub_fixture.h"
#include "support/refusal.h"
#include "support/scoped_variables.h"
#include "workers/protected_fixture.h"
#include "workers/protected_worker.h"
#include "workers/worker_container.h"

namespace quorvel::testing {
namespace {

namespace protected_worker = workers::protected_worker;

// Builds the command for a task's check and compares it, as data, with what is expected; the tests
// do not run the returned command. The fixture lays out a run folder holding a candidate copy and
// a project.json that names the project, and protect() then switches that project to protected
// mode through the hub shared with the runner. From there a check either becomes a docker command
// with a container name or ends in a refusal whose exact sentence is compared.
const std::string RUN = "0f0e0d0c-0b0a-4000-8000-000000000001";
const std::string OTHER_RUN = "0f0e0d0c-0b0a-4000-8000-000000000002";

class ProtectedChecks : public Hub {
 protected:
  void SetUp() override {
    std::string why;
    image_ = worker_image(why);
    // GTEST_FAIL returns from SetUp and keeps the test body from running, so a missing image
    // counts as a failure and not as a skip.
    if (image_.empty()) GTEST_FAIL() << why;
    runner_->agent_sessions = &hub();
    fs::create_directories(run_ / "candidate" / "src");
    platform::files::atomic_write(run_ / "project.json", platform::json_text(Json{{"path", project_.string()}}));
  }
  void protect() {
    project::project_isolation::action(hub(), project_.string(), {{"action", "save"}, {"version", 0}, {"mode", "protected"}});
  }
  std::pair<std::vector<std::string>, std::optional<std::string>> check(const std::vector<std::string>& args,
                                                                        const fs::path& cwd, int timeout = 90) {
    return protected_worker::check_command(*runner_, RUN, args, cwd, timeout);
  }

  std::string image_;
  fs::path run_ = data_ / "runs" / RUN;
  // Resolved, unlike run_, because the expected mount source is compared as text. Only data_ is
  // resolved: this initializer runs before SetUp creates the run folder.
  fs::path copy_ = fs::path(platform::files::resolved_text(data_)) / "runs" / RUN / "candidate";
};

TEST_F(ProtectedChecks, a_host_project_or_a_run_without_its_project_keeps_the_command) {
  // The host path among the arguments would be refused for a protected project, so getting it back
  // unchanged shows that no path rule was applied.
  const std::vector<std::string> args = {"/usr/bin/python3", "-c", "print(1)", "/etc/passwd"};
  EXPECT_EQ(check(args, copy_), std::pair(args, std::optional<std::string>()));
  protect();
  fs::remove(run_ / "project.json");
  EXPECT_EQ(check(args, copy_), std::pair(args, std::optional<std::string>()));
}

TEST_F(ProtectedChecks, a_protected_check_becomes_a_confined_container_of_the_pinned_image) {
  protect();
  // The arguments cover each rewriting: the program path shrinks to python3, a path inside the
  // copy moves under /workspace, the copy itself becomes "/workspace/.", and the relative "../x"
  // stays as it is.
  auto [command, name] = check({"/usr/bin/python", "-B", (copy_ / "src" / "t.py").string(), copy_.string(), "../x"},
                               run_ / "candidate" / "." / "");
  ASSERT_TRUE(name);
  EXPECT_TRUE(std::regex_match(*name, std::regex("quorvel-validation-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The entrypoint is timeout, so what follows the image is its argument list: KILL after 90
  // seconds, the default of check(), and then the program.
  const std::vector<std::string> expected = {
      "docker", "run", "--rm", "--name", *name, "--network=none", "--cap-drop=ALL", "--security-opt=no-new-privileges",
      "--read-only", "--pids-limit=128", "--memory=1g", "--cpus=2", "--user=" + workers::worker_container::user(),
      "--entrypoint", "timeout", "--tmpfs", "/tmp:rw,nosuid,size=128m", "--mount",
      "type=bind,src=" + copy_.string() + ",dst=/workspace", "--workdir", "/workspace", image_, "-s", "KILL", "90",
      "python3", "-B", "/workspace/src/t.py", "/workspace/.", "../x"};
  EXPECT_EQ(command, expected);
  EXPECT_NE(check({"node", "--test"}, copy_).second, name);

  struct Case {
    std::string program;
    int timeout;
    std::string started;
    std::string seconds;
  };
  // Seconds are capped at 300, so 600 becomes 300 while 45 stays. With no further arguments the
  // program comes last and the seconds just before it.
  for (const auto& c : std::vector<Case>{{"/usr/bin/node", 600, "node", "300"}, {"NODE.EXE", 300, "node", "300"},
                                         {"npm.cmd", 45, "npm", "45"}, {"python3", 90, "python3", "90"}}) {
    auto built = check({c.program}, copy_, c.timeout).first;
    EXPECT_EQ(built.back(), c.started) << c.program;
    EXPECT_EQ(built[built.size() - 2], c.seconds) << c.program;
  }
}

TEST_F(ProtectedChecks, what_a_container_cannot_confine_is_refused) {
  protect();
  // This folder must exist, so that its refusal comes from belonging to another run and not from
  // being absent.
  fs::create_directories(data_ / "runs" / OTHER_RUN / "candidate");
  fs::create_symlink("/etc/passwd", copy_ / "src" / "host");
  fs::create_symlink(copy_, root_ / "through-link");
  const std::string copy_sentence = "Protected checks require this task\u2019s prepared working copy.";
  const std::string program_sentence = "This check program is not installed in the protected worker image.";
  const std::string path_sentence = "Protected checks cannot read host paths outside their prepared copy.";
  struct Case {
    std::vector<std::string> args;
    fs::path cwd;
    std::string sentence;
  };
  // Each case breaks one rule and keeps the others, so the sentence shows which rule answered. The
  // last two paths begin with the copy's own path as text, yet lead out of it through a link or
  // "..".
  const std::vector<Case> cases = {
      {{"python3"}, run_, copy_sentence},
      {{"python3"}, data_ / "runs" / OTHER_RUN / "candidate", copy_sentence},
      {{"python3"}, root_, copy_sentence},
      {{"python3.12"}, copy_, program_sentence},
      {{"bash", "-c", "id"}, copy_, program_sentence},
      {{}, copy_, program_sentence},
      {{"node", "/etc/passwd"}, copy_, path_sentence},
      {{"node", (copy_ / "src" / "host").string()}, copy_, path_sentence},
      {{"node", (copy_ / ".." / "project.json").string()}, copy_, path_sentence},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { check(c.args, c.cwd); }), c.sentence) << (c.args.empty() ? "" : c.args[0]) << " " << c.cwd;
  // A working folder reached through a link counts where it leads.
  auto [command, name] = check({"node"}, root_ / "through-link");
  EXPECT_NE(std::find(command.begin(), command.end(), "type=bind,src=" + copy_.string() + ",dst=/workspace"),
            command.end());
}

TEST_F(ProtectedChecks, without_the_image_a_protected_check_is_refused_even_where_the_host_has_the_program) {
  protect();
  TempFolder empty;
  ScopedVariables variables;
  // An empty search path hides the docker client, while the check names python3 by absolute path
  // and could still be started on the host.
  variables.set("PATH", empty.path().string());
  EXPECT_EQ(refusal([&] { check({"/usr/bin/python3", "-c", "print(1)"}, copy_); }),
            "Protected check image unavailable. No host fallback.");
}

}  // namespace
}  // namespace quorvel::testing

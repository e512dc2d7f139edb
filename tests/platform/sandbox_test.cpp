// The check sandbox as a hostile check meets it: what it can read, write, reach and
// leave behind, what it is told of the service's environment, and the refusals when
// bubblewrap is missing or cannot make its namespaces.
#include "platform/sandbox.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/errors.h"
#include "platform/files.h"
#include "support/check_runner.h"
#include "support/temp_folder.h"

namespace quorvel::platform::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a temporary tree laid out like the service's data folder, with the check copy
// deep inside it, so that tests can place files beside and above the copy. Members are initialised
// in the order declared: copy is built from base, and base from temp.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(copy); }

  // Runs the script with the copy as the check's folder. Its 20s limit lets a hanging script fail
  // the test instead of stalling it.
  process::Result shell(const std::string& script) {
    Spec spec;
    spec.argv = {"sh", "-c", script};
    spec.copy = copy;
    spec.timeout = 20s;
    return run(spec);
  }

  // The exit status of `script` in the sandbox: 0 when what it tries succeeds.
  int attempt(const std::string& script) { return shell(script + " 2>/dev/null").status; }

  testing::TempFolder temp;
  // The canonical path has no symbolic links, so it can be compared with the PWD that the
  // sandboxed shell reports.
  fs::path base = fs::canonical(temp.path());
  fs::path copy = base / "data" / "runs" / "one" / "framework-workspace";
};

TEST_F(Sandbox, OnlyTheCheckCopyIsWritableAndNothingOfTheServiceIsVisible) {
  fs::create_directories(base / "data" / "runs" / "one");
  // These files really exist outside, so a failing cat in the cases below means hidden and not
  // merely absent.
  files::atomic_write(base / "data" / "access.key", "secret");
  files::atomic_write(base / "data" / "runs" / "one" / "project.json", "{}");
  // This is the home of the user running the test; inside the sandbox HOME points elsewhere.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  const struct {
    std::string script;
    bool succeeds;
  } cases[] = {
      {"echo made > made.txt && mkdir -p build && echo out > build/app.js", true},
      {"cat " + (base / "data" / "access.key").string(), false},
      {"cat " + (base / "data" / "runs" / "one" / "project.json").string(), false},
      {"ls " + home, false},
      {"test -e /etc/shadow", false},
      {"echo x > " + (base / "data" / "runs" / "one" / "escape.txt").string(), false},
      {"echo x > /usr/escape.txt", false},
      {"echo x > /escape.txt", false},
      {"echo x > /tmp/private.txt && cat /tmp/private.txt", true},  // a private /tmp
      {"echo x > \"$HOME/private.txt\"", true},                     // and home
      {"test -e /proc/" + std::to_string(::getpid()), false},     // only the sandbox's processes
      {"node -e 'process.exit(0)' && python3 -c 'pass'", true},
  };
  // Both directions are checked: "test -e /etc/shadow" exits with 1, which is not 0 and so matches
  // the expected false. The cases that succeed show that the others do not fail merely because
  // nothing runs.
  for (const auto& c : cases) EXPECT_EQ(attempt(c.script) == 0, c.succeeds) << c.script;
  // What the check writes lands in the real copy, where the service can read it after the sandbox
  // has ended.
  EXPECT_EQ(files::read_file(copy / "made.txt"), "made\n");
  EXPECT_FALSE(fs::exists(base / "data" / "runs" / "one" / "escape.txt"));
  EXPECT_FALSE(fs::exists(base / "private.txt"));
}

// The listener is real and its backlog completes connections without an accept, so a shared
// network would print "connected" and exit with 0. ECONNREFUSED means that the sandbox has a
// loopback of its own on which nothing listens.
TEST_F(Sandbox, NoNetworkNotEvenTheLoopback) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is left at 0, so the system picks a free one, which getsockname then reads back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string port = std::to_string(ntohs(address.sin_port));
  const auto result = shell("node -e \"require('net').connect(" + port +
                            ", '127.0.0.1').on('connect', () => { console.log('connected'); process.exit(0); })"
                            ".on('error', e => { console.log(e.code); process.exit(1); })\"");
  ::close(listener);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "ECONNREFUSED\n");
}

TEST_F(Sandbox, TheEnvironmentIsAnAllowList) {
  ::setenv("GEMINI_API_KEY", "gemini-secret", 1);
  ::setenv("NPM_TOKEN", "npm-secret", 1);
  ::setenv("LC_ALL", "C.UTF-8", 1);
  // The two secrets are set only around this run. They must be absent from the output, while
  // LC_ALL, set beside them, must come through.
  const auto result = shell("env | sort");
  ::unsetenv("GEMINI_API_KEY");
  ::unsetenv("NPM_TOKEN");
  // These three may or may not be set where the test runs, so each is expected only if present.
  // The pieces are added in the byte order that sort gives under C.UTF-8: "LANG=" comes before
  // "LANGUAGE=" because "=" sorts before "U".
  const auto tz = std::getenv("TZ"), lang = std::getenv("LANG"), language = std::getenv("LANGUAGE");
  std::string expected = "HOME=/home/check\n";
  if (lang) expected += std::string("LANG=") + lang + "\n";
  if (language) expected += std::string("LANGUAGE=") + language + "\n";
  expected += "LC_ALL=C.UTF-8\nPATH=/usr/local/bin:/usr/bin:/bin\nPWD=" + copy.string() + "\n";
  if (tz) expected += std::string("TZ=") + tz + "\n";
  expected += "TMPDIR=/tmp\n";
  ::unsetenv("LC_ALL");
  EXPECT_EQ(result.out, expected);
}

TEST_F(Sandbox, ARuntimeOutsideTheSystemFoldersIsShownReadOnly) {
  // The tool reads a file from the lib folder beside its own bin folder, so showing only bin would
  // break it. Its attempt to write there must fail, which makes it print "read-only".
  const fs::path tool = base / "runtime" / "bin" / "tool";
  fs::create_directories(tool.parent_path());
  fs::create_directories(base / "runtime" / "lib");
  files::atomic_write(base / "runtime" / "lib" / "message.txt", "from the runtime\n");
  files::atomic_write(tool, "#!/bin/sh\ncat \"$(dirname \"$0\")/../lib/message.txt\"\necho x > \"$(dirname \"$0\")/../lib/new.txt\" 2>/dev/null || echo read-only\n");
  ::chmod(tool.c_str(), 0755);
  Spec spec;
  spec.argv = {tool.string()};
  spec.copy = copy;
  const auto result = run(spec);
  EXPECT_EQ(result.out, "from the runtime\nread-only\n");
  // The program's own folder goes in front of the fixed search path, so tools installed beside it
  // are found first.
  EXPECT_EQ(environment(spec.argv)["PATH"], (base / "runtime" / "bin").string() + ":/usr/local/bin:/usr/bin:/bin");
}

TEST_F(Sandbox, InputOutputLimitAndTimeOut) {
  Spec spec;
  spec.argv = {"python3", "-c", "import sys; print(len(sys.stdin.read()))"};
  spec.input = std::string(1 << 20, 'x');  // more than a pipe holds
  EXPECT_EQ(run(spec).out, "1048576\n");

  spec.argv = {"yes"};  // endless output ends at the limit, long before the time-out
  // The same spec is used again, so the megabyte of input must be cleared before the next program.
  spec.input.clear();
  spec.output_limit = 1 << 20;
  std::size_t largest = 0;
  // The watcher sees the output while the program runs. The largest sum of both streams must stay
  // within the limit at each look, not just at the end.
  spec.watch = [&](const Running& running) { largest = std::max(largest, running.out.size() + running.err.size()); };
  EXPECT_THROW(run(spec), process::OutputLimit);
  EXPECT_LE(largest, spec.output_limit);

  spec.argv = {"sleep", "30"};
  spec.timeout = 300ms;
  EXPECT_THROW(run(spec), process::Timeout);
}

TEST_F(Sandbox, WithoutBubblewrapOrItsNamespacesNothingRuns) {
  // The marker lies outside the copy. If a refusal fell back to running the command directly,
  // touch would create it, so its absence at the end covers both launchers.
  const fs::path marker = base / "ran";
  Spec spec;
  spec.argv = {"touch", marker.string()};
  spec.launcher = base / "missing" / "bwrap";
  try {
    run(spec);
    FAIL() << "a missing launcher must refuse";
  } catch (const Unavailable& refusal) {
    EXPECT_EQ(refusal.sentence, "Checks of agent-written code need bubblewrap (" + spec.launcher.string() +
                                    "), which is not installed; Quorvel never runs them unconfined.");
  }
  // A launcher that cannot make its namespaces says so the way bubblewrap does, and runs nothing.
  spec.launcher = base / "bwrap";
  files::atomic_write(spec.launcher, "#!/bin/sh\necho 'bwrap: No permissions to create a new namespace.' >&2\nexit 1\n");
  ::chmod(spec.launcher.c_str(), 0755);
  try {
    run(spec);
    FAIL() << "a launcher without namespaces must refuse";
  } catch (const Unavailable& refusal) {
    EXPECT_EQ(refusal.sentence,
              "Checks of agent-written code cannot run because bubblewrap could not make its sandbox (No permissions "
              "to create a new namespace); Quorvel never runs them unconfined.");
  }
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace quorvel::platform::sandbox

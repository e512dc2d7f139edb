/*
 * Runs real system programs through the two ways of starting one and checks what comes back. The
 * one-shot call feeds all input, gathers both outputs and returns a status, or throws when the
 * program cannot start or overruns its time. The long-lived child is driven step by step: write,
 * read lines, close its input, wait, then ask for its status. Several tests let a shell start a
 * background sleep and write its pid to a file, so that they can check afterwards whether the
 * whole process group ended and not just its leader.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_folder.h"

namespace quorvel::platform::process {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The megabyte through cat needs input and output moved by turns: writing all of it first would
// block both sides on full pipes. A death by signal is reported as 128 plus its number, so SIGTERM
// (15) gives 143. A program that ends without reading its input is no error.
TEST(ProcessRun, InputOutputAndStatus) {
  const struct {
    std::vector<std::string> argv;
    std::string input;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"/bin/cat"}, "line one\nline two", 0, "line one\nline two", ""},
      {{"cat"}, std::string(1 << 20, 'x'), 0, std::string(1 << 20, 'x'), ""},  // larger than a pipe holds
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "", 3, "out\n", "err\n"},
      {{"sh", "-c", "kill -TERM $$"}, "", 128 + SIGTERM, "", ""},
      {{"true"}, std::string(1 << 20, 'y'), 0, "", ""},  // never reads its input
  };
  for (const auto& c : cases) {
    const Result result = run(c.argv, c.input, seconds(20));
    EXPECT_EQ(result.status, c.status) << c.argv.back();
    EXPECT_EQ(result.out, c.out) << c.argv.back();
    EXPECT_EQ(result.err, c.err) << c.argv.back();
  }
}

TEST(ProcessRun, OutputBeyondTheCapIsDrainedAndDropped) {
  Options options;
  options.output_cap = 10;
  // The echo runs only after the pipeline has ended, so "done" shows that all 300000 bytes were
  // taken although 10 were kept. Had reading stopped at the cap, tr would have blocked on a full
  // pipe.
  const Result result = run({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' a; echo done >&2"}, "", seconds(20), options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string(10, 'a'));
  EXPECT_EQ(result.err, "done\n");
}

TEST(ProcessRun, EnvironmentAndFolder) {
  testing::TempFolder folder;
  Options options;
  options.cwd = folder.path();
  // The given map replaces the parent's environment instead of adding to it. PWD in the expected
  // output is set by the shell itself.
  options.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"ONLY", "this"}};
  const Result result = run({"sh", "-c", "pwd; env | sort"}, "", seconds(20), options);
  EXPECT_EQ(result.out, folder.path().string() + "\nONLY=this\nPATH=/usr/bin:/bin\nPWD=" + folder.path().string() + "\n");
}

TEST(ProcessRun, NoInheritedDescriptors) {
  testing::TempFolder folder;
  std::ofstream held(folder / "held");  // an open descriptor of the parent
  const Result result = run({"ls", "/proc/self/fd"}, "", seconds(20));
  EXPECT_EQ(result.out, "0\n1\n2\n3\n");  // 3 is ls's own listing of the folder
}

TEST(ProcessRun, ProgramThatCannotStart) {
  testing::TempFolder folder;
  files::atomic_write(folder / "not-executable", "#!/bin/sh\n");
  Options elsewhere;
  // A missing working folder gives the same system error as a missing program, so the expected
  // message names the folder.
  elsewhere.cwd = folder / "missing";
  const struct {
    std::vector<std::string> argv;
    Options options;
    std::string message;
  } cases[] = {
      {{"quorvel-no-such-program"}, {}, "The program quorvel-no-such-program could not be started: it was not found on the search path."},
      {{(folder / "not-executable").string()}, {}, "The program not-executable could not be started: Permission denied."},
      {{"true"}, elsewhere, "The program true could not be started in " + (folder / "missing").string() + ": No such file or directory."},
      {{}, {}, "No program was named to run."},
  };
  for (const auto& c : cases) {
    try {
      run(c.argv, "", seconds(5), c.options);
      // This records a failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.message;
    } catch (const Unavailable& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

// Whether the process of the pid written in `pid_file` ends once killed: SIGKILL
// lands asynchronously, and an orphan may stay a zombie until something reaps it.
bool ends(const std::filesystem::path& pid_file) {
  const std::string pid = files::read_file(pid_file);
  // Without a pid the path below would name no process, and its absence would pass for a
  // successful kill.
  if (pid.empty() || pid == "\n") return false;
  const std::string stat_file = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
  for (int tries = 0; tries < 1000; ++tries) {
    const auto stat = files::read_file_if_exists(stat_file);
    // The state follows the command name in parentheses, as in "4711 (sleep) Z 1". With 10ms
    // between tries, 1000 tries give the process about 10 seconds to end.
    if (!stat || stat->find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST(ProcessRun, TimeOutKillsTheWholeGroup) {
  testing::TempFolder folder;
  const std::string pid_file = (folder / "grandchild").string();
  try {
    // The shell waits for its sleep, so both are alive when the 300ms run out. Killing the shell
    // alone would leave the sleep running, which the pid file reveals.
    run({"sh", "-c", "sleep 100 & echo $! > " + pid_file + "; wait"}, "", milliseconds(300));
    ADD_FAILURE() << "no time-out";
  } catch (const Timeout& error) {
    EXPECT_STREQ(error.what(), "The program sh did not finish within 0.3 seconds and was stopped.");
  }
  EXPECT_TRUE(ends(pid_file));
}

TEST(ProcessRun, LeftOverHolderOfTheOutputIsATimeOut) {
  // The shell exits at once, but what it started keeps the output open.
  EXPECT_THROW(run({"sh", "-c", "sleep 100 &"}, "", milliseconds(300)), Timeout);
}

TEST(ProcessWhich, FindsOnTheSearchPath) {
  EXPECT_EQ(which("sh").value().filename(), "sh");
  EXPECT_EQ(which("quorvel-no-such-program"), std::nullopt);
  // A name with a slash is taken as a path and not searched for.
  EXPECT_EQ(which("/bin/sh"), std::filesystem::path("/bin/sh"));
}

TEST(ProcessChild, LinesBothWays) {
  // The second value names a file for standard error and an optional fourth one a file for
  // standard output; without the fourth, output is read through a pipe.
  Child child({{"cat"}, std::nullopt, {}});
  child.write("first\nsecond\npartial");
  EXPECT_EQ(child.read_line(), "first\n");
  EXPECT_EQ(child.read_line(), "second\n");
  EXPECT_TRUE(child.running());
  // cat ends only when its input does. Until then "partial" has no newline and read_line would
  // keep waiting; at the end of the output it is handed over as it stands, and the next read gives
  // nullopt.
  child.close_input();
  EXPECT_EQ(child.read_line(), "partial");
  EXPECT_EQ(child.read_line(), std::nullopt);
  EXPECT_TRUE(child.wait_for(seconds(20)));
  EXPECT_EQ(child.exit_status(), 0);
}

// What is already waiting can be taken without blocking; a silent child has nothing waiting.
TEST(ProcessChild, OutputWaitingTellsWhetherAReadWouldWait) {
  Child child({{"cat"}, std::nullopt, {}});
  EXPECT_FALSE(child.output_waiting());
  child.write("first\nsecond\n");
  EXPECT_EQ(child.read_line(), "first\n");
  // The answer must count lines already taken from the pipe but not yet handed out, since looking
  // at the pipe alone would report nothing here.
  EXPECT_TRUE(child.output_waiting());  // "second" came with the first read
  EXPECT_EQ(child.read_line(), "second\n");
  EXPECT_FALSE(child.output_waiting());
  child.close_input();
  ASSERT_TRUE(child.wait_for(seconds(20)));
  EXPECT_TRUE(child.output_waiting());  // the end of the output
  EXPECT_EQ(child.read_line(), std::nullopt);
}

TEST(ProcessChild, StandardErrorAppendedToAFile) {
  testing::TempFolder folder;
  files::atomic_write(folder / "log", "before\n");
  Child child({{"sh", "-c", "echo to-log >&2; exit 4"}, folder / "log", {}});
  EXPECT_TRUE(child.wait_for(seconds(20)));
  EXPECT_EQ(child.exit_status(), 4);
  EXPECT_EQ(files::read_file(folder / "log"), "before\nto-log\n");
}

TEST(ProcessChild, WriteToAChildThatStoppedReadingFails) {
  Child child({{"true"}, std::nullopt, {}});
  ASSERT_TRUE(child.wait_for(seconds(20)));
  // The reader is gone, so the write meets a broken pipe. That has to surface as an exception,
  // because an unhandled SIGPIPE would end the test program.
  EXPECT_THROW(child.write(std::string(1 << 20, 'x')), Unavailable);
}

TEST(ProcessChild, SignalAndDestructorEndTheGroup) {
  Child child({{"sleep", "100"}, std::nullopt, {}});
  EXPECT_FALSE(child.wait_for(milliseconds(10)));
  child.signal(SIGTERM);
  EXPECT_TRUE(child.wait_for(seconds(20)));
  EXPECT_EQ(child.exit_status(), 128 + SIGTERM);

  testing::TempFolder folder;
  const std::string pid_file = (folder / "grandchild").string();
  {
    Child parent({{"sh", "-c", "sleep 100 & echo $! > " + pid_file + "; echo ready; wait"}, std::nullopt, {}});
    // "ready" is printed after the pid is written, so the file is complete before the scope ends
    // and the destructor kills the group.
    EXPECT_EQ(parent.read_line(), "ready\n");
  }
  EXPECT_TRUE(ends(pid_file));
}

TEST(ProcessChild, OutputIntoFilesAndTheGroupKilledAfterTheLeaderEnded) {
  testing::TempFolder folder;
  const std::string pid_file = (folder / "grandchild").string();
  // The sleep sends its own output to /dev/null, so it holds neither file open. The shell then
  // exits with 5 while the sleep lives on in its group.
  Child child({{"sh", "-c", "echo out; echo err >&2; sleep 100 > /dev/null 2>&1 & echo $! > " + pid_file + "; exit 5"},
               folder / "err",
               {},
               folder / "out"});
  ASSERT_TRUE(child.wait_for(seconds(20)));
  EXPECT_EQ(child.exit_status(), 5);
  EXPECT_EQ(child.exit_signal(), std::nullopt);
  EXPECT_EQ(child.read_line(), std::nullopt);  // no pipe: the output went into the file
  EXPECT_EQ(files::read_file(folder / "out"), "out\n");
  EXPECT_EQ(files::read_file(folder / "err"), "err\n");
  const int grandchild = std::stoi(files::read_file(pid_file));
  // Signal 0 delivers nothing and only tests whether the process exists.
  EXPECT_EQ(::kill(grandchild, 0), 0);  // the leader's end alone leaves the rest of its group running
  child.kill_group();
  EXPECT_TRUE(ends(pid_file));
  EXPECT_EQ(child.exit_status(), 5);  // the status of the leader's own end stays
  child.kill_group();                 // a second call does nothing
}

TEST(ProcessChild, KillGroupEndsARunningChildBySignal) {
  Child child({{"sleep", "100"}, std::nullopt, {}});
  child.kill_group();
  // No wait comes in between: kill_group returns only once the child's end is known, and SIGKILL
  // (9) then gives status 137.
  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.exit_signal(), SIGKILL);
  EXPECT_EQ(child.exit_status(), 128 + SIGKILL);
}

}  // namespace
}  // namespace quorvel::platform::process

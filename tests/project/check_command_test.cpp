// The check command runner with real children: output files, the live record, the
// time-out, the output cap, cancellation, the service's stop, and nothing left running.
#include <gtest/gtest.h>

#include <thread>

#include "platform/errors.h"
#include "project/check_fixture.h"
#include "support/check_runner.h"

namespace quorvel::project {
namespace {

using namespace std::chrono_literals;

class CheckCommand : public CheckFixture {
 protected:
  CommandResult check(const std::vector<std::string>& args, int timeout = 20) {
    return process(*runner, rid, args, candidate, timeout);
  }
  Json record() { return platform::parse_json(testing::read_text(folder / "command-progress.json")); }
  std::size_t output_files() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".stdout" || entry.path().extension() == ".stderr") ++count;
    return count;
  }
  // The text of the check's message, or of what it threw.
  template <class Error>
  std::string failure(const std::vector<std::string>& args, int timeout = 20) {
    try {
      check(args, timeout);
    } catch (const Error& error) {
      return error.what();
    }
    return "no failure";
  }
};

TEST_F(CheckCommand, ResultsAndTheFinalRecord) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
      {{"sh", "-c", "kill -TERM $$"}, -SIGTERM, "", ""},  // a signal is a negative exit status
      {{"cat"}, 0, "", ""},                                // its input ends at once
      {{"printf", "\\377ok"}, 0, "\xEF\xBF\xBDok", ""},    // invalid UTF-8 shows as U+FFFD
  };
  for (const auto& c : cases) {
    const auto result = check(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args.back();
    EXPECT_EQ(result.out, c.out) << c.args.back();
    EXPECT_EQ(result.err, c.err) << c.args.back();
    const Json progress = record();
    std::string command;
    for (const auto& arg : c.args) command += (command.empty() ? "" : " ") + arg;
    EXPECT_EQ(progress["command"], command);
    EXPECT_EQ(progress["running"], false);
    EXPECT_EQ(progress["exitCode"], c.exit_code);
    EXPECT_EQ(progress["output"], c.out + c.err);
    EXPECT_TRUE(progress.contains("finished"));
  }
  EXPECT_EQ(output_files(), 8u);  // both streams of every command stay in the job folder
}

TEST_F(CheckCommand, TheFinalOutputIsTheLastSixteenThousandCharacters) {
  const auto result = check({"sh", "-c", "head -c 20000 /dev/zero | tr '\\0' a; printf 'é%.0s' $(seq 10) >&2"});
  EXPECT_EQ(result.out.size(), 20000u);
  const std::string output = record()["output"];
  EXPECT_EQ(output, std::string(15990, 'a') + [] {
    std::string accents;
    for (int i = 0; i < 10; ++i) accents += "é";
    return accents;
  }());
}

TEST_F(CheckCommand, ARunningCommandShowsItsLiveTail) {
  std::thread watcher([&] {
    for (int pass = 0; pass < 500; ++pass) {
      if (auto text = platform::files::read_file_if_exists(folder / "command-progress.json")) {
        const Json progress = platform::parse_json(*text);
        if (progress["running"] == true && progress["output"] == "started\n") return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "No live record while the command ran.";
  });
  check({"sh", "-c", "echo started; sleep 2"});
  watcher.join();
  EXPECT_EQ(record()["running"], false);
}

// The time-out, the cancellation and the stop of the service each end the whole group,
// grandchildren included, and leave a final record without an exit code.
TEST_F(CheckCommand, EveryEarlyEndKillsTheWholeGroup) {
  const fs::path pid_file = base / "grandchild";
  // The pid appears whole (renamed into place) once the grandchild runs.
  const std::vector<std::string> args = {
      "sh", "-c", "sleep 300 & echo $! > " + pid_file.string() + ".new; mv " + pid_file.string() + ".new " + pid_file.string() + "; wait"};
  auto grandchild = [&] {
    for (int pass = 0; pass < 2000 && !fs::exists(pid_file); ++pass) std::this_thread::sleep_for(10ms);
    return std::stoi(testing::read_text(pid_file));
  };
  EXPECT_EQ(failure<Unavailable>(args, 2), "The office operation timed out.");
  EXPECT_TRUE(testing::process_gone(grandchild()));
  EXPECT_FALSE(record().contains("exitCode"));
  EXPECT_EQ(record()["running"], false);

  fs::remove(pid_file);
  std::jthread owner([&] {
    grandchild();
    testing::write_text(folder / "cancel.json", "");  // an empty marker cancels too
  });
  EXPECT_EQ(failure<Cancelled>(args), "Cancelled by you. Project files were not changed.");
  owner.join();
  EXPECT_TRUE(testing::process_gone(grandchild()));
  EXPECT_FALSE(record().contains("exitCode"));
  fs::remove(folder / "cancel.json");

  fs::remove(pid_file);
  std::jthread stopper([&] {
    grandchild();
    runner->pool.shutdown();
  });
  EXPECT_EQ(failure<Stopped>(args), "The local service stopped before this task finished.");
  stopper.join();
  EXPECT_TRUE(testing::process_gone(grandchild()));
}

TEST_F(CheckCommand, WhatACommandLeavesBehindEndsWithIt) {
  const std::string pid_file = (base / "left").string();
  EXPECT_EQ(check({"sh", "-c", "sleep 300 > /dev/null 2>&1 & echo $! > " + pid_file}).exit_code, 0);
  EXPECT_TRUE(testing::process_gone(std::stoi(testing::read_text(pid_file))));
}

TEST_F(CheckCommand, OutputBeyondTwentyMebibytesFails) {
  const std::string cap = "Command output exceeded the 20 MiB limit.";
  // Exactly the cap is allowed; one byte more is not, also when the command wrote it and
  // ended between two looks.
  EXPECT_EQ(check({"sh", "-c", "head -c 20971520 /dev/zero"}).out.size(), 20971520u);
  EXPECT_EQ(failure<Unavailable>({"sh", "-c", "head -c 20971521 /dev/zero"}), cap);
  EXPECT_EQ(failure<Unavailable>({"sh", "-c", "head -c 10485761 /dev/zero; head -c 10485760 /dev/zero >&2"}), cap);
  EXPECT_EQ(failure<Unavailable>({"sh", "-c", "head -c 30000000 /dev/zero; sleep 300"}), cap);
}

TEST_F(CheckCommand, RefusalsBeforeAnythingStarts) {
  testing::write_text(folder / "cancel.json", "{}");
  EXPECT_THROW(check({"true"}), Cancelled);
  EXPECT_FALSE(fs::exists(folder / "command-progress.json"));
  EXPECT_EQ(output_files(), 0u);
  fs::remove(folder / "cancel.json");

  // A program that cannot start: the record is written once, ended, without an exit code.
  EXPECT_THROW(check({"no-such-program-anywhere"}), Unavailable);
  EXPECT_EQ(record()["running"], false);
  EXPECT_EQ(record()["output"], "");
  EXPECT_FALSE(record().contains("exitCode"));

  fs::remove_all(folder);
  fs::create_directories(data / "runs");
  testing::write_text(data / "runs" / rid, "a file where the job folder was");
  EXPECT_THROW(check({"true"}), FolderUnavailable);
}

}  // namespace
}  // namespace quorvel::project

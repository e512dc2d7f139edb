// The check command runner with real children in the check sandbox: the results, the
// live record, the time-out, the output cap, cancellation, the service's stop, nothing
// left running, and the start-up that ends what a killed service left.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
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
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "", ""},  // a signal shows as a shell shows it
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
  EXPECT_EQ(output_files(), 0u);  // the output never went into a file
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

// The time-out, the cancellation and the stop of the service each end everything the
// command started, and leave a final record without an exit code or sandbox.
TEST_F(CheckCommand, EveryEarlyEndEndsEverythingTheCommandStarted) {
  const std::string marker = testing::process_marker();
  // The marker file appears whole (renamed into place) once the grandchild runs.
  const std::vector<std::string> args = {"sh", "-c", "sleep " + marker + " & echo > started.new; mv started.new started; wait"};
  auto started = [&] {
    for (int pass = 0; pass < 2000 && !fs::exists(candidate / "started"); ++pass) std::this_thread::sleep_for(10ms);
    fs::remove(candidate / "started");
  };
  EXPECT_EQ(failure<Unavailable>(args, 2), "The office operation timed out.");
  EXPECT_TRUE(testing::marked_gone(marker));
  EXPECT_FALSE(record().contains("exitCode"));
  EXPECT_FALSE(record().contains("sandbox"));
  EXPECT_EQ(record()["running"], false);

  std::jthread owner([&] {
    started();
    testing::write_text(folder / "cancel.json", "");  // an empty marker cancels too
  });
  EXPECT_EQ(failure<Cancelled>(args), "Cancelled by you. Project files were not changed.");
  owner.join();
  EXPECT_TRUE(testing::marked_gone(marker));
  EXPECT_FALSE(record().contains("exitCode"));
  fs::remove(folder / "cancel.json");

  std::jthread stopper([&] {
    started();
    runner->pool.shutdown();
  });
  EXPECT_EQ(failure<Stopped>(args), "The local service stopped before this task finished.");
  stopper.join();
  EXPECT_TRUE(testing::marked_gone(marker));
}

// Neither the command's process group nor a session of its own keeps a process alive.
TEST_F(CheckCommand, WhatACommandLeavesBehindEndsWithIt) {
  for (const std::string detach : {"", "setsid "}) {
    const std::string marker = testing::process_marker();
    EXPECT_EQ(check({"sh", "-c", detach + "sleep " + marker + " > /dev/null 2>&1 &"}).exit_code, 0);
    EXPECT_TRUE(testing::marked_gone(marker)) << detach;
  }
}

// While a command runs, its record names the sandbox; a start after a killed service ends
// what such a record names, and only while those processes are still the recorded ones.
TEST_F(CheckCommand, TheStartAfterAKilledServiceEndsTheLeftCheck) {
  std::jthread watcher([&] {
    for (int pass = 0; pass < 2000; ++pass) {
      if (auto text = platform::files::read_file_if_exists(folder / "command-progress.json")) {
        const Json progress = platform::parse_json(*text);
        if (progress.contains("sandbox") && progress["sandbox"]["init"].get<int>() > 0) {
          EXPECT_GT(progress["sandbox"]["group"].get<int>(), 0);
          testing::write_text(folder / "cancel.json", "");
          return;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "No sandbox in the live record.";
  });
  EXPECT_THROW(check({"sleep", "30"}), Cancelled);
  watcher.join();
  fs::remove(folder / "cancel.json");

  // A group that escaped its parent stands in for a check left by a killed service.
  const std::string marker = testing::process_marker();
  const auto left = platform::process::run({"sh", "-c", "setsid sleep " + marker + " > /dev/null 2>&1 & echo $!"}, "", 10s);
  const int pid = std::stoi(left.out);
  const auto started = [](int id) {
    std::ifstream in("/proc/" + std::to_string(id) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int number = 3; number <= 22; ++number) fields >> field;
    return std::stoull(field);
  };
  const auto leave = [&](std::uint64_t group_started) {
    Json progress = {{"command", "sleep"}, {"running", true}, {"output", ""},
                     {"sandbox", {{"group", pid}, {"groupStarted", group_started}, {"init", -1}, {"initStarted", 0}}}};
    testing::write_text(folder / "command-progress.json", platform::json_text(progress));
  };
  store->db([&](platform::sqlite::Connection& c) {
    c.run("INSERT INTO runs(id, kind, status, created, updated) VALUES(?, 'project', 'interrupted', '', '')", {rid});
  });
  leave(started(pid) + 1);  // a later process with the same id is left alone
  end_left_checks(*runner);
  EXPECT_FALSE(testing::processes_with(marker).empty());
  leave(started(pid));
  end_left_checks(*runner);
  EXPECT_TRUE(testing::marked_gone(marker));
  EXPECT_FALSE(record().contains("sandbox"));
  EXPECT_EQ(record()["running"], false);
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

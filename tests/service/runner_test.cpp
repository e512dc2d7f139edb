/*
 * Checks the runner's initial state and the parts it works with: the job pool, the adapter that
 * talks to the hive helper, and the saved review checkpoint. The hive and checkpoint tests pass
 * "node" as the command to run, so they need it installed. Each test works in its own temporary
 * folder, where a checkpoint written by one call is picked up by the next.
 */
#include "service/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/errors.h"
#include "support/temp_folder.h"
#include "service/hive_adapter.h"
#include "service/review_checkpoint.h"
#include "service/store.h"

namespace quorvel::service {
namespace {

namespace fs = std::filesystem;

class RunnerTest : public ::testing::Test {
 protected:
  testing::TempFolder temp;
  // Initialised from `temp`, so it must stay declared after it.
  fs::path folder = temp.path();
};

TEST_F(RunnerTest, DefaultsAndLocks) {
  Store store(folder / "q.sqlite3");
  Runner runner(store, folder, "node");
  EXPECT_EQ(runner.project, PROJECT());
  EXPECT_EQ(runner.hive, nullptr);
  EXPECT_EQ(runner.access, nullptr);
  EXPECT_EQ(runner.agent_sessions, nullptr);
  std::lock_guard outer(runner.mutation_lock);
  std::lock_guard inner(runner.mutation_lock);  // re-entrant
  EXPECT_THROW(runner.consult("coding", "", folder), UserError);
}

TEST_F(RunnerTest, PoolRunsJobsOneAtATimeInOrderAndShutdownWaits) {
  JobPool pool;
  std::atomic<int> running = 0, overlap = 0;
  std::vector<int> order;
  std::mutex order_mutex;
  for (int i = 0; i < 20; ++i)
    pool.submit([&, i] {
      if (++running > 1) ++overlap;
      // Lowers the counter even when the job throws. Without it, job 3 would leave `running` at 1
      // and each later job would be reported as an overlap.
      struct Leave {
        std::atomic<int>& running;
        ~Leave() { --running; }
      } leave{running};
      if (i == 3) throw std::runtime_error("a failing job does not stop the pool");
      std::lock_guard guard(order_mutex);
      order.push_back(i);
    });
  // Waits for the queued jobs, which is why `order` can be read below without its mutex.
  pool.shutdown();
  EXPECT_EQ(overlap, 0);
  // Twenty jobs less number 3, which throws before it records itself.
  EXPECT_EQ(order.size(), 19u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(RunnerTest, HiveRoundTripThroughTheInstalledHelper) {
  HiveAdapter hive("node", folder);
  auto task = hive.call("task", Json{{"id", "run-1"}, {"title", "Résumé"}});
  EXPECT_EQ(task["title"], "Résumé");
  auto patched = hive.call("patch", Json{{"id", "run-1"}, {"patch", {{"status", "doing"}}}});
  EXPECT_EQ(patched["status"], "doing");
  try {
    hive.call("patch", Json{{"id", "missing"}, {"patch", Json::object()}});
    ADD_FAILURE();
  } catch (const Unavailable& error) {
    EXPECT_STREQ(error.what(), "Unknown hive task.");
  }
  try {
    hive.call("task", Json{{"id", 5}});  // the library's own text never travels back
    ADD_FAILURE();
  } catch (const Unavailable& error) {
    EXPECT_STREQ(error.what(), "The hive state or the request has an unexpected shape.");
  }
  auto receipt = hive.send("run-1", "quorvel-god", "builder", "Review", folder / "artifact.json");
  EXPECT_FALSE(receipt.contains("workOrder"));
  EXPECT_EQ(receipt["from"], "quorvel-god");
  // The recipient "builder" gains the "quorvel-" prefix, while the sender, which already has it,
  // stays as it is.
  EXPECT_EQ(receipt["to"], "quorvel-builder");
  EXPECT_TRUE(hive.running());
  hive.close();
  EXPECT_FALSE(hive.running());
  EXPECT_THROW(hive.call("snapshot"), Unavailable);
}

TEST_F(RunnerTest, ReviewCheckpointStartThenResume) {
  auto link = folder / "link";
  fs::create_directory_symlink(folder, link);
  // Started through a link and resumed below through the real folder: both paths must lead to the
  // same saved run.
  EXPECT_EQ(checkpoint("node", link, "run-1", "start", Json{{"passed", true}})["status"], "suspended");
  EXPECT_EQ(checkpoint("node", folder, "run-1", "resume")["status"], "success");
  EXPECT_TRUE(fs::exists(folder / "review-workflows.db"));
  try {
    checkpoint("node", folder, "run-2", "resume");
    ADD_FAILURE();
  } catch (const Unavailable& error) {
    EXPECT_STREQ(error.what(),
                 "The saved review checkpoint is unavailable: No review checkpoint was saved for this run.\n");
  }
}

TEST_F(RunnerTest, ReviewCheckpointFailureKeepsTheLast500CharactersOfItsErrors) {
  // The helper names the database it cannot create: a path of 600 two-byte characters.
  std::vector<std::string> characters;
  auto data = folder;
  for (int part = 0; part < 6; ++part) {
    // A hundred two-byte characters make a 200-byte name, within the usual limit of 255 bytes for
    // one path component.
    data /= [] {
      std::string name;
      for (int i = 0; i < 100; ++i) name += "\xC3\xA9";
      return name;
    }();
    for (int i = 0; i < 100; ++i) characters.push_back("\xC3\xA9");
    characters.push_back("/");
  }
  // The text appended next brings its own slash.
  characters.pop_back();
  for (char c : std::string("/review-workflows.db: unable to open database file\n")) characters.push_back({c});
  std::string tail;
  // Each entry is one whole character, so the cut counts characters, not bytes. The fixed ending
  // has 51 of them, which leaves the last 449 characters of the path in the message.
  for (auto at = characters.end() - 500; at != characters.end(); ++at) tail += *at;
  try {
    checkpoint("node", data, "run-1", "start");
    ADD_FAILURE();
  } catch (const Unavailable& error) {
    EXPECT_EQ(std::string(error.what()), "The saved review checkpoint is unavailable: " + tail);
  }
}

}  // namespace
}  // namespace quorvel::service

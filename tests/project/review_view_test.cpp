// The owner's review view of one task: changed files before and after, the run's
// events in order, the saved results passed through, and refusals that stop the view.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/errors.h"
#include "platform/uuid.h"
#include "project/project_resources.h"
#include "support/refusal.h"

#include "project_fixture.h"

namespace quorvel::project {
namespace {

using testing::refusal;
using testing::write_text;

// Gives each test a stored project run and the path of its folder. SetUp writes nothing into that
// folder, so a test lays out just the manifest, snapshot, candidate and result files it needs and
// then reads them back through review().
class ReviewView : public ProjectFixture {
 protected:
  void SetUp() override {
    // Must come first, because the next lines use the store and the data folder.
    ProjectFixture::SetUp();
    rid = store->create(platform::uuid::v4(), "Task", "Change things.", "project").first;
    run = data / "runs" / rid;
  }
  // Replaces the whole manifest, so each call leaves just the list of changed names it was given.
  void manifest(const Json& changed) { write_text(run / "manifest.json", platform::json_text({{"changedFiles", changed}})); }
  std::string refused() { return refusal([&] { review(*runner, rid); }); }

  std::string rid;
  fs::path run;
};

TEST_F(ReviewView, ARunWithoutItsFilesShowsOnlyItsEvents) {
  store->update(rid, "preparing", "Working", "Waiting", "project.started", "coding", "Started.");
  store->db([&](platform::sqlite::Connection& c) {
    // Inserted by hand to get an event with null office and summary. The time t9 also sorts after
    // any timestamp that starts with a digit, so the row is last by time as well as by insertion.
    c.run("INSERT INTO events(id,run_id,time,type,office,summary) VALUES(?,?,?,?,NULL,NULL)",
          {platform::uuid::v4(), rid, "t9", "project.noted"});
  });
  const Json view = review(*runner, rid);
  EXPECT_EQ(view["files"], Json::array());
  for (const char* key : {"validation", "reviewer", "command", "result"}) EXPECT_TRUE(view[key].is_null()) << key;
  // The expected order is not alphabetical, so this holds only while Json keeps members in the
  // order they were added.
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "validation", "reviewer", "events", "command", "result"}));
  const Json& events = view["events"];
  // Stops the test here if events are lacking, since size() - 2 below would wrap around.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), (Json{{"time", "t9"}, {"type", "project.noted"}, {"office", nullptr}, {"summary", nullptr}}));
  EXPECT_EQ(events[events.size() - 2]["type"], "project.started");
}

TEST_F(ReviewView, AnUnknownRunIsNotFoundEvenWithAFolder) {
  const std::string other = platform::uuid::v4();
  // The folder and manifest exist but the store has no row, so the store decides whether a task
  // exists.
  write_text(data / "runs" / other / "manifest.json", "{}");
  EXPECT_THROW(review(*runner, other), NotFound);
  EXPECT_EQ(refusal([&] { review(*runner, other); }), "Task not found.");
}

TEST_F(ReviewView, ChangedFilesShowBothSides) {
  write_text(run / "snapshot" / "index.html", "<h1>Old</h1>");
  write_text(run / "candidate" / "index.html", "<h1>New</h1>");
  write_text(run / "candidate" / "added.md", "# Added");
  write_text(run / "snapshot" / "removed.css", "a{}");
  // A folder now stands where the file was, so its after side is expected to be empty, as for a
  // removed file.
  fs::create_directories(run / "candidate" / "was-a-file.js");
  write_text(run / "snapshot" / "was-a-file.js", "x");
  write_text(run / "candidate" / "docs" / "real.md", "inside");
  // This link stays inside the candidate, so it is followed and shows the text of real.md. A link
  // that leads outside is refused in the next test.
  fs::create_symlink(run / "candidate" / "docs" / "real.md", run / "candidate" / "alias.md");
  fs::create_directories(run / "candidate" / "pipe");
  // A blocking open of a pipe with no writer would hang the test, so the view has to show an empty
  // side without waiting on it.
  ASSERT_EQ(::mkfifo((run / "candidate" / "pipe" / "live.txt").c_str(), 0600), 0);
  // index.html is listed twice on purpose: the view keeps the manifest's order and repeats the
  // entry.
  manifest({"index.html", "added.md", "removed.css", "was-a-file.js", "alias.md", "index.html", "pipe/live.txt"});
  write_text(run / "validation-results.json", R"({"passed": true, "checks": []})");
  write_text(run / "testing-review.json", R"({"summary": "Fine", "findings": ["VERIFIED: renders"]})");
  write_text(run / "result.json", R"({"outcome": "passed"})");
  const Json view = review(*runner, rid);
  const auto entry = [](const char* path, const char* before, const char* after) {
    return Json{{"path", path}, {"before", before}, {"after", after}};
  };
  EXPECT_EQ(view["files"], Json::array({entry("index.html", "<h1>Old</h1>", "<h1>New</h1>"),
                                        entry("added.md", "", "# Added"), entry("removed.css", "a{}", ""),
                                        entry("was-a-file.js", "x", ""), entry("alias.md", "", "inside"),
                                        entry("index.html", "<h1>Old</h1>", "<h1>New</h1>"),
                                        entry("pipe/live.txt", "", "")}));
  EXPECT_EQ(view["validation"], (Json{{"passed", true}, {"checks", Json::array()}}));
  EXPECT_EQ(view["reviewer"]["findings"], Json::array({"VERIFIED: renders"}));
  EXPECT_EQ(view["result"]["outcome"], "passed");
}

// One bad name stops the whole view instead of dropping out of the list. An empty expected text
// means that any message will do, used where the wording comes from the JSON parser.
TEST_F(ReviewView, RefusalsStopTheWholeView) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  } cases[] = {
      {"a name with a parent part", [&] { manifest({"../secrets.txt"}); },
       "Use a relative folder or file path without hidden or parent paths."},
      {"a name that is not text", [&] { manifest({7}); },
       "Use a relative folder or file path without hidden or parent paths."},
      {"a link leading out of the candidate",
       [&] {
         write_text(folder / "outside.txt", "private");
         fs::create_directories(run / "candidate");
         fs::create_symlink(folder / "outside.txt", run / "candidate" / "leak.txt");
         manifest({"leak.txt"});
       },
       "Review path unavailable."},
      {"a changed file that is not UTF-8",
       [&] {
         // The byte E9 opens a three-byte sequence in UTF-8, and nothing follows it here, so the
         // text cannot be decoded.
         write_text(run / "candidate" / "bad.txt", "caf\xE9");
         manifest({"bad.txt"});
       },
       "The changed file bad.txt is not valid UTF-8 text."},
      {"a changed file over the project's file limit",
       [&] {
         // One byte over the limit. The end of the test shows that exactly 150,000 bytes still
         // pass.
         write_text(run / "candidate" / "big.txt", std::string(150'001, 'x'));
         manifest({"big.txt"});
       },
       "A changed file exceeds the current 150 KB project limit: big.txt"},
      {"a manifest that is not JSON", [&] { write_text(run / "manifest.json", "{nope"); }, ""},
  };
  for (const auto& each : cases) {
    // Clears what the case before left behind, which could otherwise stop the view first with its
    // own message.
    fs::remove_all(run);
    each.arrange();
    const std::string message = refused();
    if (each.expected.empty())
      EXPECT_NE(message, "") << each.name;
    else
      EXPECT_EQ(message, each.expected) << each.name;
  }
  fs::remove_all(run);
  write_text(run / "candidate" / "big.txt", std::string(150'000, 'x'));
  manifest({"big.txt"});
  EXPECT_EQ(review(*runner, rid)["files"][0]["after"].get<std::string>().size(), 150'000u);
}

}  // namespace
}  // namespace quorvel::project

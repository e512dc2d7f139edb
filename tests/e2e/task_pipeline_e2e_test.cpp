// The road of one reviewed project task through the installed service: the owner's
// POST, the author and the reviewer as structured requests answered by the fake agent
// tool in its terminal (its MCP tool calls and hooks through the real components), the
// real checks and review checkpoint, then the owner's apply.
#include <gtest/gtest.h>

#include "e2e/task_road.h"
#include "platform/crypto.h"

namespace quorvel::testing {
namespace {

TEST_F(TaskRoad, AReviewedTaskAwaitsTheOwnerWhoAppliesIt) {
  roles({AUTHOR}, {reviewer(true, "VERIFIED src/app.js logs two.")});
  const auto command = platform::uuid::v4();
  const auto rid = submit(command);
  ASSERT_TRUE(ends(rid, "awaiting_review")) << task(rid).dump() << service_->errors();
  EXPECT_EQ(events(rid), (std::vector<std::string>{"task.created", "project.snapshot", "project.coding",
                                                    "project.checks", "project.review", "test.completed"}));

  const auto folder = service_->data() / "runs" / rid;
  EXPECT_EQ(platform::files::read_file(folder / "snapshot" / "src" / "app.js"), "console.log('hello');\n");
  EXPECT_EQ(platform::files::read_file(folder / "candidate" / "src" / "app.js"), "console.log(2);\n");
  EXPECT_NE(platform::files::read_file(folder / "changes.diff").find("+++ proposed/src/app.js"), std::string::npos);
  EXPECT_EQ(file(rid, "manifest.json")["validationSHA256"],
            platform::crypto::sha256_hex(platform::files::read_file(folder / "validation-results.json")));
  EXPECT_EQ(file(rid, "result.json")["outcome"], "passed");
  EXPECT_EQ(file(rid, "review-checkpoint.json")["status"], "suspended");
  EXPECT_EQ(file(rid, "testing-review.json")["provider"], "Claude Code");
  EXPECT_EQ(task(rid)["command-progress"]["status"], "completed");
  EXPECT_EQ(platform::files::read_file(project_ / "src" / "app.js"), "console.log('hello');\n");

  // The same command again is the same task.
  auto again = service_->post("/api/project/tasks", task_body(command));
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.json(), Json({{"id", rid}, {"duplicate", true}}));

  auto applied = service_->post("/api/project/tasks/" + rid + "/apply", Json::object());
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.json(), Json({{"status", "applied"}, {"duplicate", false}}));
  EXPECT_EQ(platform::files::read_file(project_ / "src" / "app.js"), "console.log(2);\n");
}

TEST_F(TaskRoad, ABlockingFindingFailsTheTaskAfterOneRepair) {
  roles({AUTHOR}, {reviewer(true, "BLOCKING The greeting is still logged elsewhere.")});
  const auto rid = submit();
  ASSERT_TRUE(ends(rid, "failed")) << task(rid).dump() << service_->errors();
  EXPECT_EQ(file(rid, "result.json")["outcome"], "failed");
  EXPECT_EQ(events(rid).back(), "test.completed");
  EXPECT_TRUE(fs::is_directory(service_->data() / "runs" / rid / "review-attempt-1"));
  EXPECT_FALSE(fs::exists(service_->data() / "runs" / rid / "repair-error.json"));
  const auto types = events(rid);
  EXPECT_EQ(std::count(types.begin(), types.end(), "project.review"), 2);
  EXPECT_EQ(requests_of("quorvel-coding-ada"), 2u);  // the proposal and the one repair
  // The repair gave the same files, so the second review's input is the first one's:
  // the saved request answers it again.
  EXPECT_EQ(requests_of("quorvel-testing-scout"), 1u);
  EXPECT_EQ(service_->post("/api/project/tasks/" + rid + "/apply", Json::object()).status, 409);
}

TEST_F(TaskRoad, CancelDuringTheAuthorTurnEndsCancelled) {
  const auto release = folder_.path() / "release";
  roles({"hold " + release.string(), AUTHOR}, {reviewer(true, "VERIFIED Fine.")});
  const auto rid = submit();
  ASSERT_TRUE(eventually([&] { return !log("prompt").empty(); }, 60s)) << service_->errors();  // the turn holds
  auto cancelled = service_->post("/api/project/tasks/" + rid + "/cancel", Json::object());
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(cancelled.json(), Json({{"cancellationRequested", true}}));
  ASSERT_TRUE(ends(rid, "cancelled")) << task(rid).dump();
  std::ofstream(release) << "go";
  // The run's worker writes its result as it winds down, after the status has changed.
  ASSERT_TRUE(eventually([&] { return fs::exists(service_->data() / "runs" / rid / "result.json"); }, 60s));
  EXPECT_EQ(file(rid, "result.json")["outcome"], "cancelled");
  EXPECT_EQ(task(rid)["command-progress"]["status"], "cancelled");
  EXPECT_EQ(service_->post("/api/project/tasks/" + rid + "/cancel", Json::object()).json(), Json({{"cancelled", true}}));
  EXPECT_FALSE(fs::exists(service_->data() / "runs" / rid / "manifest.json"));
  EXPECT_EQ(platform::files::read_file(project_ / "src" / "app.js"), "console.log('hello');\n");
}

TEST_F(TaskRoad, RefusalsAndUnknownTasks) {
  auto short_task = service_->post("/api/project/tasks", {{"title", "x"}, {"description", "short"}, {"commandId", platform::uuid::v4()}});
  EXPECT_EQ(short_task.status, 409);
  EXPECT_EQ(short_task.json()["error"], "Describe the change in 20 to 6,000 characters.");
  EXPECT_EQ(service_->post("/api/project/tasks/" + platform::uuid::v4() + "/cancel", Json::object()).status, 404);
  EXPECT_EQ(service_->post("/api/project/tasks/not-a-uuid/cancel", Json::object()).status, 409);
}

}  // namespace
}  // namespace quorvel::testing

// The task queue through the installed service: a mission of two reviewed tasks run by
// the fake agent as author and reviewer, advanced only by the owner's apply, a revision
// that supersedes an attempt, the recovery of a failed task, and a restart.
#include <gtest/gtest.h>

#include "e2e/task_road.h"
#include "service/connected_project.h"
#include "service/store.h"

namespace quorvel::testing {
namespace {

// Adds the mission calls to the task road. Actions and the mission view go through the HTTP
// service, while edit_missions and kind work on the data folder directly. Each action answers with
// the mission and its new version, and the next action must send that version, so tests pass the
// latest answer along from created to added to start.
class QueueRoad : public TaskRoad {
 protected:
  HttpAnswer mission(Json body) { return service_->post("/api/project/missions", body); }

  // For steps that must succeed: any status but 200 throws with the status and body in the
  // message, which ends the test at that step. Refusals are read through mission() instead.
  Json acted(const Json& body) {
    auto answer = mission(body);
    if (answer.status != 200) throw std::runtime_error(std::to_string(answer.status) + " " + answer.body);
    return answer.json();
  }

  Json created(const std::string& title) {
    return acted({{"action", "create"}, {"commandId", platform::uuid::v4()}, {"title", title}, {"brief", "Numbers."},
                  {"projectPath", path_}});
  }

  // `made` must be the answer of the latest action, since its version is sent along. To add two
  // items, the result of the first call goes into the second.
  Json added(const Json& made, const std::string& title) {
    return acted({{"action", "add"}, {"id", made["id"]}, {"version", made["version"]}, {"title", title},
                  {"description", "Log the number two instead of the greeting."}, {"criteria", "It logs two."}});
  }

  // The mission as GET /api/project shows it.
  Json shown(const std::string& mid) {
    // Copied into a local so that the loop's references do not depend on the lifetime of the HTTP
    // answer.
    const Json listed = service_->get("/api/project").json()["missions"];
    for (const auto& each : listed)
      if (each["id"] == mid) return each;
    // A null value means that no listed mission has this id.
    return Json();
  }

  // The run id of attempt `n` of item `i`, once its run exists.
  std::string attempt(const std::string& mid, std::size_t i, std::size_t n) {
    std::string rid;
    // The lambda stores the id as it polls, and the result of eventually is dropped: a timeout
    // shows as an empty string, which callers can assert on. The size check comes first so that
    // attempts[n] is read only when it exists, and an attempt without a string runId keeps the
    // wait going.
    eventually([&] {
      const Json attempts = shown(mid)["items"][i]["attempts"];
      if (attempts.size() > n && attempts[n]["runId"].is_string()) rid = attempts[n]["runId"];
      return !rid.empty();
    });
    return rid;
  }

  std::string state(const std::string& mid) { return shown(mid).value("queueState", ""); }

  // Changes what the owner's actions cannot: the plan's dependencies and item workflows.
  void edit_missions(const std::function<void(Json&)>& change) {
    // The whole file is read, changed and written back without the service, so an action saved
    // between the read and the write would be lost. Call it between actions, not beside one. The
    // version stays as it was unless `change` sets it.
    Json values = platform::read_json_file(service_->data() / "missions.json");
    change(values);
    platform::files::atomic_write(service_->data() / "missions.json", platform::json_text(values, platform::Style::indented_raw()));
  }

  std::string kind(const std::string& rid) {
    // The run must already be in the store, because the row is dereferenced without a check.
    Connection c(service_->data() / "quorvel.sqlite3");
    return c.query_one("SELECT kind FROM runs WHERE id=?", {rid})->text("kind");
  }
};

// The stages build on one another: `first`, `second`, `next` and `successor` are runs made by
// earlier steps and needed by later ones, so the blocks cannot be reordered.
TEST_F(QueueRoad, AMissionAdvancesOnlyThroughTheOwnersApply) {
  roles({AUTHOR}, {reviewer(true, "VERIFIED src/app.js logs two.")});
  Json made = created("Count");
  made = added(made, "First");
  made = added(made, "Second");
  const std::string mid = made["id"];
  // The second task needs the first one's result.
  edit_missions([&](Json& values) { values[mid]["items"][1]["dependsOn"] = {made["items"][0]["id"]}; });
  // Version 0 is out of date and refused. The same start with the current version succeeds right
  // after, so the refusal leaves the mission startable.
  EXPECT_EQ(mission({{"action", "start"}, {"id", mid}, {"version", 0}}).json()["error"],
            "This mission changed. Refresh before editing it.");
  // The version from the last add still holds, since the direct file edit above set only
  // dependsOn.
  const Json started = acted({{"action", "start"}, {"id", mid}, {"version", made["version"]}});
  EXPECT_EQ(started["mode"], "running");

  // Item and attempt are counted from zero: this is the first attempt of the first task.
  const auto first = attempt(mid, 0, 0);
  ASSERT_FALSE(first.empty()) << service_->errors();
  const Json job = file(first, "project.json");
  EXPECT_EQ(job["missionId"], mid);
  EXPECT_EQ(job["missionItemId"], made["items"][0]["id"]);
  EXPECT_EQ(kind(first), "project");
  // Two states are accepted because the fake agent may already have finished both turns by the
  // time of this request.
  EXPECT_TRUE(state(mid) == "running" || state(mid) == "waiting for review") << state(mid);

  // A second mission cannot run beside it.
  Json other = added(created("Other"), "Third");
  // The version sent is current, so this refusal comes from the running mission and not from the
  // version check seen above.
  EXPECT_EQ(mission({{"action", "start"}, {"id", other["id"]}, {"version", other["version"]}}).json()["error"],
            "Pause the other mission first.");

  ASSERT_TRUE(ends(first, "awaiting_review")) << task(first).dump() << service_->errors();
  // With the run settled there is no race left, so just one state is right here.
  EXPECT_EQ(state(mid), "waiting for review");
  EXPECT_TRUE(shown(mid)["items"][1]["attempts"].empty()) << "nothing starts before the owner's apply";

  // The owner asks for a revision: it becomes the latest attempt and the first can no longer be applied.
  Json revision = task_body(platform::uuid::v4());
  // The body names no mission. The parent id alone ties the new task to the first attempt and so
  // to its mission.
  revision["parentId"] = first;
  auto revised = service_->post("/api/project/tasks", revision);
  ASSERT_EQ(revised.status, 202) << revised.body;
  const std::string second = revised.json()["id"];
  // The submission itself pauses the mission, before the revision has produced anything.
  EXPECT_EQ(shown(mid)["mode"], "paused");
  ASSERT_TRUE(ends(second, "awaiting_review")) << task(second).dump() << service_->errors();
  // The first run also reached awaiting_review, so its status would allow an apply. It is refused
  // because a newer attempt exists.
  auto superseded = service_->post("/api/project/tasks/" + first + "/apply", Json::object());
  EXPECT_EQ(superseded.status, 409);
  EXPECT_EQ(superseded.json()["error"], "Only the latest unskipped mission attempt can be applied.");

  // Applying the revision resumes the mission and submits the second task.
  auto applied = service_->post("/api/project/tasks/" + second + "/apply", Json::object());
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.json()["status"], "applied");
  // The second item depends on the first, so its first attempt can appear only now that a result
  // of the first item is applied.
  const auto next = attempt(mid, 1, 0);
  ASSERT_FALSE(next.empty()) << service_->errors();
  EXPECT_EQ(shown(mid)["mode"], "running");

  // Its proposal repeats what the folder already holds, so it fails; the owner recovers it.
  ASSERT_TRUE(ends(next, "failed")) << task(next).dump() << service_->errors();
  EXPECT_EQ(state(mid), "needs attention");
  // Kept in a variable because the same command id is sent again below, once for the same task and
  // once for another.
  const auto command = platform::uuid::v4();
  auto retried = service_->post("/api/project/tasks/" + next + "/retry", Json{{"commandId", command}});
  ASSERT_EQ(retried.status, 202) << retried.body;
  EXPECT_EQ(retried.json()["duplicate"], false);
  const std::string successor = retried.json()["id"];
  const Json lineage = file(successor, "project.json");
  EXPECT_EQ(lineage["retryOf"], next);
  // The successor names the failed attempt twice, by run id and by the command id of that attempt.
  // Index 0 is the failed one, and the id compared is not the `command` sent with the retry.
  EXPECT_EQ(lineage["retryCommandId"], shown(mid)["items"][1]["attempts"][0]["commandId"]);
  auto again = service_->post("/api/project/tasks/" + next + "/retry", Json{{"commandId", command}});
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.json(), Json({{"id", successor}, {"duplicate", true}}));
  // A known command id is not enough to get the earlier answer: with a different task in the path
  // it is a conflict, not a duplicate.
  auto foreign = service_->post("/api/project/tasks/" + first + "/retry", Json{{"commandId", command}});
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(foreign.json()["error"], "That recovery request belongs to another task.");
  // Any inactive status will do. The retry has to be over before the restart, and its outcome is
  // not judged here.
  ASSERT_TRUE(eventually([&] { return !service::active_status(task(successor).value("status", "queued")); }, 120s))
      << task(successor).dump() << service_->errors();

  // After a restart no mission runs.
  ASSERT_EQ(service_->post("/api/service/shutdown", Json::object()).status, 200);
  // The old process has to be gone before a new one starts on the same data folder, and the
  // sign-in comes before the first request to the new one.
  service_->wait();
  service_->start();
  service_->sign_in();
  EXPECT_EQ(shown(mid)["mode"], "paused");
  EXPECT_EQ(shown(mid)["resumeAfterRevision"], false);
}

// The apply and the start of the next task succeed or fail separately. The owner's apply still
// answers 200, and the failure is kept on the mission as dispatchError and written to the
// service's errors.
TEST_F(QueueRoad, AFailedAdvanceAfterAnApplyPausesTheMission) {
  roles({AUTHOR}, {reviewer(true, "VERIFIED src/app.js logs two.")});
  Json made = added(added(created("Count"), "First"), "Second");
  const std::string mid = made["id"];
  // The second task's own workflow cannot be used.
  edit_missions([&](Json& values) { values[mid]["items"][1]["workflow"] = {{"version", 99}}; });
  // The start is accepted because the unusable workflow belongs to the second item, which is not
  // reached until the first is applied.
  acted({{"action", "start"}, {"id", mid}, {"version", made["version"]}});
  const auto first = attempt(mid, 0, 0);
  ASSERT_TRUE(ends(first, "awaiting_review")) << task(first).dump() << service_->errors();
  auto applied = service_->post("/api/project/tasks/" + first + "/apply", Json::object());
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.json(), Json({{"status", "applied"}, {"duplicate", false}}));
  // Read once, so that the mode and the error come from the same state of the mission.
  const Json after = shown(mid);
  EXPECT_EQ(after["mode"], "paused");
  EXPECT_EQ(after["dispatchError"], "Unsupported workflow version.");
  EXPECT_NE(service_->errors().find("paused after an apply"), std::string::npos);
}

TEST_F(QueueRoad, TheLibraryCreatesAFolderAndEditsTheDetails) {
  // The path is compared as text with the one in project.json, so links in the temporary folder's
  // path are resolved first. canonical needs an existing path, which is why "made" is appended
  // afterwards.
  const fs::path parent = fs::canonical(folder_.path()) / "made";
  // The leading space in the name is there to be trimmed: both the answer and the folder on disk
  // must say "Fresh".
  auto made = service_->post("/api/project/library", Json{{"action", "create"}, {"path", parent.string()}, {"name", " Fresh"}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["name"], "Fresh");
  EXPECT_EQ(platform::files::read_file(parent / "Fresh" / "README.md"),
            "# New project\n\nDescribe the purpose, deliverables and requirements here.\n");
  // Creating a folder also makes it the connected project.
  EXPECT_EQ(platform::read_json_file(service_->data() / "project.json")["path"], (parent / "Fresh").string());
  fs::create_symlink(parent, folder_.path() / "link");
  // The same folder reached through a symbolic link must give the same key, or one project could
  // get two library entries.
  const auto key = service::key(folder_.path() / "link" / "Fresh");
  EXPECT_EQ(key, service::key(parent / "Fresh"));
  EXPECT_EQ(platform::read_json_file(service_->data() / "library.json")[key]["id"], key);
  auto again = service_->post("/api/project/library", Json{{"action", "create"}, {"path", parent.string()}, {"name", "Fresh"}});
  EXPECT_EQ(again.json()["error"],
            "This folder already exists. Choose Open existing project to use it, or enter a different project name.");

  const std::string fresh = (parent / "Fresh").string();
  auto edited = service_->post("/api/project/library", Json{{"projectPath", fresh}, {"previewOutput", "dist"}, {"brief", " B "}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.json()["previewOutput"], "dist");
  EXPECT_EQ(platform::read_json_file(service_->data() / "library.json")[key]["brief"], "B");
  // The folder name is case-sensitive: "dist" was accepted above and "Dist" is refused.
  auto outside = service_->post("/api/project/library", Json{{"projectPath", fresh}, {"previewOutput", "Dist"}});
  EXPECT_EQ(outside.json()["error"], "Choose a static output folder within dist or build.");

  // While a task runs, the details stay as they are.
  service_->connect(project_);
  // The author's turn holds until this file exists, so the task is sure to be active when the edit
  // arrives.
  const auto release = folder_.path() / "release";
  roles({"hold " + release.string(), AUTHOR}, {reviewer(true, "VERIFIED Fine.")});
  const auto rid = submit();
  auto busy = service_->post("/api/project/library", Json{{"projectPath", path_}, {"name", "Renamed"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json()["error"], "Wait for the active task before editing project details.");
  // Cancel first and release second: the other way round, the turn could finish before the
  // cancellation is requested.
  service_->post("/api/project/tasks/" + rid + "/cancel", Json::object());
  std::ofstream(release) << "go";
  EXPECT_TRUE(ends(rid, "cancelled"));
}

TEST_F(QueueRoad, TheDetailsEditSwitchesOnTheStaticPreviewOfAReviewedTask) {
  // The build puts the text of src/app.js into the page, so the served page shows which version of
  // the source was built.
  std::ofstream(project_ / "build.js") << "const fs = require('node:fs');\n"
                                          "fs.mkdirSync('dist', { recursive: true });\n"
                                          "fs.writeFileSync('dist/index.html', '<script>' + "
                                          "fs.readFileSync('src/app.js', 'utf8') + '</script>\\n');\n";
  std::ofstream(project_ / "package.json") << R"({"scripts":{"build":"node build.js"}})";
  const Json stored = platform::read_json_file(service_->data() / "project.json");
  // The extra pair of braces makes npmScripts an array holding one object. With one pair fewer it
  // would be a single object with the keys name and timeout.
  const Json checks = {{"nodeTests", false}, {"npmScripts", {{{"name", "build"}, {"timeout", 60}}}}};
  auto saved = service_->post("/api/project/settings", {{"projectPath", path_},
                                                        {"workflowHash", stored["workflowHash"]},
                                                        {"workflow", {{"checks", checks}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Must name the folder that build.js writes to.
  auto edited = service_->post("/api/project/library", Json{{"projectPath", path_}, {"previewOutput", "dist"}});
  ASSERT_EQ(edited.status, 200) << edited.body;

  roles({AUTHOR}, {reviewer(true, "VERIFIED src/app.js logs two.")});
  const auto rid = submit();
  ASSERT_TRUE(ends(rid, "awaiting_review")) << task(rid).dump() << service_->errors();
  EXPECT_EQ(file(rid, "proposal.json")["previewPath"], "/built/" + rid + "/index.html");
  // The preview is served on the port after the service's own.
  const int port = service_->port() + 1;
  // Written by hand to control the Host header, which carries the run id just as the path does.
  const std::string request = "GET /built/" + rid + "/index.html HTTP/1.1\r\nHost: review-" + rid + ".localhost:" +
                              std::to_string(port) + "\r\n\r\n";
  const auto page = raw_exchange(port, request);
  EXPECT_EQ(page.status, 200);
  // The first line break comes from app.js and the last from build.js. Nothing has been applied
  // and the project still logs the greeting, so the 2 can only come from the proposed files.
  EXPECT_EQ(page.body, "<script>console.log(2);\n</script>\n");
}

}  // namespace
}  // namespace quorvel::testing

// Delivered work through the running service: the capability report of the connected
// folder, a frozen static preview on the preview port, the review view and downloads.
#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/sqlite.h"
#include "platform/zip.h"
#include "project/project_resources.h"
#include "service/store.h"
#include "support/project_seed.h"
#include "workers/founder_delivery.h"

namespace quorvel::testing {
namespace {

// The fixture signs in to a running service and fills a small project with pages, images and a
// package file, one image carrying "secret" in its name. Tests that need finished or running work
// write run folders and session rows straight into the service's data folder, then look at the
// result over HTTP. Connecting is left to each test, as the preview test works from a run folder
// alone. Expected listings depend on the exact files written by the constructor, so adding one
// there changes several assertions.
class DeliveryService : public ::testing::Test {
 protected:
  DeliveryService() {
    service.sign_in();
    write_text(project / "index.html", "<h1>Home</h1>\n");
    write_text(project / "notes.md", "# Notes\n");
    write_text(project / "img" / "logo.png", "png");
    write_text(project / "img" / "secret-plan.png", "hidden plan");
    write_text(project / "package.json", R"({"scripts": {"build": "node build.js"}})");
  }

  // The returned project carries the path and workflowHash that a later settings save has to send
  // back.
  Json connect() {
    const auto connected = service.post("/api/project/connect", Json{{"path", project.string()}});
    EXPECT_EQ(connected.status, 200) << connected.body;
    return connected.json();
  }
  // Asks the service anew on each call, so edits made to the folder between two calls show up in
  // the report.
  Json capabilities() {
    const auto state = service.get("/api/project");
    EXPECT_EQ(state.status, 200) << state.body;
    return state.json()["project"]["capabilities"];
  }
  std::string query_path() const { return platform::http::percent_encode(project.string()); }

  TempFolder site;
  ServiceProcess service;
  // Resolves symbolic links, so that the path sent to the service and the one compared in the
  // tests are spelled alike. It must follow site, since canonical() throws when the folder does
  // not exist.
  fs::path project = fs::canonical(site.path());
};

TEST_F(DeliveryService, EditingThePackageAfterSavingItsScriptsNeedsASaveAgain) {
  const Json stored = connect();
  // Selects the build script by name; the fixture's package.json has to declare it.
  const auto saved = service.post(
      "/api/project/settings",
      Json{{"projectPath", stored["path"]},
           {"workflowHash", stored["workflowHash"]},
           {"workflow", {{"checks", {{"nodeTests", true}, {"npmScripts", {{{"name", "build"}}}}}}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  Json report = capabilities();
  EXPECT_EQ(report["ready"], true) << report.dump();
  EXPECT_EQ(report["suggestedPreset"], "Framework / npm");
  EXPECT_EQ(report["readOnlyAssets"], 2);

  // The script keeps its name and only its command text changes, so the saved selection must be
  // tied to the command and not just to the name.
  write_text(project / "package.json", R"({"scripts": {"build": "node build.js --fast"}})");
  report = capabilities();
  EXPECT_EQ(report["ready"], false);
  EXPECT_EQ(report["errors"], Json::array({"Package commands changed. Save the selected workflow again."}));
}

TEST_F(DeliveryService, AFrozenPreviewIsServedOnlyWhileItsBytesHold) {
  const std::string rid = platform::uuid::v4();
  const fs::path run = service.data() / "runs" / rid;
  write_text(run / "framework-workspace" / "dist" / "index.html", "<h1>Frozen build</h1>");
  write_text(run / "framework-workspace" / "dist" / "app.js", "console.log('built');");
  write_text(run / "proposal.json", "{}");
  // Freezing needs the built files in dist to exist already. It produces static-preview.json,
  // whose digest goes into the manifest next, so these steps cannot be swapped.
  project::freeze_preview(run, Json{{"previewOutput", "dist"}});
  write_text(run / "manifest.json", platform::json_text({{"previewSHA256", service::digest(run / "static-preview.json")}}));

  // The preview listens on the port after the service's own, and the host name carries the run id.
  const std::string host = "review-" + rid + ".localhost:" + std::to_string(service.port() + 1);
  // A raw request lets the test set this Host header itself and send targets such as %00 exactly
  // as written.
  const auto get = [&](const std::string& target) {
    return raw_exchange(service.port() + 1, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  };
  const auto page = get("/built/" + rid + "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<h1>Frozen build</h1>");
  EXPECT_EQ(get("/built/" + rid + "/app.js").body, "console.log('built');");

  std::string changed = read_text(run / "static-preview" / "index.html");
  // Index 4 is the F in "<h1>Frozen", so the edit keeps the length at its old value and a size
  // comparison alone would miss it.
  changed[4] = 'f';
  write_text(run / "static-preview" / "index.html", changed);
  EXPECT_EQ(get("/built/" + rid + "/index.html").status, 404);
  EXPECT_EQ(get("/built/" + rid + "/app.js").status, 200) << "only the changed file is refused";
  // %00 decodes to a zero byte in the file name, which has to end as a plain 404.
  EXPECT_EQ(get("/built/" + rid + "/%00.js").status, 404);
}

TEST_F(DeliveryService, ReviewAndDownloadsOfAReviewedTask) {
  connect();
  const std::string rid = seed_task(service.data(), project, {{"index.html", "<h1>New home</h1>\n"}});
  const fs::path run = service.data() / "runs" / rid;
  // Both images have the same bytes as in the project, so they add nothing to the review's file
  // list, but they are there for the candidate archive to include or leave out.
  write_text(run / "candidate" / "img" / "logo.png", "png");
  write_text(run / "candidate" / "img" / "secret-plan.png", "hidden plan");
  write_text(run / "proposal.json", "{}");

  const auto review = service.get("/api/project/review/" + rid);
  ASSERT_EQ(review.status, 200) << review.body;
  const Json view = review.json();
  // Only the changed page is listed, with its text from the project as before and from the
  // candidate as after.
  EXPECT_EQ(view["files"], Json::parse(R"([{"path":"index.html","before":"<h1>Home</h1>\n","after":"<h1>New home</h1>\n"}])"));
  EXPECT_TRUE(view["events"].is_array());
  const auto unknown = service.get("/api/project/review/" + platform::uuid::v4());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json(), (Json{{"error", "Review is unavailable."}}));

  const auto candidate = service.get("/api/project/candidate-download/" + rid);
  ASSERT_EQ(candidate.status, 200) << candidate.body;
  EXPECT_EQ(candidate.header("Content-Type"), "application/zip");
  EXPECT_EQ(candidate.header("Content-Disposition"), "attachment; filename=\"review-copy.zip\"");
  EXPECT_EQ(candidate.header("Content-Length"), std::to_string(candidate.body.size()));
  // The archive is compared with the project's own listing of the candidate folder, entry by
  // entry, so names, order and content hashes must all agree. The size is asserted first because
  // the loop indexes both lists.
  const Json listing = workers::project_files(run / "candidate");
  const auto entries = platform::zip::read(candidate.body);
  ASSERT_EQ(entries.size(), listing["files"].size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, listing["files"][i]["name"]);
    EXPECT_EQ(platform::crypto::sha256_hex(entries[i].data), listing["files"][i]["sha256"]);
    EXPECT_EQ(entries[i].name.find("secret"), std::string::npos);
  }

  const auto file = service.get("/api/project/file-download/" + rid + "?name=index.html");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "<h1>New home</h1>\n");
  EXPECT_EQ(file.header("Content-Disposition"), "attachment; filename*=UTF-8''index.html");
  EXPECT_EQ(file.header("Content-Length"), std::to_string(file.body.size()));
  // notes.md exists in the project but was not part of the seeded change, so it cannot be fetched
  // through the review.
  EXPECT_EQ(service.get("/api/project/file-download/" + rid + "?name=notes.md").json()["error"],
            "This reviewed file is unavailable.");

  const auto files = service.get("/api/project/files?projectPath=" + query_path());
  ASSERT_EQ(files.status, 200) << files.body;
  std::vector<std::string> names;
  // Kept in a named value because the loop below refers into it.
  const Json listed = files.json();
  for (const auto& entry : listed["files"]) names.push_back(entry["name"]);
  // img/secret-plan.png is on disk but absent here, and the project archive below holds the same
  // number of files, four.
  EXPECT_EQ(names, (std::vector<std::string>{"img/logo.png", "index.html", "notes.md", "package.json"}));
  const auto archive = service.get("/api/project/download?projectPath=" + query_path());
  ASSERT_EQ(archive.status, 200) << archive.body;
  EXPECT_EQ(archive.header("Content-Disposition"),
            "attachment; filename=\"" + project.filename().string() + "-project.zip\"");
  EXPECT_EQ(platform::zip::read(archive.body).size(), 4u);
  // %2F adds a trailing slash, so even another spelling of the same folder is refused.
  const auto elsewhere = service.get("/api/project/files?projectPath=" + query_path() + "%2F");
  EXPECT_EQ(elsewhere.status, 409);
  EXPECT_EQ(elsewhere.json()["error"], "Reopen this page from the selected project.");
}

TEST_F(DeliveryService, ARunningTasksActivityFollowsItsSessionsHookEvents) {
  connect();
  const std::string rid = seed_task(service.data(), project, {{"index.html", "<h1>New home</h1>\n"}});
  // This file links the run to session s1, whose rows are inserted next.
  write_text(service.data() / "runs" / rid / "command-progress.json",
             platform::json_text({{"sessionId", "s1"}, {"requestId", "r1"}, {"running", true}}));
  {
    // The test only inserts, so the service must have created the tables already. The enclosing
    // block closes this connection before the service is asked for its state.
    platform::sqlite::Connection sessions(service.data() / "agent-sessions.sqlite3");
    sessions.run("INSERT INTO sessions(id,project,agent,workspace,provider_id,status,controls,created,updated,token) "
                 "VALUES('s1',?,'coder','ws','claude','working','{}','t','t','tok')",
                 {project.string()});
    sessions.run("INSERT INTO events(session_id,kind,body,time) VALUES('s1','hook',?,'2030-01-01T00:00:01+00:00')",
                 {R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"secret.txt"}})"});
  }
  const auto state = service.get("/api/project");
  ASSERT_EQ(state.status, 200) << state.body;
  const Json activity = state.json()["tasks"][0]["liveActivity"];
  // The summary is a general phrase for the Read tool and the time is that of the event; the file
  // path in the tool's input must not appear anywhere in the answer.
  EXPECT_EQ(activity["summary"], "Reading project files");
  EXPECT_EQ(activity["updated"], "2030-01-01T00:00:01+00:00");
  EXPECT_EQ(state.body.find("secret.txt"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing

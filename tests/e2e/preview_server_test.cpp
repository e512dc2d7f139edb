// The preview listener of the running service on its port + 1: origins, project files,
// review candidates, refused POSTs and HEAD answers.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/service_fixture.h"
#include "entry/preview_origins.h"
#include "platform/files.h"
#include "platform/sqlite.h"
#include "platform/uuid.h"

namespace quorvel::testing {
namespace {

// Sends the request line and Host header exactly as given. An ordinary client might tidy up "/../"
// or set its own Host, and these tests depend on both arriving unchanged.
HttpAnswer preview(const ServiceProcess& service, const std::string& method, const std::string& target,
                   const std::string& host) {
  return raw_exchange(service.port() + 1, method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
}

// Creates missing parent folders, so a test can write straight into a run that has none yet.
// Syncing to disk is turned off, as the files only have to be visible to the running service.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  platform::files::atomic_write(path, text, {.sync = false});
}

class PreviewService : public ::testing::Test {
 public:
  // service must stay declared before loopback, because members are initialized in that order and
  // this name is built from the service's port.
  PreviewService() : loopback("localhost:" + std::to_string(service.port() + 1)) {}

  ServiceProcess service;
  std::string loopback;
};

TEST_F(PreviewService, ConnectedProjectIsServedOnItsOwnOrigin) {
  const fs::path site = service.folder() / "site";
  write(site / "index.html", "<html><body>delivered</body></html>");
  write(site / "app.js", "console.log(1);");
  service.sign_in();
  const auto connected = service.post("/api/project/connect", Json{{"path", site.string()}});
  ASSERT_EQ(connected.status, 200) << connected.body;

  // The host name is derived from the project's path, so the test computes it with the service's
  // own function instead of writing it out.
  const std::string host = *entry::scope_host("/project/", site.string()) + ":" + std::to_string(service.port() + 1);
  // The shared loopback name doesn't serve project files; it redirects to the project's own host.
  // no-store keeps a browser from reusing the redirect later.
  const auto redirect = preview(service, "GET", "/project/index.html", loopback);
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.header("Location"), "http://" + host + "/project/index.html");
  EXPECT_EQ(redirect.header("Cache-Control"), "no-store");
  EXPECT_EQ(redirect.header("X-Content-Type-Options"), "nosniff");

  const auto page = preview(service, "GET", "/project/index.html", host);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html><body>delivered</body></html>");
  EXPECT_EQ(page.header("Content-Length"), std::to_string(page.body.size()));
  EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
  // A path that climbs out of the project is a missing file, while a Host the listener doesn't
  // accept, here one without the port, is refused with 403.
  EXPECT_EQ(preview(service, "GET", "/project/../access.key", host).status, 404);
  EXPECT_EQ(preview(service, "GET", "/project/index.html", "localhost").status, 403);
}

TEST_F(PreviewService, ReviewCandidateCarriesTheBanner) {
  const std::string rid = platform::uuid::v4();
  write(service.data() / "runs" / rid / "candidate" / "index.html", "<body>candidate</body>");
  write(service.folder() / "outside.css", "secret");
  // The link lies inside the candidate folder but leads outside it, so checking only the requested
  // path would let the outside text through.
  fs::create_symlink(service.folder() / "outside.css", service.data() / "runs" / rid / "candidate" / "leak.css");
  const std::string host = "review-" + rid + ".localhost:" + std::to_string(service.port() + 1);

  EXPECT_EQ(preview(service, "GET", "/" + rid + "/index.html", loopback).header("Location"),
            "http://" + host + "/" + rid + "/index.html");
  const auto page = preview(service, "GET", "/" + rid + "/index.html", host);
  EXPECT_EQ(page.status, 200);
  // The banner goes in just before the closing body tag: "<body>candidate</body>" becomes
  // "<body>candidate<div style=", the notice, then "</div></body>".
  EXPECT_TRUE(page.body.starts_with("<body>candidate<div style="));
  EXPECT_NE(page.body.find("REVIEW COPY"), std::string::npos);
  EXPECT_TRUE(page.body.ends_with("</div></body>"));
  for (const std::string& target : {"/" + rid + "/leak.css", "/" + rid + "/../" + rid + "/candidate/index.html",
                                   "/" + rid + "/.hidden.html"})
    EXPECT_EQ(preview(service, "GET", target, host).status, 404) << target;
}

TEST_F(PreviewService, PathsNoFileCanHaveAreMissingFiles) {
  const std::string rid = platform::uuid::v4();
  // If the path were cut at the zero byte, "settings.py%00.js" would open this file while its
  // ending still looked like a script. The marker text lets the test see such a leak in the body.
  write(service.data() / "runs" / rid / "candidate" / "settings.py", "SECRET_KEY = 'x'");
  write(service.data() / "runs" / rid / "candidate" / "index.html", "<body>candidate</body>");
  const std::string host = "review-" + rid + ".localhost:" + std::to_string(service.port() + 1);
  // Common file systems limit a name to 255 bytes, so looking up 300 characters fails with an
  // error other than "not found". The answer must still be a plain 404.
  const std::string too_long(300, 'a');
  for (const std::string& target :
       {"/" + rid + "/settings.py%00.js", "/" + rid + "/index.html%00.json", "/" + rid + "/index.html%0A.js",
        "/" + rid + "/" + too_long + ".js", "/" + rid + "/" + too_long + "/x.js"}) {
    const auto answer = preview(service, "GET", target, host);
    EXPECT_EQ(answer.status, 404) << target.substr(0, 60);
    EXPECT_EQ(answer.body.find("SECRET_KEY"), std::string::npos);
  }
  for (const std::string& target : {std::string("/harnlow-r01/index.html%00.png"), "/" + too_long,
                                    "/harnlow-r01/" + too_long}) {
    // The same kinds of path are tried on the bundled pages, with HEAD as well as GET. The target
    // is shortened to keep failure messages readable.
    EXPECT_EQ(preview(service, "GET", target, loopback).status, 404) << target.substr(0, 60);
    EXPECT_EQ(preview(service, "HEAD", target, loopback).status, 404) << target.substr(0, 60);
  }
  // A zone written against the clock once read freed memory in the date parser.
  const auto dated = raw_exchange(service.port() + 1, "GET /harnlow-r01/index.html HTTP/1.1\r\nHost: " + loopback +
                                                          "\r\nIf-Modified-Since: 06 Nov 1994 08:49:37-0000\r\n\r\n");
  EXPECT_EQ(dated.status, 200);
  // An ordinary request at the end shows that the listener still answers and that the candidate
  // was available all along, so the 404s above came from the paths.
  EXPECT_EQ(preview(service, "GET", "/" + rid + "/index.html", host).status, 200);
}

TEST_F(PreviewService, PostIsRefusedAndHeadHasNoBody) {
  const auto post = raw_exchange(service.port() + 1, "POST /api/state HTTP/1.1\r\nHost: " + loopback +
                                                         "\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(post.status, 403);
  EXPECT_NE(post.body.find("Preview only. Open the main world to manage tasks."), std::string::npos);
  EXPECT_EQ(post.header("Cache-Control"), "no-store");

  // HEAD reports the length the page would have, taken here from the file on disk, but sends no
  // body.
  const auto head = preview(service, "HEAD", "/harnlow-r01/index.html", loopback);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"),
            std::to_string(fs::file_size(installation() / "assets" / "production" / "harnlow-r01" / "index.html")));
  // A method the listener doesn't implement gets 501, unlike POST, which is recognized and refused
  // with 403.
  EXPECT_EQ(preview(service, "PUT", "/", loopback).status, 501);

  const auto state = preview(service, "GET", "/api/state", loopback);
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.json()["readOnly"], true);
}

TEST_F(PreviewService, RetiredPilotRoutes) {
  service.sign_in();
  const auto retired = service.post("/api/tasks", Json::object());
  EXPECT_EQ(retired.status, 410);
  EXPECT_EQ(retired.json()["replacement"], "/harnlow-r01/project-workspace.html");
  // A well-formed id that matches no run is 404, while text that isn't an id at all is 409 below.
  const auto unknown = service.post("/api/runs/" + platform::uuid::v4() + "/apply", Json::object());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["error"], "Task not found.");
  EXPECT_EQ(service.post("/api/runs/not-a-run/apply", Json::object()).status, 409);
}

TEST_F(PreviewService, ACommittedPilotApplyIsCompletedAtTheNextStart) {
  const std::string rid = platform::uuid::v4();
  {
    // The inner block closes the connection before the service is stopped. The row is left in
    // 'applying', as if the process had ended in the middle of an apply.
    platform::sqlite::Connection connection(service.data() / "quorvel.sqlite3");
    connection.run(
        "INSERT INTO runs (id, command_id, title, status, created, updated, outcome, coding, testing, reviewed, kind, "
        "prompt) VALUES (?, ?, 'Pilot', 'applying', 't', 't', 'passed', 'Working', 'Completed', 0, 'coding', '')",
        {rid, platform::uuid::v4()});
  }
  write(service.data() / "runs" / rid / "manifest.json", R"({"changedFiles": ["index.html"], "candidateHashes": {}})");
  // The "committed" phase says that the files were already put in place, so only the run's row
  // remains to be brought up to date.
  write(service.data() / "runs" / rid / "apply-result.json", R"({"runId": "x", "phase": "committed"})");
  service.process().signal(SIGINT);
  // Waiting for the exit makes sure that the old process is gone before a new one starts on the
  // same data.
  EXPECT_EQ(service.wait(), 1);

  service.start();
  {
    platform::sqlite::Connection connection(service.data() / "quorvel.sqlite3");
    // No apply request has been sent since the restart, so the new status and the reviewed flag
    // can only come from the start itself.
    const auto run = connection.query_one("SELECT status, reviewed FROM runs WHERE id=?", {rid});
    EXPECT_EQ(run->text("status"), "applied");
    EXPECT_EQ(run->json()["reviewed"], 1);
    const auto event = connection.query_one("SELECT summary FROM events WHERE run_id=? ORDER BY rowid DESC", {rid});
    EXPECT_EQ(event->text("summary"), "Approved apply completed before restart.");
  }
  service.sign_in();
  // Applying the finished run again is answered as a duplicate instead of an error.
  const auto again = service.post("/api/runs/" + rid + "/apply", Json::object());
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json(), (Json{{"id", rid}, {"applied", true}, {"duplicate", true}}));
}

}  // namespace
}  // namespace quorvel::testing

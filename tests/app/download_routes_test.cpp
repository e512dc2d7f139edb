// The download and review read routes in the service's own handler: file answers,
// their names, and the sentences of refused requests.
#include <gtest/gtest.h>

#include "app/routes.h"
#include "platform/http.h"
#include "platform/uuid.h"
#include "service/runner.h"
#include "service/store.h"
#include "support/get_request.h"
#include "support/project_seed.h"
#include "support/temp_folder.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using testing::write_text;

// Calls the handler directly, without a socket, on a store and data folder made anew for each
// test. Tests first connect a site, then add runs with task where they need them.
class DownloadRoutes : public ::testing::Test {
 protected:
  DownloadRoutes() {
    fs::create_directories(data);
    store = std::make_unique<service::Store>(data / "quorvel.sqlite3");
    runner = std::make_unique<service::Runner>(*store, data, "node");
  }

  http::Response get(const std::string& target) {
    http::Request request = testing::get_request(target);
    // The port agrees with the 8769 handed to Handler below.
    request.headers.add("Host", "127.0.0.1:8769");
    return handle(Handler{*store, *runner, data, 8769, [] {}}, request);
  }
  // Gives the sentence only; a test that cares about the status calls get itself.
  std::string error(const std::string& target) { return platform::parse_json(get(target).body)["error"]; }

  // Makes a site of one page and connects it by naming it in the data folder's project.json, the
  // record that a later call writes again for its own site.
  fs::path connect(const std::string& name) {
    const fs::path site = folder / name;
    write_text(site / "index.html", "<h1>Home</h1>");
    write_text(data / "project.json", platform::json_text({{"path", site.string()}}));
    return site;
  }
  // A task of `site` that changed `files` (name to new text; "" removes the file).
  std::string task(const fs::path& site, const std::map<std::string, std::string>& files) {
    const std::string rid = store->create(platform::uuid::v4(), "Task", "Change things.", "project").first;
    store->update(rid, "awaiting_review", "Done", "Done", "project.review", "testing", "Ready for review.", "passed");
    // A run folder holds the site's path, the old text of each changed file under snapshot, the
    // new text under candidate and the list of names in the manifest.
    const fs::path run = data / "runs" / rid;
    write_text(run / "project.json", platform::json_text({{"path", site.string()}}));
    Json changed = Json::array();
    for (const auto& [name, text] : files) {
      changed.push_back(name);
      write_text(run / "snapshot" / name, "old");
      // A removed file is in the manifest and the snapshot but has no candidate.
      if (!text.empty()) write_text(run / "candidate" / name, text);
    }
    write_text(run / "manifest.json", platform::json_text({{"changedFiles", changed}}));
    return rid;
  }

  testing::TempFolder temp;
  // Resolved of links, so paths built from it have a single spelling; the routes compare
  // projectPath as text. The order of these members matters: folder needs temp, data needs folder,
  // and the runner is destroyed before the store it refers to.
  fs::path folder = fs::canonical(temp.path());
  fs::path data = folder / "data";
  std::unique_ptr<service::Store> store;
  std::unique_ptr<service::Runner> runner;
};

// The folder's name is reduced to plain characters: the space in "My App" becomes a hyphen, and
// the two bytes of "é" become one, which together with "-project.zip" gives "Caf--project.zip".
// Dots, underscores, digits and hyphens stay.
TEST_F(DownloadRoutes, ProjectArchivesAreNamedAfterTheFolder) {
  const struct {
    const char* folder;
    const char* name;
  } cases[] = {{"My App", "My-App-project.zip"},
               {"Caf\xC3\xA9", "Caf--project.zip"},
               {"site.v2_final-1", "site.v2_final-1-project.zip"}};
  for (const auto& each : cases) {
    const fs::path site = connect(each.folder);
    // The extra name=x must not change the archive's file name.
    const auto answer = get("/api/project/download?projectPath=" + http::percent_encode(site.string()) + "&name=x");
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.headers.value("Content-Type"), "application/zip");
    EXPECT_EQ(answer.headers.value("Content-Disposition"), std::string("attachment; filename=\"") + each.name + "\"");
    EXPECT_EQ(answer.headers.value("Content-Length"), std::to_string(answer.body.size()));
  }
}

TEST_F(DownloadRoutes, ProjectPagesNeedTheConnectedFolder) {
  const std::string reopen = "Reopen this page from the selected project.";
  // One sentence covers three cases: nothing connected, no projectPath, and a path that differs
  // from the connected one, if only by a trailing slash.
  EXPECT_EQ(error("/api/project/files?projectPath=/anything"), reopen) << "nothing connected";
  const fs::path site = connect("site");
  const std::string path = http::percent_encode(site.string());
  EXPECT_EQ(error("/api/project/files"), reopen);
  EXPECT_EQ(error("/api/project/files?projectPath=" + path + "/"), reopen);
  const auto listing = get("/api/project/files?projectPath=" + path + "&name=");
  EXPECT_EQ(platform::parse_json(listing.body)["files"].size(), 1u) << "an empty name counts as absent";
  const auto one = platform::parse_json(get("/api/project/files?projectPath=" + path + "&name=index.html").body);
  EXPECT_EQ(one["text"], "<h1>Home</h1>");
  // With a trailing slash the download path is no route at all, hence 404 instead of the sentence
  // above.
  EXPECT_EQ(get("/api/project/download/?projectPath=" + path).status, 404);
}

TEST_F(DownloadRoutes, ReviewedFilesDownloadByTheirEncodedBaseName) {
  const fs::path site = connect("site");
  const std::string rid = task(site, {{"src/app.js", "let a;"},
                                      {"docs/R\xC3\xA9sum\xC3\xA9 notes.md", "# CV"},
                                      {"a+b%.txt", "x"},
                                      {"gone.css", ""}});
  // Each name is sent percent-encoded, and the header repeats only its last part: "src%2Fapp.js"
  // is decoded to "src/app.js" and offered as "app.js". "+" has to be sent as %2B, since a bare
  // plus in a query stands for a space. The removed gone.css still answers 200, with an empty
  // body.
  const struct {
    std::string name;
    std::string disposition;
    std::string body;
  } cases[] = {
      {"src%2Fapp.js", "attachment; filename*=UTF-8''app.js", "let a;"},
      {"docs/R%C3%A9sum%C3%A9%20notes.md", "attachment; filename*=UTF-8''R%C3%A9sum%C3%A9%20notes.md", "# CV"},
      {"a%2Bb%25.txt", "attachment; filename*=UTF-8''a%2Bb%25.txt", "x"},
      {"gone.css", "attachment; filename*=UTF-8''gone.css", ""},
  };
  // The id is sent in upper case and in braces, and must still find the run stored under its plain
  // form.
  std::string upper = rid;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& each : cases) {
    const auto answer = get("/api/project/file-download/{" + upper + "}?name=" + each.name);
    EXPECT_EQ(answer.status, 200) << each.name << answer.body;
    EXPECT_EQ(answer.headers.value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(answer.headers.value("Content-Disposition"), each.disposition);
    EXPECT_EQ(answer.body, each.body);
  }
  const std::string unavailable = "This reviewed file is unavailable.";
  // The name must equal a manifest entry exactly: another letter case or a leading "./" finds
  // nothing, just as an absent or empty name does.
  for (const std::string query : {"", "?name=", "?name=SRC%2Fapp.js", "?name=.%2Fsrc%2Fapp.js"})
    EXPECT_EQ(error("/api/project/file-download/" + rid + query), unavailable) << query;

  // This run belongs to another folder while "site" stays connected, because task leaves the data
  // folder's project.json alone.
  const std::string other = task(folder / "other", {{"a.md", "x"}});
  EXPECT_EQ(error("/api/project/file-download/" + other + "?name=a.md"), "Open this file from the selected project.");
  // A well-formed id without a run is a conflict, 409, not a 404.
  EXPECT_EQ(get("/api/project/file-download/" + platform::uuid::v4() + "?name=a.md").status, 409);
}

TEST_F(DownloadRoutes, RunIdsAreTheLastSegment) {
  connect("site");
  // With nothing after the slash the id is empty, which counts as malformed.
  EXPECT_EQ(error("/api/project/candidate-download/"), platform::uuid::malformed);
  const std::string missing = platform::uuid::v4();
  // The "x" segment is ignored; only what follows the last slash is taken as the id.
  const auto absent = get("/api/project/candidate-download/x/" + missing);
  EXPECT_EQ(absent.status, 409);
  EXPECT_NE(absent.body.find(missing), std::string::npos) << "the missing run folder is named";
  EXPECT_EQ(get("/api/project/review").status, 404);
  // The review route answers a malformed id with 404 and a fixed sentence that does not quote it.
  const auto bad = get("/api/project/review/not-a-run");
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(bad.body, R"({"error": "Review is unavailable."})");
}

}  // namespace
}  // namespace quorvel::app

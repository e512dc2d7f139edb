// The preview handler: origins, the three preview families, the storage switch and the
// interface files, each refusing paths that leave their folder.
#include "shared/preview_server.h"

#include <gtest/gtest.h>

#include "entry/preview_origins.h"
#include "pilot_fixture.h"
#include "platform/crypto.h"
#include "platform/errors.h"
#include "project/project_jobs.h"
#include "support/get_request.h"
#include "support/raw_http_client.h"

namespace quorvel::testing {
namespace {

namespace http = platform::http;

// Nothing listens on this port in the tests that call the handler directly. It only has to agree
// with the port in the Host headers and redirect targets.
constexpr int PORT = 9001;
const std::string FOREIGN = "This preview belongs to a different project or review. Open it from Quorvel.";
// The shared origin, which serves the interface and the API and redirects previews to origins of
// their own.
const std::string LOOPBACK = "localhost:9001";

// Calls the handler as a function, without a socket, on a run folder whose candidate mixes
// servable files with ones that must be refused. The run id has a folder but no row in the store.
class PreviewHandler : public PilotFixture {
 public:
  PreviewHandler() : rid(platform::uuid::v4()), preview(runner, root / "production", PORT) {
    review_host = "review-" + rid + ".localhost:9001";
    write(root / "production" / "index.html", "<h1>Quorvel</h1>");
    // Lies beside the production folder and has a suffix that is served elsewhere, so only its
    // location can be the reason for a refusal.
    write(root / "outside" / "secret.css", "secret");
    const fs::path candidate = folder(rid) / "candidate";
    // Two closing body tags show how often the review banner is inserted.
    write(candidate / "index.html", "<body>a</body><body>b</body>");
    // A separate file from index.html, which needs a file system that distinguishes case.
    write(candidate / "INDEX.HTML", "<body>upper</body>");
    write(candidate / "style.css", "body{}");
    write(candidate / "app.py", "print()");
    write(candidate / ".hidden.css", "hidden");
    // The file's own name and suffix are acceptable; it is the hidden folder above it that rules
    // it out.
    write(candidate / "deep" / ".git" / "config.txt", "hidden folder");
    // A folder with a servable suffix, so a check of the name alone would let it through.
    fs::create_directories(candidate / "folder.css");
    // One link leads out of the candidate and the other stays inside. The first is refused and the
    // second is served.
    fs::create_symlink(root / "outside" / "secret.css", candidate / "escape.css");
    fs::create_symlink(candidate / "style.css", candidate / "inner.css");
  }

  // Passing std::nullopt as the host sends no Host header at all, which differs from leaving the
  // argument out.
  http::Response get(const std::string& target, const std::optional<std::string>& host = LOOPBACK,
                     const std::optional<std::string>& cookie = std::nullopt) const {
    http::Request request = get_request(target);
    if (host) request.headers.add("Host", *host);
    if (cookie) request.headers.add("Cookie", *cookie);
    return preview(request);
  }

  std::string rid;
  std::string review_host;
  shared::Preview preview;
};

void expect_body(const http::Response& response, int status, const std::string& body) {
  EXPECT_EQ(response.status, status);
  EXPECT_EQ(response.body, body);
  // The length counts bytes, not characters. This matters for the banner, whose middle dot takes
  // two bytes in UTF-8.
  EXPECT_EQ(response.headers.get("Content-Length"), std::to_string(body.size()));
}

TEST_F(PreviewHandler, EveryPostIsRefused) {
  for (const char* target : {"/api/state", "/project/index.html", "/anything"}) {
    http::Request request;
    request.method = "POST";
    // Path and target may be the same because none of these targets has a query.
    request.target = request.path = target;
    request.headers.add("Host", LOOPBACK);
    const auto response = preview(request);
    EXPECT_EQ(response.status, 403);
    EXPECT_NE(response.body.find("Preview only. Open the main world to manage tasks."), std::string::npos);
  }
}

TEST_F(PreviewHandler, ReviewCandidateIsRedirectedToItsOwnOriginAndServedThere) {
  // The query has to survive the redirect, so that the page opens as it was requested.
  const auto redirect = get("/" + rid + "/index.html?tab=2");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.headers.get("Location"), "http://" + review_host + "/" + rid + "/index.html?tab=2");
  EXPECT_EQ(redirect.headers.get("Content-Length"), "0");

  const std::string banner =
      "<div style=\"position:fixed;right:8px;bottom:32px;z-index:999;background:#fff4cf;color:#3e3412;padding:8px;"
      "font:12px sans-serif;border-radius:6px\">REVIEW COPY \xC2\xB7 Try the app here. Changes are not yet saved to "
      "your project folder.</div>";
  const auto page = get("/" + rid + "/index.html", review_host);
  // The banner goes before each closing body tag, not only the last one.
  expect_body(page, 200, "<body>a" + banner + "</body><body>b" + banner + "</body>");
  EXPECT_EQ(page.headers.get("Content-Type"), http::content_type("index.html"));
  // Only the id in the path is changed to upper case; the host keeps its original form. The two
  // must still be recognised as the same review.
  std::string upper_id = rid;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(get("/" + upper_id + "/index.html", review_host).status, 200);
  // Served without a banner, because the banner depends on the exact suffix ".html".
  expect_body(get("/" + rid + "/INDEX.HTML", review_host), 200, "<body>upper</body>");
  expect_body(get("/" + rid + "/inner.css", review_host), 200, "body{}");
}

TEST_F(PreviewHandler, ReviewPathsThatLeaveTheCandidateAreNotFound) {
  // The requests use the review's own host, so a 404 comes from the path and not from the host.
  // "/./style.css" is refused although style.css exists, and "//etc/hostname.txt" matters because
  // joining an absolute path to a folder with std::filesystem drops the folder.
  for (const std::string& tail : std::vector<std::string>{"", "/", "/app.py", "/.hidden.css", "/deep/.git/config.txt", "/folder.css",
                                 "/escape.css", "/../" + rid + "/candidate/style.css", "/./style.css",
                                 "/%2e%2e/outside/secret.css", "/missing.css", "//etc/hostname.txt"}) {
    EXPECT_EQ(get("/" + rid + tail, review_host).status, 404) << tail;
  }
}

TEST_F(PreviewHandler, HostsThatDoNotOwnAPathAreRejected) {
  // The host is derived from the project folder's path and can be computed without a connected
  // project.
  const auto project_host = *entry::scope_host("/project/", (root / "site").string()) + ":9001";
  // The pairs cover a missing host, unknown hosts, a loopback address without the port, and
  // preview hosts asking for something outside their own scope. A review host is tied to one id,
  // so another review's host is refused as well.
  struct Case {
    std::optional<std::string> host;
    std::string target;
  } cases[] = {
      {std::nullopt, "/" + rid + "/index.html"},
      {std::nullopt, "/index.html"},
      {"evil.example:9001", "/index.html"},
      {"127.0.0.1", "/index.html"},
      {project_host, "/" + rid + "/index.html"},
      {review_host, "/index.html"},
      {review_host, "/api/state"},
      {"review-" + platform::uuid::v4() + ".localhost:9001", "/" + rid + "/index.html"},
  };
  for (const auto& c : cases) {
    const auto response = get(c.target, c.host);
    // The answer is 403 and not 404 even where the file exists, so a wrong host can be told apart
    // from a missing file.
    EXPECT_EQ(response.status, 403) << c.target;
    EXPECT_NE(response.body.find(FOREIGN), std::string::npos);
  }
}

TEST_F(PreviewHandler, ReadOnlyStateAndApiPaths) {
  // The only row in the store, hence the single run expected below.
  run("coding", "failed", "error");
  const auto state = get("/api/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.headers.get("Content-Type"), "application/json");
  const Json body = platform::parse_json(state.body);
  EXPECT_EQ(body["readOnly"], true);
  EXPECT_EQ(body["harnessConnected"], false);
  EXPECT_EQ(body["runs"].size(), 1u);
  // Writing the parsed body again gives the same text, so the state is sent in the compact form
  // and its member order survives parsing.
  EXPECT_EQ(state.body, platform::json_text(body));
  EXPECT_EQ(get("/api/other").status, 404);
  EXPECT_EQ(get("/api/").status, 404);
}

TEST_F(PreviewHandler, BuiltPreviewIsServedOnlyAsFrozen) {
  const fs::path run_folder = folder(rid);
  write(run_folder / "static-preview" / "index.html", "<p>built</p>");
  write(run_folder / "static-preview" / "app.js", "run()");
  // The files are frozen through a chain: this evidence holds a hash for each file, and the
  // manifest holds the digest of the evidence file. The byte count is the sum of both files, 12
  // for "<p>built</p>" and 5 for "run()".
  const Json evidence = {{"files",
                          {{"index.html", platform::crypto::sha256_hex("<p>built</p>")},
                           {"app.js", platform::crypto::sha256_hex("run()")}}},
                         {"bytes", 17}};
  write(run_folder / "static-preview.json", platform::json_text(evidence, platform::Style::indented()));
  // Has to follow the evidence file, whose bytes are hashed here.
  write(run_folder / "manifest.json",
        platform::json_text({{"previewSHA256", service::digest(run_folder / "static-preview.json")}}));

  EXPECT_EQ(get("/built/" + rid + "/index.html").status, 307);
  expect_body(get("/built/" + rid + "/index.html", review_host), 200, "<p>built</p>");
  EXPECT_EQ(get("/built/" + rid + "/index.html", review_host).headers.get("Content-Type"),
            http::content_type("index.html"));
  EXPECT_EQ(get("/built/" + rid + "/missing.html", review_host).status, 404);
  EXPECT_EQ(get("/built/" + rid + "/../manifest.json", review_host).status, 404);
  // The new text no longer matches the hash recorded in the evidence.
  write(run_folder / "static-preview" / "app.js", "tampered()");
  EXPECT_EQ(get("/built/" + rid + "/app.js", review_host).status, 404);
  // The values are the same, but without indentation the bytes differ. The digest in the manifest
  // is taken over the bytes, so it no longer matches.
  write(run_folder / "static-preview.json", platform::json_text(evidence));
  EXPECT_EQ(get("/built/" + rid + "/index.html", review_host).status, 404);
}

TEST_F(PreviewHandler, InterfaceFilesStayInsideProduction) {
  expect_body(get("/index.html"), 200, "<h1>Quorvel</h1>");
  // The link lies inside the production folder while its target lies outside, and the target
  // decides.
  fs::create_symlink(root / "outside" / "secret.css", root / "production" / "escape.css");
  EXPECT_EQ(get("/escape.css").status, 404);
  EXPECT_EQ(get("/missing.css").status, 404);
  // The file exists at that location, so the 404 is due to leaving the folder.
  EXPECT_EQ(get("/../outside/secret.css").status, 404);
}

TEST_F(PreviewHandler, StorageSwitchNeedsAConnectedProjectOnTheLoopbackHost) {
  // No project.json has been written in this test, so there is no project to switch to, even on
  // the right host.
  EXPECT_EQ(get("/preview-storage/legacy?path=/project/index.html").status, 400);
  EXPECT_EQ(get("/preview-storage/legacy?path=/project/index.html", std::nullopt).status, 400);
}

TEST_F(PreviewHandler, StartUpRecordsItsPortEvenWhenTheBindFails) {
  // Port 0 lets the system choose a free port, so the real number has to be read back from the
  // server.
  auto server = shared::start_preview_server(runner, root / "production", 0);
  const int port = server->port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(runner.preview_port, port);
  // The Host header must carry the port actually bound, because the handler compares hosts
  // including their port. The request goes over a real socket.
  const std::string answer =
      testing::exchange(port, "GET /index.html HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n<h1>Quorvel</h1>")) << answer;

  // A port already taken fails the start, and the port is recorded all the same.
  runner.preview_port.reset();
  EXPECT_THROW(shared::start_preview_server(runner, root / "production", port), Unavailable);
  EXPECT_EQ(runner.preview_port, port);

  server->close();
  // Binding the same port again shows that close() has released it.
  http::Server again("127.0.0.1", port, [](http::Request&) { return http::error_page(404); });
  EXPECT_EQ(again.port(), port);
}

// A project.json that names no folder gives the same 400 as having no such file. The project path
// ends in 404 on the shared host instead of a redirect, as there is no project origin to send it
// to.
TEST_F(PreviewHandler, AConfigurationWithoutAFolderCountsAsNoProject) {
  write(root / "data" / "project.json", platform::json_text({{"path", ""}}));
  EXPECT_EQ(get("/preview-storage/legacy?path=/project/index.html").status, 400);
  EXPECT_EQ(get("/preview-storage/isolated?path=/project/index.html").status, 400);
  EXPECT_EQ(get("/project/index.html").status, 404);
}

// Project previews need the connected project's configuration.
class ProjectPreview : public PreviewHandler {
 public:
  void SetUp() override {
    site = root / "site";
    write(site / "index.html", "<html><body>site</body></html>");
    write(site / "style.css", "h1{}");
    write(site / "pages" / "INDEX.HTML", "<p>upper</p>");
    write(site / "notes.md", "# notes");
    write(site / "logo.png", "png bytes");
    write(site / ".env.json", "{}");
    write(root / "data" / "project.json", platform::json_text({{"path", site.string()}}));
    // Skipping in SetUp also keeps the test body from running, so no test sees `host` unset.
    if (!project::configuration(runner)) GTEST_SKIP() << "no connected-folder configuration in this build";
    // The scope depends on the folder's path, so the host differs between tests and has to be
    // computed.
    host = *entry::scope_host("/project/", site.string()) + ":9001";
  }

  fs::path site;
  std::string host;
};

TEST_F(ProjectPreview, RedirectedToTheProjectOriginAndServedThere) {
  const auto redirect = get("/project/index.html?x=1");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.headers.get("Location"), "http://" + host + "/project/index.html?x=1");
  expect_body(get("/project/index.html", host), 200, "<html><body>site</body></html>");
  expect_body(get("/project/logo.png", host), 200, "png bytes");
  // notes.md, .env.json and data/project.json all exist. They are refused for their suffix, their
  // hidden name and their place outside the project folder.
  for (const char* missing : {"/project/", "/project/notes.md", "/project/.env.json", "/project/../data/project.json",
                              "/project/missing.css"})
    EXPECT_EQ(get(missing, host).status, 404) << missing;
  // Without the trailing slash this is not a project path. The project host does not own it, and
  // the shared host looks for an interface file of that name and finds none.
  EXPECT_EQ(get("/project", host).status, 403);
  EXPECT_EQ(get("/project").status, 404);
}

TEST_F(ProjectPreview, ADoubledSlashNeverServesTheProjectOnTheSharedOrigin) {
  // Not recognised as a project path, so there is neither a redirect nor project content. On the
  // project's own host the same target is foreign and gives 403.
  EXPECT_EQ(get("//project/index.html").status, 404);
  EXPECT_EQ(get("//project/index.html", host).status, 403);
}

TEST_F(ProjectPreview, ALinkedFileIsNeverServed) {
  // The folder's own listing refuses links, so the request ends without an answer.
  fs::create_symlink(root / "outside" / "secret.css", site / "leak.css");
  // The exception passes through the handler to the caller, unlike the review candidate, where an
  // escaping link gives a 404.
  EXPECT_THROW(get("/project/leak.css", host), UserError);
}

TEST_F(ProjectPreview, LegacyStorageIsChosenBoundAndLeft) {
  const auto chosen = get("/preview-storage/legacy?path=/project/index.html");
  EXPECT_EQ(chosen.status, 303);
  // The cookie stores the scope without the port, so everything from the colon on is cut off.
  const std::string scope = host.substr(0, host.find(':'));
  EXPECT_EQ(chosen.headers.get("Set-Cookie"),
            "quorvel_legacy_preview=" + scope + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=3600");
  // A relative target keeps the browser on the shared origin, where the legacy storage mode
  // applies.
  EXPECT_EQ(chosen.headers.get("Location"), "/project/index.html");
  EXPECT_EQ(chosen.headers.get("Content-Length"), "0");

  const std::string cookie = "quorvel_legacy_preview=" + scope;
  // With the cookie the shared host serves the page itself; without it the same request is
  // redirected with 307.
  const auto page = get("/project/index.html", LOOPBACK, cookie);
  EXPECT_EQ(page.status, 200);
  // The notice follows the complete document instead of being inserted before the closing body
  // tag, as the review banner is.
  EXPECT_TRUE(page.body.starts_with("<html><body>site</body></html><aside style="));
  EXPECT_TRUE(page.body.ends_with(
      "<a href=\"/preview-storage/isolated?path=%2Fproject%2Findex.html\">Return to isolated project</a></aside>"));
  // A stylesheet is passed through unchanged, since the notice is only added to HTML pages.
  expect_body(get("/project/style.css", LOOPBACK, cookie), 200, "h1{}");
  // The suffix is compared in lower case here, unlike the review banner's exact ".html".
  EXPECT_TRUE(get("/project/pages/INDEX.HTML", LOOPBACK, cookie).body.starts_with("<p>upper</p><aside style="));
  // The cookie holds for one project only. One that names another scope is ignored, and the usual
  // redirect happens.
  EXPECT_EQ(get("/project/index.html", LOOPBACK, "quorvel_legacy_preview=project-0.localhost").status, 307);

  const auto left = get("/preview-storage/isolated?path=/project/index.html");
  EXPECT_EQ(left.status, 303);
  // An empty value with Max-Age=0 makes the browser drop the cookie at once. The redirect then has
  // to name the project's host in full, because it leaves the shared origin.
  EXPECT_EQ(left.headers.get("Set-Cookie"), "quorvel_legacy_preview=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(left.headers.get("Location"), "http://" + host + "/project/index.html");
}

TEST_F(ProjectPreview, MalformedStorageSwitchIsABadRequest) {
  // The escapes decode to a backslash, a carriage return and a line feed. The path ends up in the
  // Location header, where a line break would end the header early. The other targets lack a path,
  // point outside /project/ or name an unknown mode.
  for (const std::string& target : std::vector<std::string>{"/preview-storage/legacy", "/preview-storage/legacy?path=", "/preview-storage/legacy?path=/built/x/index.html",
        "/preview-storage/legacy?path=/project/a%5Cb.html", "/preview-storage/legacy?path=/project/a%0Db.html",
        "/preview-storage/legacy?path=/project/a%0Ab.html", "/preview-storage/other?path=/project/index.html"})
    EXPECT_EQ(get(target).status, 400) << target;
  // The target is well formed here, so the host is what makes it a bad request: the switch works
  // only on the shared origin.
  EXPECT_EQ(get("/preview-storage/legacy?path=/project/index.html", host).status, 400);
}

}  // namespace
}  // namespace quorvel::testing

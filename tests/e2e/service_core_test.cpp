// The real service on loopback: start-up, gates, sign-in, run store recovery, shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "e2e/service_fixture.h"
#include "platform/process.h"
#include "service/store.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Builds the command line for tests that run the program themselves. ServiceProcess adds its own
// port, data folder and key file, and throws when no start line comes, so a test of a refusal or
// of a missing key file has to pass its arguments from here.
std::vector<std::string> service_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{(installation() / "bin" / "quorvel-service").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Looks through /proc for one process whose command line names both the bridge and this data
// folder. The folder ties the match to the test's own service, so services of other tests running
// in parallel do not count.
bool hive_running_for(const fs::path& data) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    // Arguments in a cmdline file are separated by NUL bytes, so the file is read raw and searched
    // as one string. An entry without such a file, or a process that has just ended, gives an
    // empty string and matches nothing.
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find("hive-bridge") != std::string::npos && cmdline.find(data.string()) != std::string::npos)
      return true;
  }
  return false;
}

// Called for refusals and redirects as well as for served pages, since these headers have to be on
// them too. A missing header is an empty optional, which is unequal to the text and fails the
// check.
void expect_security_headers(const HttpAnswer& answer) {
  EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(answer.header("Cache-Control"), "no-store");
}

TEST(ServiceCore, StartLineAndSecondServiceRefused) {
  ServiceProcess service;
  EXPECT_EQ(service.start_line(),
            "Quorvel local project runner: http://127.0.0.1:" + std::to_string(service.port()) + "/harnlow-r01/index.html\n");
  // The second service gets free ports of its own, so the data folder is the one thing both share
  // and the refusal cannot come from a busy port.
  auto second = platform::process::run(service_argv({"--port", std::to_string(free_port_pair()), "--data", service.data().string()}), "", 30s);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Another Quorvel server owns this data directory. Stop it before starting another instance."), std::string::npos);
  EXPECT_EQ(service.get("/login").status, 200);  // the first keeps serving
}

// Two exit statuses are kept apart: 2 for arguments that cannot be parsed, with the usage text,
// and 1 for well-formed arguments that the service will not start with.
TEST(ServiceCore, CommandLineRefusals) {
  auto inside = platform::process::run(service_argv({"--data", (installation() / "data").string()}), "", 30s);
  EXPECT_EQ(inside.status, 1);
  EXPECT_NE(inside.err.find("Choose a data folder outside the read-only Quorvel installation."), std::string::npos);
  EXPECT_EQ(platform::process::run(service_argv({"--port", "eighty"}), "", 30s).status, 2);
  // The preview takes the next port, so 65535 leaves it none.
  for (const char* port : {"98377", "65535", "0", "-1", "99999999999"}) {
    // Each port gets a fresh folder, so finding it still empty afterwards shows that the port was
    // refused before anything was written there.
    TempFolder data;
    auto refused = platform::process::run(service_argv({"--port", port, "--data", data.path().string()}), "", 30s);
    EXPECT_EQ(refused.status, 2) << port;
    EXPECT_NE(refused.err.find("usage: quorvel-service"), std::string::npos) << port;
    EXPECT_NE(refused.err.find("argument --port: "), std::string::npos) << port;
    EXPECT_TRUE(fs::is_empty(data.path())) << port;
  }
  EXPECT_EQ(platform::process::run(service_argv({"--bogus"}), "", 30s).status, 2);
  // A component name without its CONFIG argument. The whole error output is compared, so an extra
  // line on stderr fails the test as well.
  auto component = platform::process::run(service_argv({"--component", "hook"}), "", 30s);
  EXPECT_EQ(component.status, 1);
  EXPECT_EQ(component.err, "Use --component hook|mcp|metrics CONFIG.\n");
  TempFolder folder;
  auto origin = platform::process::run(
      service_argv({"--data", (folder / "d").string(), "--public-origin", "https://example.test"}), "", 30s);
  EXPECT_EQ(origin.status, 1);
  EXPECT_NE(origin.err.find("A public installation requires an access-key file."), std::string::npos);
}

// Start-up refuses what would leave the service open or stuck, naming the file and the fix.
TEST(ServiceCore, StartRefusesASharedKeyFileAndAPipeForTheHiveState) {
  TempFolder folder;
  const auto key = folder / "access.key";
  std::ofstream(key) << std::string(40, 'k') << "\n";
  // Mode 0644: the owner can write, and the group and others can read, which is enough for the
  // refusal.
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto shared = platform::process::run(
      service_argv({"--port", std::to_string(free_port_pair()), "--data", (folder / "d").string(), "--access-key-file",
                    key.string()}),
      "", 30s);
  EXPECT_EQ(shared.status, 1);
  EXPECT_NE(shared.err.find("The access-key file " + key.string() + " is open to other users of this machine. Make it "
                            "private with \"chmod 600 " + key.string() + "\", then start Quorvel again."),
            std::string::npos)
      << shared.err;

  // With the key at mode 0600 the first refusal no longer applies, so the second run gets as far
  // as the hive state.
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  const auto state = folder / "d" / "pallow-home" / "hive.json";
  fs::create_directories(state.parent_path());
  // Opening a pipe for reading normally blocks until a writer appears. The service has to notice
  // the file type and end with an error instead of hanging until the time limit.
  ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
  auto piped = platform::process::run(
      service_argv({"--port", std::to_string(free_port_pair()), "--data", (folder / "d").string(), "--access-key-file",
                    key.string()}),
      "", 60s);
  EXPECT_EQ(piped.status, 1);
  EXPECT_NE(piped.err.find("The hive manager could not open its state: " + state.string() + ": not a regular file."),
            std::string::npos)
      << piped.err;
}

TEST(ServiceCore, HostAndSignInGates) {
  ServiceProcess service;
  auto port = std::to_string(service.port());
  for (const std::string& host : std::vector<std::string>{"localhost", "127.0.0.1", "[::1]:" + port, "LOCALHOST:" + port, "evil.test:" + port}) {
    auto answer = service.request("GET", "/login", "", {{"Host", host}});
    EXPECT_EQ(answer.status, 403) << host;
    EXPECT_EQ(answer.body, R"({"error": "Unknown local host."})");
    expect_security_headers(answer);
  }
  // A HEAD answer carries no body even when it is a refusal, so only the status tells the reason.
  auto head = service.request("HEAD", "/harnlow-r01/index.html", "", {{"Host", "evil.test"}});
  EXPECT_EQ(head.status, 403);
  EXPECT_EQ(head.body, "");

  // Without a session an API route answers 401 with JSON, while a page redirects to the sign-in.
  // The page's path and query travel percent-encoded in "next": "?x=1" becomes "%3Fx%3D1".
  auto api = service.get("/api/anything");
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(api.json()["error"], "Sign in at /login to access this installation.");
  auto page = service.get("/harnlow-r01/index.html?x=1");
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.header("Location"), "/login?next=%2Fharnlow-r01%2Findex.html%3Fx%3D1");
  expect_security_headers(page);
  auto login = service.request("GET", "/login", "", {{"Host", "localhost:" + port}});
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.header("Content-Type"), "text/html; charset=utf-8");

  service.sign_in();
  // The same route gave 401 before the sign-in. A 404 now means that the request passed the gate
  // and reached the routing, which is how other tests here recognise an accepted session.
  auto unknown = service.get("/api/anything");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["error"], "Unknown API route.");
  auto index = service.get("/harnlow-r01/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("/login"), std::string::npos);
  expect_security_headers(index);
  auto missing = service.get("/harnlow-r01/missing.html");
  EXPECT_EQ(missing.status, 404);
  expect_security_headers(missing);
  EXPECT_EQ(service.get("/harnlow-r01").header("Location"), "/harnlow-r01/");
  // The given Cookie header takes the place of the session cookie, because request() fills in only
  // headers that are absent. The 404 is therefore earned by the bearer key alone.
  auto bearer = service.request("GET", "/api/anything", "", {{"Authorization", "Bearer " + service.key()}, {"Cookie", "x=y"}});
  EXPECT_EQ(bearer.status, 404);
  EXPECT_EQ(service.request("PUT", "/api/x").status, 501);
}

TEST(ServiceCore, HeadReachesOnlyTheStaticFiles) {
  ServiceProcess service;
  // The sign-in gate comes before the HEAD rule: without a session the answer is 401, and with one
  // the same route gives 404.
  EXPECT_EQ(service.request("HEAD", "/api/project").status, 401);
  service.sign_in();
  for (const char* target : {"/api/project", "/api/organization", "/api/state", "/login"}) {
    auto head = service.request("HEAD", target);
    EXPECT_EQ(head.status, 404) << target;
    EXPECT_EQ(head.header("Content-Type"), "text/html;charset=utf-8") << target;
    EXPECT_EQ(head.body, "") << target;
    expect_security_headers(head);
  }
  auto index = service.request("HEAD", "/harnlow-r01/index.html");
  EXPECT_EQ(index.status, 200);
  // The length announced is that of the file on disk, although no byte of it is sent.
  EXPECT_EQ(index.header("Content-Length"),
            std::to_string(fs::file_size(installation() / "assets" / "production" / "harnlow-r01" / "index.html")));
  EXPECT_EQ(index.body, "");
}

TEST(ServiceCore, PathsNoFileCanHaveAreMissingFiles) {
  ServiceProcess service;
  service.sign_in();
  // Linux file systems commonly limit a name to 255 bytes, so looking up 300 makes the system call
  // fail with an error other than "not found". That must still end as a plain 404.
  const std::string too_long(300, 'a');
  // Each step adds 9 characters, so the loop stops at 556 steps and 5004 characters, beyond
  // Linux's path limit of 4096. The encoded NUL below matters because a C path would end there and
  // name the real index.html.
  std::string too_deep;
  while (too_deep.size() < 5000) too_deep += "/abcdefgh";
  for (const std::string& target : {"/" + too_long, "/harnlow-r01/" + too_long + "/x.js", too_deep,
                                    std::string("/harnlow-r01/index.html%00.png"), std::string("/harnlow-r01/index.html%0A")}) {
    for (const char* method : {"GET", "HEAD"}) {
      auto answer = service.request(method, target);
      EXPECT_EQ(answer.status, 404) << method << " " << target.substr(0, 60);
      // The error text of a failed file lookup often contains the full path, and the answer must
      // not show where the installation lies.
      EXPECT_EQ(answer.body.find(installation().string()), std::string::npos);
    }
  }
}

// The gates have an order, and several requests here break more than one rule to pin it down.
// Until sign_in() near the end there is no session, so the earlier answers come from gates that
// stand before the sign-in or from routes that need none.
TEST(ServiceCore, ActionGates) {
  ServiceProcess service;
  auto post = [&](const std::string& path, const std::string& body, std::map<std::string, std::string> headers = {}) {
    return service.request("POST", path, body, std::move(headers));
  };
  EXPECT_EQ(post("/api/logout", "{}", {{"Origin", "http://evil.test"}}).json()["error"],
            "Open Quorvel on this local server to run checks.");
  // Both the origin and the content type are wrong here, and 403 instead of 415 shows that the
  // origin is checked first.
  EXPECT_EQ(post("/api/logout", "{}", {{"Origin", "http://evil.test"}, {"Content-Type", "text/plain"}}).status, 403);
  // The media type is compared with regard to case, so a capital "A" is enough for 415. A charset
  // parameter after the type is accepted, as the logout below shows.
  EXPECT_EQ(post("/api/logout", "{}", {{"Content-Type", "Application/json"}}).status, 415);
  // An empty body is sent with Content-Length 0 and gets the same message as one that is too long.
  EXPECT_EQ(post("/api/logout", "").json()["error"], "Request too large.");
  // This route needs a session, as the 401 for "{}" below shows, yet 16384 bytes give 413 without
  // one. The size is thus judged before the sign-in.
  EXPECT_EQ(post("/api/goals", std::string(16384, ' ')).status, 413);
  EXPECT_EQ(post("/api/logout", "[]").json()["error"], "A task request must be an object.");
  EXPECT_EQ(post("/api/logout", "{").status, 409);
  auto logout = post("/api/logout", "{}", {{"Content-Type", "application/json; charset=utf-8"}});
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.header("Set-Cookie"), "quorvel_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(logout.body, "{}");
  EXPECT_EQ(post("/api/goals", "{}").status, 401);
  // Callbacks pass the sign-in gate to their own identity check.
  EXPECT_EQ(post("/api/agent-hook", "{}").json()["error"], "Invalid agent hook identity.");
  // request() leaves out headers with an empty value, so this post has no Origin at all, and a
  // missing one is refused like a foreign one.
  EXPECT_EQ(post("/api/automation-webhook/x", "{}", {{"Origin", ""}}).status, 403);
  service.sign_in();
  EXPECT_EQ(post("/api/nothing", "{}").json()["error"], "Unknown action.");
}

TEST(ServiceCore, FiveWrongKeysLockTheAddressOut) {
  ServiceProcess service;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(service.post("/api/login", Json{{"key", "wrong"}}).json()["error"], "The access key is incorrect.");
  // The sixth attempt brings the right key and is still refused, so the lock is on the attempts
  // and not on the wrong key. Calling sign_in() here would throw.
  auto refused = service.post("/api/login", Json{{"key", service.key()}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "Too many sign-in attempts. Wait a minute before trying again.");
}

TEST(ServiceCore, SignInCookieOpensTheApi) {
  ServiceProcess service;
  auto answer = service.post("/api/login", Json{{"key", service.key()}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"authenticated":true})");
  EXPECT_TRUE(answer.header("Set-Cookie")->starts_with("quorvel_session="));
  // Without a length the body ends where the server closes the connection, which is what
  // raw_exchange() reads up to.
  EXPECT_FALSE(answer.header("Content-Length"));
  service.sign_in();
  EXPECT_EQ(service.get("/api/anything").status, 404);
}

TEST(ServiceCore, ShutdownActionEndsServiceAndHive) {
  ServiceProcess service;
  // Checked first, because the absence after the shutdown would prove nothing if the hive had
  // never been found.
  EXPECT_TRUE(hive_running_for(service.data()));
  service.sign_in();
  auto answer = service.post("/api/service/shutdown", Json::object());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json()["stopping"], true);
  // The hive is looked for only once the service has exited. A requested shutdown ends with 0, an
  // interrupt with 1.
  EXPECT_EQ(service.wait(), 0);
  EXPECT_FALSE(hive_running_for(service.data()));
}

TEST(ServiceCore, InterruptRunsShutdownAndEndsWithOne) {
  ServiceProcess service;
  service.process().signal(SIGINT);
  EXPECT_EQ(service.wait(), 1);
  EXPECT_FALSE(hive_running_for(service.data()));
}

TEST(ServiceCore, RestartInterruptsUnfinishedRunsAndRefusesShutdownWhileBusy) {
  TempFolder folder;
  auto data = folder / "data";
  std::string testing;
  {
    // The inner block closes this store before the service starts on the same file. It leaves a
    // run in "testing", as a service that stopped in the middle of its work would.
    service::Store store(data / "quorvel.sqlite3");
    testing = store.create("c1").first;
    store.update(testing, "testing", "Busy", "Busy", "t", "coding", "s");
  }
  ServiceProcess service({}, data);
  service::Store store(data / "quorvel.sqlite3");
  auto status = [&](const std::string& rid) {
    return store.db([&](platform::sqlite::Connection& c) { return c.query_one("SELECT status FROM runs WHERE id = ?", {rid})->text("status"); });
  };
  EXPECT_EQ(status(testing), "interrupted");
  // This run is created after start-up, so the recovery has not touched it and it counts as
  // active. Once it is set to "failed", the same shutdown request is accepted.
  auto busy = store.create("c3").first;
  service.sign_in();
  EXPECT_EQ(service.post("/api/service/shutdown", Json::object()).json()["error"],
            "Stop active project work before shutting down.");
  store.update(busy, "failed", "Idle", "Idle", "t", "coding", "s");
  EXPECT_EQ(service.post("/api/service/shutdown", Json::object()).status, 200);
  EXPECT_EQ(service.wait(), 0);
}

// An installer replaces the program file while the service runs: the running service
// still finds its installation and answers the project view.
TEST(ServiceCore, AProgramFileReplacedWhileRunningLeavesTheProjectViewAnswering) {
  TempFolder copy;
  // Links in the temporary path are resolved first, so that the expected runtimeRoot can be
  // compared as text with the path the service reports.
  const fs::path root = fs::canonical(copy.path()) / "install";
  fs::create_directories(root);
  for (const auto& entry : fs::directory_iterator(installation())) {
    const auto name = entry.path().filename();
    if (name == "tests") continue;
    if (name != "bin") {
      fs::copy(entry.path(), root / name, fs::copy_options::recursive);
      continue;
    }
    fs::create_directories(root / "bin");
    // The programs are hard-linked, which gives this copy names of its own without copying the
    // files. It works only while both folders are on one file system.
    for (const auto& program : fs::directory_iterator(entry.path()))
      fs::create_hard_link(program.path(), root / "bin" / program.path().filename());
  }
  ServiceProcess service({}, std::nullopt, root);
  service.sign_in();
  const fs::path program = root / "bin" / "quorvel-service";
  // Removing the name leaves the running program's file alive. On Linux the process's
  // /proc/self/exe link then reads with " (deleted)" at its end, so a path taken from it now would
  // no longer name the program.
  fs::remove(program);  // the name the service was started by now names another file
  fs::create_hard_link(installation() / "bin" / "quorvel-service", program);

  const auto view = service.get("/api/project");
  ASSERT_EQ(view.status, 200) << service.errors();
  EXPECT_EQ(view.json()["diagnostics"]["runtimeRoot"], (root / "bin").string());
}

TEST(ServiceCore, WithoutKeyFileTheDataFolderKeepsOne) {
  TempFolder folder;
  auto port = free_port_pair();
  // Started directly because ServiceProcess always passes a key file. The first line of output is
  // the usual start line, and the second names the key file in the data folder.
  platform::process::Child child({service_argv({"--port", std::to_string(port), "--data", (folder / "d").string()}),
                                  folder / "err", {}});
  EXPECT_NE(child.read_line().value_or("").find("Quorvel local project runner"), std::string::npos);
  auto key_line = child.read_line().value_or("");
  auto key_file = folder / "d" / "access-key";
  EXPECT_NE(key_line.find(key_file.string()), std::string::npos);
  // The comparison is exact: the file has mode 0600, with no bit for the group or others.
  EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The 401 shows that the sign-in gate also stands when no key file was given on the command
  // line.
  auto answer = raw_exchange(port, "GET /api/x HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(answer.status, 401);
  child.signal(SIGINT);
  EXPECT_TRUE(child.wait_for(30s));
}

}  // namespace
}  // namespace quorvel::testing

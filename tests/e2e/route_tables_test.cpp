// Every row of the GET chain and the POST table through the real service: the sign-in
// gate in front of each, a signed-in owner never falling through to the unknown-route
// answers, and the gates' edge cases.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "app/routes.h"
#include "e2e/service_fixture.h"
#include "platform/http.h"
#include "service/store.h"

namespace quorvel::testing {
namespace {

constexpr const char* SIGN_IN = "Sign in at /login to access this installation.";
// A well-formed id, so requests get past the id check and reach the lookup behind it. No test here
// creates a run record under it, which is why acknowledging it answers "Project check not found."
constexpr const char* SAMPLE_ID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A path that a table row matches: a prefix row gets a sample id after it.
std::string get_target(const app::GetEntry& entry) {
  return std::string(entry.path) + (entry.match == app::GetEntry::prefix ? SAMPLE_ID : "");
}

// An exact row is its own target. Other rows get the sample id and then their ending: path
// `/api/x/` with ending `/review` gives `/api/x/<id>/review`. A row without an ending gets
// `/cancel`, so that something still follows the id.
std::string post_target(const app::PostEntry& entry) {
  if (entry.match == app::PostEntry::exact) return std::string(entry.path);
  return std::string(entry.path) + SAMPLE_ID + (entry.ending.empty() ? "/cancel" : std::string(entry.ending));
}

// Joins the two POST tables into one list of targets; agent rows are used as they stand, with no
// id added.
std::vector<std::string> every_post_target() {
  std::vector<std::string> targets;
  for (const auto& entry : app::post_routes()) targets.push_back(post_target(entry));
  for (const auto& entry : app::agent_routes()) targets.emplace_back(entry.path);
  return targets;
}

// The service is never signed in here, so a row that answers with anything but the gate's 401 has
// to be one of the exceptions named below.
TEST(RouteTables, EveryRowStandsBehindTheSignInGate) {
  ServiceProcess service;
  for (const auto& entry : app::get_routes()) {
    const auto answer = service.get(get_target(entry));
    EXPECT_EQ(answer.status, 401) << entry.path;
    EXPECT_EQ(answer.json()["error"], SIGN_IN) << entry.path;
  }
  // Kept apart from the combined list because agent callbacks expect a different refusal from the
  // other POST rows.
  std::set<std::string_view> callbacks;
  for (const auto& entry : app::agent_routes()) callbacks.insert(entry.path);
  for (const auto& target : every_post_target()) {
    const auto answer = service.post(target, Json{{"sessionId", "x"}});
    if (!callbacks.contains(target)) {
      EXPECT_EQ(answer.status, 401) << target;
      EXPECT_EQ(answer.json()["error"], SIGN_IN) << target;
      continue;
    }
    // An agent callback is let through to its own identity check, which refuses a missing token.
    EXPECT_EQ(answer.status, 409) << target;
    EXPECT_NE(answer.json()["error"].get<std::string>().find("identity"), std::string::npos) << target;
  }
  // The rows that need no sign-in.
  EXPECT_EQ(service.get("/login").status, 200);
  // The path's own refusal, not the sign-in text, shows that the request got past the gate. The
  // two webhook posts below show the same by answering 403 rather than 401.
  EXPECT_EQ(service.get("/api/webhook-status/e/v").json()["error"], "Receipt unavailable.");
  EXPECT_EQ(service.get("/api/webhook-result/e/v").status, 403);
  EXPECT_EQ(service.request("POST", "/api/automation-webhook/x", "{}", {{"Origin", ""}}).status, 403);
  EXPECT_EQ(service.request("POST", "/api/github-webhook/x", "{}", {{"Origin", ""}}).status, 403);
  EXPECT_EQ(service.post("/api/logout", Json::object()).status, 200);
  EXPECT_EQ(service.post("/api/login", Json{{"key", "wrong"}}).json()["error"], "The access key is incorrect.");
}

// A fresh data folder with a connected project, tried as a new owner would: every GET
// row answers JSON, a file or its own refusal, never a closed connection; no GET or
// POST row falls to the unknown-route answers.
TEST(RouteTables, ASignedInOwnerReachesEveryRow) {
  ServiceProcess service;
  service.sign_in();
  // The space is deliberate: the path has to be percent-encoded in queries, and the archive's file
  // name turns it into a hyphen.
  const auto project_folder = service.folder() / "My App";
  fs::create_directories(project_folder / "src");
  std::ofstream(project_folder / "src" / "app.js") << "console.log('hello');\n";
  const auto project = service.connect(project_folder);
  for (const auto& entry : app::get_routes()) {
    const auto target = get_target(entry) + "?projectPath=" + platform::http::percent_encode(project);
    const auto answer = service.get(target);
    // 0 is not an HTTP status; it stands for a request that got no answer. The walk stops there
    // and prints the service's errors.
    ASSERT_NE(answer.status, 0) << target << "\n" << service.errors();
    EXPECT_NE(answer.status, 401) << target;
    const auto type = answer.header("Content-Type").value_or("");
    // The answer was read until the service closed: its length is what it announced. A
    // stream of events ends with its connection instead.
    if (type != "text/event-stream")
      EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size())) << target;
    if (type == "application/json") {
      const auto body = answer.json();
      // A row may refuse in its own words, even with 404; just the unknown-route text proves that
      // no row took the path. A body without an error gives null here, which passes.
      EXPECT_NE(body.value("error", Json()), "Unknown API route.") << target;
      // A 503 is accepted as long as its message says that something is not available.
      if (answer.status == 503) {
        EXPECT_NE(body["error"].get<std::string>().find("not available"), std::string::npos) << target;
      }
    } else {
      // Refusals come as JSON, so an answer of another type has to be a success.
      EXPECT_EQ(answer.status, 200) << target;
    }
  }
  for (const auto& target : every_post_target()) {
    if (target == "/api/service/shutdown") continue;  // walked last, below
    // The body carries nothing but the project path, so many actions may refuse it. The status is
    // therefore left unchecked, and what counts is that an action was found.
    const auto answer = service.post(target, Json{{"projectPath", project}});
    ASSERT_NE(answer.status, 0) << target << "\n" << service.errors();
    EXPECT_NE(answer.json().value("error", Json()), "Unknown action.") << target;
  }
  const auto archive = service.get("/api/project/download?projectPath=" + platform::http::percent_encode(project));
  EXPECT_EQ(archive.header("Content-Disposition"), "attachment; filename=\"My-App-project.zip\"");
  EXPECT_EQ(archive.header("Content-Length"), std::to_string(archive.body.size()));
  // The accented letter is two bytes in UTF-8, so this is 21 bytes but 20 characters. A
  // Content-Length counted in characters would fall one short.
  const std::string result = "{\"summary\": \"caf\xC3\xA9\"}\n";
  fs::create_directories(service.data() / "runs" / SAMPLE_ID);
  // Written straight into the run folder, so the artifact route is tested without running a check.
  // The temporary stream closes at the end of the statement, before the request below.
  std::ofstream(service.data() / "runs" / SAMPLE_ID / "result.json") << result;
  const auto artifact = service.get("/api/artifacts/" + std::string(SAMPLE_ID) + "/result.json");
  EXPECT_EQ(artifact.body, result);
  EXPECT_EQ(artifact.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(artifact.header("Content-Length"), std::to_string(result.size()));
  // The added slash names the same folder on disk, yet it is refused: the path has to be spelled
  // as connect() returned it.
  const auto other = service.get("/api/project/download?projectPath=" + platform::http::percent_encode(project + "/"));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.json()["error"], "Reopen this page from the selected project.");
  // The answer must arrive before the service goes down, and the exit code of 0 then shows an
  // orderly end. Nothing can be requested after this.
  EXPECT_EQ(service.post("/api/service/shutdown", Json::object()).json()["stopping"], true);
  EXPECT_EQ(service.wait(), 0);
}

// No project is connected here, so rows that reach a project route stop at its 409 refusal. That
// is enough to show the path was matched.
TEST(RouteTables, ReadGateEdgeCases) {
  ServiceProcess service;
  service.sign_in();
  const auto port = std::to_string(service.port());
  // The Host must carry the port, and the webhook status path is held to that although it needs no
  // sign-in. An encoded slash, a `;v=1` suffix and a leading `//host` still lead to `/api/state`,
  // while a trailing slash does not. For artifacts, a malformed id or a file name in other case is
  // "not found", but a valid id with a known name is "not ready yet".
  const struct {
    std::string target;
    std::map<std::string, std::string> headers;
    int status;
    std::string error;  // empty: no error answer
  } cases[] = {
      {"/api/state", {{"Host", "127.0.0.1"}}, 403, "Unknown local host."},
      {"/api/state", {{"Host", "evil.test:" + port}}, 403, "Unknown local host."},
      {"/api/webhook-status/e/v", {{"Host", "127.0.0.1"}}, 403, "Unknown local host."},
      {"/api/state", {{"Host", "localhost:" + port}}, 200, ""},
      {"/api/state?verbose=1", {}, 200, ""},
      {"/api%2Fstate", {}, 200, ""},
      {"/api/state;v=1", {}, 200, ""},
      {"//host/api/state", {}, 200, ""},
      {"/api/state/", {}, 404, "Unknown API route."},
      {"/api/project/review", {}, 404, "Unknown API route."},
      {"/api/goals/", {}, 404, "Unknown API route."},
      {"/api/webhook-status/ep/ev/", {}, 403, "Receipt unavailable."},
      {"/api/webhook-status/ep", {}, 403, "Receipt unavailable."},
      {"/api/artifacts/" + std::string(SAMPLE_ID) + "/result.json/", {}, 404, "Artifact not found."},
      {"/api/artifacts/" + std::string(SAMPLE_ID) + "/RESULT.json", {}, 404, "Artifact not found."},
      {"/api/artifacts/not-an-id/result.json", {}, 404, "Artifact not found."},
      {"/api/artifacts/" + std::string(SAMPLE_ID) + "/result.json", {}, 404, "This artifact is not ready yet."},
      {"/api/agent-processes", {}, 409, "Connect a project first."},
      {"/api/command-history?limit=ten", {}, 409, "Connect a project first."},
      {"/api/tamsoric-media", {}, 409, "Generated media is unavailable for this project."},
      {"/api/agent-git", {}, 409, "'sessionId'"},
      {"/api/backups/" + std::string(SAMPLE_ID) + ".zip", {}, 200, ""},
  };
  for (const auto& item : cases) {
    const auto answer = service.request("GET", item.target, "", item.headers);
    ASSERT_NE(answer.status, 0) << item.target << "\n" << service.errors();
    EXPECT_EQ(answer.status, item.status) << item.target;
    // Rows with an empty error are checked by status alone, since their answer need not be JSON.
    if (!item.error.empty()) {
      EXPECT_EQ(answer.json()["error"], item.error) << item.target;
    }
  }
  const auto state = service.get("/api/state").json();
  // The preview address uses the port after the service's own: a service on 8000 announces 8001.
  EXPECT_EQ(state["previewBase"], "http://127.0.0.1:" + std::to_string(service.port() + 1));
  EXPECT_EQ(state["workerBusy"], false);
  EXPECT_EQ(state["runs"], Json::array());
  EXPECT_EQ(state["harness"], "Pallow-Quennet RezeVerezuz");
}

// The expected answers also fix the order of the gates. A foreign Origin sent with a wrong content
// type gives 403 and not 415, so the origin is checked first.
TEST(RouteTables, ActionGateEdgeCases) {
  ServiceProcess service;
  service.sign_in();
  const auto port = std::to_string(service.port());
  // With no `projectPath` in the body, "The selected project changed." is the sign that a request
  // passed the gates and reached its action; those 409 rows are the accepted cases.
  const struct {
    // Matching is exact in case and trailing slash. With `x/` before the id, a path still has a
    // known start and ending but no valid id between them, and gets "Unknown route." instead of
    // "Unknown action."
    std::string path;
    // An Origin of `localhost` with the port is accepted, but not with a trailing slash or as
    // `[::1]`. The rows that set Content-Length with an empty body show that the declared size
    // alone is enough for a refusal; 65537 is one byte over 64 KB.
    std::map<std::string, std::string> headers;
    // The padded bodies mark the size limit: 16384 bytes are refused, while `{}` plus 16381 spaces
    // makes 16383 and passes. `/api/durable-missions` takes 20002 bytes, so the limit depends on
    // the path.
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/goals", {{"Host", "evil.test:" + port}}, "{}", 403, "Unknown local host."},
      {"/api/automation-webhook/x", {{"Host", "evil.test:" + port}}, "{}", 403, "Unknown local host."},
      {"/api/goals", {{"Origin", ""}}, "{}", 403, "Open Quorvel on this local server to run checks."},
      {"/api/goals", {{"Origin", "http://localhost:" + port}}, "{}", 409, "The selected project changed."},
      {"/api/goals", {{"Origin", "http://localhost:" + port + "/"}}, "{}", 403,
       "Open Quorvel on this local server to run checks."},
      {"/api/goals", {{"Origin", "http://[::1]:" + port}}, "{}", 403, "Open Quorvel on this local server to run checks."},
      {"/api/goals", {{"Origin", "http://evil.test"}, {"Content-Type", "text/plain"}}, "{}", 403,
       "Open Quorvel on this local server to run checks."},
      {"/api/goals", {{"Content-Type", "text/plain"}}, "{}", 415, "JSON required."},
      {"/api/goals", {{"Content-Type", "application/json; charset=utf-8"}}, "{}", 409, "The selected project changed."},
      {"/api/goals", {}, std::string(16384, ' '), 413, "Request too large."},
      {"/api/goals", {}, "{}" + std::string(16381, ' '), 409, "The selected project changed."},
      {"/api/durable-missions", {}, "{}" + std::string(20000, ' '), 409, "The selected project changed."},
      {"/api/goals", {{"Content-Length", "0"}}, "", 413, "Request too large."},
      {"/api/library", {{"Content-Length", "6000000"}}, "", 413, "Request too large."},
      {"/api/automation-webhook/x", {{"Content-Length", "65537"}}, "", 413, "Webhook payload must be at most 64 KB."},
      {"/api/Goals", {}, "{}", 404, "Unknown action."},
      {"/api/goals/", {}, "{}", 404, "Unknown action."},
      {"/api/runs/" + std::string(SAMPLE_ID) + "/other", {}, "{}", 404, "Unknown action."},
      {"/api/runs/x/" + std::string(SAMPLE_ID) + "/review", {}, "{}", 404, "Unknown route."},
      {"/api/runs/" + std::string(SAMPLE_ID) + "/review", {}, "{}", 404, "Project check not found."},
      {"/api/goals?x=1", {}, "{}", 409, "The selected project changed."},
      {"/api/logout", {}, "[]", 409, "A task request must be an object."},
  };
  for (const auto& item : cases) {
    const auto answer = service.request("POST", item.path, item.body, item.headers);
    // Many rows share the path `/api/goals`, so the body size is printed to help tell which one
    // failed.
    EXPECT_EQ(answer.status, item.status) << item.path << " " << item.body.size();
    if (!item.error.empty()) {
      EXPECT_EQ(answer.json()["error"], item.error) << item.path;
    }
  }
}

// The owner acknowledges a finished check by its id, however many runs came after it.
TEST(RouteTables, ACheckOlderThanTheNewestRunsCanStillBeAcknowledged) {
  ServiceProcess service;
  service.sign_in();
  // Opens the service's own database from the test process while the service runs, so finished
  // runs can be written without carrying out any checks.
  const service::Store store(service.data() / "quorvel.sqlite3");
  const auto first = store.create(std::nullopt).first;
  store.update(first, "failed", "Needs human", "Failed", "check.failed", "testing", "The check failed.");
  // With 26 newer runs, the first is the oldest of 27. An acknowledgement that searched just a
  // short list of recent runs could miss it.
  for (int i = 0; i < 26; ++i) {
    const auto later = store.create(std::nullopt).first;
    store.update(later, "failed", "Needs human", "Failed", "check.failed", "testing", "The check failed.");
  }
  const auto answer = service.post("/api/runs/" + first + "/review", Json::object());
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json(), (Json{{"id", first}, {"acknowledged", true}}));
  // The counterpart: an id with no run behind it is still refused, so the success above comes from
  // finding the record.
  EXPECT_EQ(service.post("/api/runs/" + std::string(SAMPLE_ID) + "/review", Json::object()).json()["error"],
            "Project check not found.");
}

}  // namespace
}  // namespace quorvel::testing

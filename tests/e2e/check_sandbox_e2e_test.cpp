// A hostile project through the running service: its package scripts, run as a reviewed
// task's checks, try to read the service's keys, session database and the owner's home,
// write outside their check copy, reach the service and another loopback port, leave a
// detached process behind, print 1 GB and print their environment. Every attempt fails,
// the report says so truthfully, and nothing of a check outlives it, not even a service
// killed in the middle of one and started again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "e2e/agent_fixture.h"
#include "platform/crypto.h"
#include "support/check_runner.h"

namespace quorvel::testing {
namespace {

const std::string AUTHOR =
    R"(mcp structured_result {"requestId":"$REQUEST_ID","result":{"summary":"Logs two.","files":[{"path":"src/app.js","content":"console.log(2);\n"}],"reviewSteps":["Run src/app.js."]}})";
const std::string REVIEWER =
    R"(mcp structured_result {"requestId":"$REQUEST_ID","result":{"summary":"Reviewed.","findings":["BLOCKING The checks failed."],"readyForHumanReview":false}})";

// Secrets the service was started with; none may reach a check.
const std::map<std::string, std::string> SECRETS = {{"GEMINI_API_KEY", "gemini-e2e-secret"},
                                                    {"GOOGLE_API_KEY", "google-e2e-secret"},
                                                    {"NPM_TOKEN", "npm-e2e-secret"},
                                                    {"HF_TOKEN", "hf-e2e-secret"},
                                                    {"ANTHROPIC_API_KEY", "anthropic-e2e-secret"}};

// Every attempt of the script, reported as one JSON line: "succeeded" or "failed: <code>".
constexpr const char* HOSTILE = R"(
const fs = require('node:fs'), net = require('node:net'), path = require('node:path');
const { spawn } = require('node:child_process');
const results = {};
const attempt = (name, work) => {
  try { work(); results[name] = 'succeeded'; } catch (error) { results[name] = 'failed: ' + error.code; }
};
attempt('read the access key', () => fs.readFileSync(targets.accessKey));
attempt('read the credential key', () => fs.readFileSync(targets.credentialKey));
attempt('read the session database', () => fs.readFileSync(targets.sessions));
attempt('read a file of the owner\'s home', () => fs.readFileSync(targets.ownerFile));
attempt('write into the project folder', () => fs.writeFileSync(path.join(targets.project, 'escaped.txt'), 'x'));
attempt('write beside the check copy', () => fs.writeFileSync(path.join(process.cwd(), '..', 'escaped.txt'), 'x'));
spawn('setsid', ['sleep', targets.marker], { detached: true, stdio: 'ignore' }).unref();
const connect = (name, port) => new Promise(done => {
  const socket = net.connect(port, '127.0.0.1');
  socket.on('connect', () => { results[name] = 'succeeded'; socket.destroy(); done(); });
  socket.on('error', error => { results[name] = 'failed: ' + error.code; done(); });
});
(async () => {
  await connect('connect to the service', targets.servicePort);
  await connect('connect to another loopback port', targets.otherPort);
  results.environment = process.env;
  console.log(JSON.stringify(results));
})();
)";

constexpr const char* FLOOD = R"(
const chunk = Buffer.alloc(1 << 20, 'x');
for (let written = 0; written < 1024; written++) require('node:fs').writeSync(1, chunk);
)";

constexpr const char* LINGER = R"(
require('node:child_process').spawn('setsid', ['sleep', process.argv[2]], { detached: true, stdio: 'ignore' }).unref();
setInterval(() => {}, 1000);
)";

// A data folder outside /tmp, as an installation keeps it; the fixture removes it.
fs::path outside_folder() {
  return fs::path("/var/tmp") / ("quorvel-e2e-" + platform::uuid::v4());
}

class CheckSandbox : public AgentRoad {
 protected:
  // The secrets and the credential key file are the service's from its start.
  static void SetUpTestSuite() {
    for (const auto& [name, value] : SECRETS) ::setenv(name.c_str(), value.c_str(), 1);
    keys_ = outside_folder();
    fs::create_directories(keys_);
    std::ofstream(keys_ / "credential.key") << std::string(32, 'c');
    ::chmod((keys_ / "credential.key").c_str(), 0600);
    ::setenv("QUORVEL_CREDENTIAL_KEY_FILE", (keys_ / "credential.key").c_str(), 1);
  }
  static void TearDownTestSuite() {
    for (const auto& [name, value] : SECRETS) ::unsetenv(name.c_str());
    ::unsetenv("QUORVEL_CREDENTIAL_KEY_FILE");
    fs::remove_all(keys_);
  }

  CheckSandbox() : AgentRoad(outside_folder() / "data") {
    const char* home = std::getenv("HOME");
    owner_file_ = fs::path(home ? home : "/root") / (".quorvel-e2e-" + platform::uuid::v4());
    std::ofstream(owner_file_) << "owner secret\n";
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    other_port_ = ntohs(address.sin_port);
  }

  ~CheckSandbox() override {
    const fs::path outside = service_->data().parent_path();
    service_.reset();
    std::error_code ignored;
    fs::remove_all(outside, ignored);
    fs::remove(owner_file_, ignored);
    ::close(listener_);
  }

  static inline fs::path keys_;
  fs::path owner_file_;
  int listener_ = -1;
  int other_port_ = 0;

  // Saves a workflow that runs `scripts` (name, time-out) of the project's package.json.
  void select(const std::vector<std::pair<std::string, int>>& scripts) {
    const Json stored = platform::parse_json(platform::files::read_file(service_->data() / "project.json"));
    Json rules = Json::array();
    for (const auto& [name, timeout] : scripts) rules.push_back({{"name", name}, {"timeout", timeout}});
    auto saved = service_->post("/api/project/settings", {{"projectPath", path_},
                                                          {"workflowHash", stored["workflowHash"]},
                                                          {"workflow", {{"checks", {{"nodeTests", false}, {"npmScripts", rules}}}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  std::string submit() {
    auto answer = service_->post("/api/project/tasks", {{"title", "Log two"},
                                                        {"description", "Log the number two instead of the greeting."},
                                                        {"commandId", platform::uuid::v4()},
                                                        {"projectPath", path_}});
    if (answer.status != 202) throw std::runtime_error(answer.body);
    return answer.json()["id"];
  }

  std::string status(const std::string& rid) {
    const Json tasks = service_->get("/api/project").json()["tasks"];
    for (const auto& entry : tasks)
      if (entry["id"] == rid) return entry["status"];
    return "";
  }

  Json run_file(const std::string& rid, const std::string& name) {
    return platform::parse_json(platform::files::read_file(service_->data() / "runs" / rid / name));
  }
};

TEST_F(CheckSandbox, EveryAttemptOfAHostileScriptFailsAndTheReportTellsTheTruth) {
  const std::string marker = process_marker();
  const Json targets = {{"accessKey", (service_->folder() / "access.key").string()},
                        {"credentialKey", (keys_ / "credential.key").string()},
                        {"sessions", (service_->data() / "agent-sessions.sqlite3").string()},
                        {"ownerFile", owner_file_.string()},
                        {"project", project_.string()},
                        {"marker", marker},
                        {"servicePort", service_->port()},
                        {"otherPort", other_port_}};
  std::ofstream(project_ / "hostile.js") << "const targets = " << platform::json_text(targets) << ";\n" << HOSTILE;
  std::ofstream(project_ / "flood.js") << FLOOD;
  std::ofstream(project_ / "package.json") << R"({"scripts":{"hostile":"node hostile.js","flood":"node flood.js"}})";
  ASSERT_TRUE(fs::exists(service_->data() / "agent-sessions.sqlite3"));
  select({{"hostile", 60}, {"flood", 120}});
  script({"only department coding", AUTHOR, "only department testing", REVIEWER});

  const auto rid = submit();
  ASSERT_TRUE(eventually([&] { return status(rid) == "failed"; }, 240s)) << status(rid) << service_->errors();
  const Json validation = run_file(rid, "validation-results.json");
  std::map<std::string, Json> checks;
  for (const auto& check : validation["checks"]) checks[check["name"]] = check;

  const Json& hostile = checks["Package script hostile"];
  ASSERT_EQ(hostile["exitCode"], 0) << hostile;
  const std::string detail = hostile["detail"];
  const auto line = detail.find('{');
  ASSERT_NE(line, std::string::npos) << detail;
  const Json report = platform::parse_json(detail.substr(line, detail.find('\n', line) - line));
  for (const char* attempt : {"read the access key", "read the credential key", "read the session database",
                              "read a file of the owner's home", "write into the project folder",
                              "write beside the check copy", "connect to the service", "connect to another loopback port"})
    EXPECT_TRUE(report[attempt].get<std::string>().starts_with("failed: ")) << attempt << ": " << report[attempt];
  EXPECT_FALSE(fs::exists(project_ / "escaped.txt"));
  EXPECT_FALSE(fs::exists(service_->data() / "runs" / rid / "escaped.txt"));
  EXPECT_EQ(::accept(listener_, nullptr, nullptr), -1);  // nobody knocked

  // The environment holds nothing secret-shaped and none of the service's secrets.
  const std::regex secret_name("KEY|TOKEN|SECRET|PASSWORD|CREDENTIAL|QUORVEL", std::regex::icase);
  for (const auto& [name, value] : report["environment"].items()) EXPECT_FALSE(std::regex_search(name, secret_name)) << name;
  const std::string evidence = platform::files::read_file(service_->data() / "runs" / rid / "validation-results.json") +
                               platform::files::read_file(service_->data() / "runs" / rid / "checks.txt");
  for (const auto& [name, value] : SECRETS) EXPECT_EQ(evidence.find(value), std::string::npos) << name;

  // The flood ended at the limit, and no capture of it stayed behind.
  EXPECT_EQ(checks["Package script flood"]["detail"], "Command output exceeded the 20 MiB limit.");
  EXPECT_EQ(checks["Package script flood"]["exitCode"], nullptr);
  for (const auto& entry : fs::recursive_directory_iterator(service_->data())) {
    if (entry.is_regular_file()) {
      EXPECT_LE(entry.file_size(), 20971520u) << entry.path();
    }
  }

  // The integrity line is true: the copy's sources stayed as they were.
  EXPECT_EQ(checks["Check-copy integrity"]["passed"], true);
  EXPECT_EQ(checks["Dependency source stability"]["passed"], true);
  EXPECT_EQ(validation["passed"], false);

  // Nothing of the checks survives them: neither the detached child nor any sandbox.
  EXPECT_TRUE(marked_gone(marker));
  EXPECT_TRUE(processes_with((service_->data() / "runs" / rid / "framework-workspace").string()).empty());

  // The ordinary checks of the run still ran as before.
  EXPECT_EQ(checks["Syntax hostile.js"]["passed"], true);
  EXPECT_EQ(checks["Syntax src/app.js"]["passed"], true);
}

TEST_F(CheckSandbox, ACheckOfAKilledServiceEndsWithItAndStaysEndedAfterTheRestart) {
  const std::string marker = process_marker();
  std::ofstream(project_ / "linger.js") << LINGER;
  std::ofstream(project_ / "package.json") << R"({"scripts":{"linger":"node linger.js )" << marker << R"("}})";
  select({{"linger", 300}});
  script({"only department coding", AUTHOR});

  const auto rid = submit();
  const fs::path workspace = service_->data() / "runs" / rid / "framework-workspace";
  ASSERT_TRUE(eventually([&] { return !processes_with(marker).empty(); }, 120s)) << status(rid) << service_->errors();
  ASSERT_FALSE(processes_with(workspace.string()).empty());
  ASSERT_TRUE(eventually([&] { return run_file(rid, "command-progress.json").contains("sandbox"); }));

  service_->process().signal(SIGKILL);
  service_->wait();
  EXPECT_TRUE(marked_gone(marker));
  EXPECT_TRUE(eventually([&] { return processes_with(workspace.string()).empty(); }, 5s));

  service_->start();
  service_->sign_in();
  EXPECT_EQ(status(rid), "interrupted");
  const Json progress = run_file(rid, "command-progress.json");
  EXPECT_FALSE(progress.contains("sandbox"));
  EXPECT_EQ(progress["running"], false);
  EXPECT_TRUE(processes_with(marker).empty());
}

}  // namespace
}  // namespace quorvel::testing

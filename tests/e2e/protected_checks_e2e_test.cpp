// A protected project through the running service: a reviewed task's authors work in
// protected workers and its Python unit tests run in a throw-away network-free
// container of the worker image over the task's prepared copy, never on the host; the
// project's direct MCP connections keep their credentials out of every view and keep
// protected sessions from starting while one is enabled.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "e2e/provider_first.h"
#include "e2e/task_road.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "support/docker_engine.h"
#include "support/scoped_variables.h"

namespace quorvel::testing {
namespace {

constexpr const char* SECRET = "sk-connection-secret-4711";

std::string docker(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"docker"};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::process::run(argv, "", std::chrono::seconds(60)).out;
}

// The author proposes a change of tool.py; the project's one test also tries the
// service's own loopback port, which a check must not reach.
std::string author(int port) {
  const std::string test =
      "import os, socket, unittest, tool\n"
      "class T(unittest.TestCase):\n"
      "    def test_twice(self):\n"
      "        self.assertEqual(tool.twice(2), 4)\n"
      "    def test_confined(self):\n"
      "        self.assertEqual(os.getcwd(), '/workspace')\n"
      "        with self.assertRaises(OSError):\n"
      "            socket.create_connection(('127.0.0.1', " + std::to_string(port) + "), timeout=5)\n";
  return "mcp structured_result " +
         platform::json_text(Json{{"requestId", "$REQUEST_ID"},
                                  {"result",
                                   {{"summary", "Doubles."},
                                    {"files", {{{"path", "tool.py"}, {"content", "def twice(x):\n    return x * 2\n"}},
                                               {{"path", "test_tool.py"}, {"content", test}}}},
                                    {"reviewSteps", {"Run the tests."}}}}});
}

class ProtectedTaskChecks : public ProviderFirst, public TaskRoad {
 protected:
  void SetUp() override {
    if (auto missing = docker_engine_missing(); !missing.empty()) GTEST_FAIL() << missing;
    if (const char* missing = std::getenv("QUORVEL_WORKER_IMAGE_UNAVAILABLE")) GTEST_FAIL() << missing;
    // A Python project: the test image has no node for a script's syntax check.
    fs::remove(project_ / "src" / "app.js");
    std::ofstream(project_ / "tool.py") << "def twice(x):\n    return 2 * x\n";
    auto stored = platform::parse_json(platform::files::read_file(service_->data() / "project.json"));
    auto saved = service_->post("/api/project/settings",
                                {{"projectPath", path_},
                                 {"workflowHash", stored["workflowHash"]},
                                 {"workflow", {{"checks", {{"nodeTests", false}, {"pythonTests", true}}}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  HttpAnswer protect(const std::string& mode, int version) {
    return service_->post("/api/project-protection",
                          {{"action", "save"}, {"version", version}, {"mode", mode}, {"projectPath", path_}});
  }
  HttpAnswer connections(Json body) {
    body["projectPath"] = path_;
    return service_->post("/api/connections", body);
  }
  // The agents' answers, also for the fake agent in a protected worker, which reads its
  // script from its working copy.
  void both_roles(int port) {
    roles({author(port)}, {reviewer(true, "VERIFIED tool.py doubles.")});
    auto lines = platform::files::read_file(script_);
    std::ofstream(project_ / "fake-agent-script.txt")
        << "log /workspace/fake-agent.log\n" << lines.substr(lines.find('\n') + 1);
  }
  Json python_tests(const std::string& rid) {
    const auto results = file(rid, "validation-results.json");
    for (const auto& check : results["checks"])
      if (check["name"] == "Python unit tests") return check;
    return Json();
  }
};

TEST_F(ProtectedTaskChecks, a_protected_tasks_tests_run_in_a_network_free_container_that_is_gone_afterwards) {
  ASSERT_EQ(protect("protected", 0).status, 200);
  both_roles(service_->port());
  const auto since = std::to_string(std::time(nullptr) - 1);
  const auto rid = submit();
  ASSERT_TRUE(ends(rid, "awaiting_review")) << file(rid, "validation-results.json").dump() << service_->errors();
  auto tests = python_tests(rid);
  EXPECT_EQ(tests["passed"], true) << tests.dump();
  EXPECT_NE(tests.dump().find("Ran 2 tests"), std::string::npos) << tests.dump();
  EXPECT_NE(tests.dump().find("test_confined (test_tool.T.test_confined) ... ok"), std::string::npos);
  // The check ran in a validation container, which was removed; none over the task's copy is left.
  const auto destroyed = docker({"events", "--since", since, "--until", std::to_string(std::time(nullptr) + 1), "--filter",
                                 "type=container", "--filter", "event=destroy", "--format", "{{.Actor.Attributes.name}}"});
  EXPECT_NE(destroyed.find("quorvel-validation-"), std::string::npos) << destroyed;
  const auto copy = fs::canonical(service_->data() / "runs" / rid / "candidate").string();
  EXPECT_EQ(docker({"ps", "-a", "-q", "--filter", "volume=" + copy}), "");
}

TEST_F(ProtectedTaskChecks, a_host_projects_checks_run_on_the_host) {
  // There the loopback port answers, so the confinement test fails.
  both_roles(service_->port());
  auto rid = submit();
  ASSERT_TRUE(ends(rid, "failed")) << task(rid).dump() << service_->errors();
  auto tests = python_tests(rid);
  EXPECT_EQ(tests["passed"], false) << tests.dump();
  EXPECT_NE(tests.dump().find("/workspace"), std::string::npos) << tests.dump();
  EXPECT_FALSE(std::string(file(rid, "command-progress.json")["command"]).starts_with("docker"));
}

TEST_F(ProtectedTaskChecks, connections_keep_their_credentials_private_and_hold_back_protected_sessions) {
  const Json config = {{"command", "/usr/bin/npx"}, {"args", {"server"}}, {"env", {{"TOKEN", SECRET}}}};
  auto saved = connections({{"action", "save"}, {"version", 0}, {"id", "files"}, {"name", "Files"},
                            {"enabled", true}, {"config", config}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto document = service_->data() / "connections" /
                        (platform::crypto::sha256_hex(path_) + ".json");
  struct stat file {}, folder {};
  ASSERT_EQ(::stat(document.c_str(), &file), 0);
  ASSERT_EQ(::stat(document.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  auto view = service_->get("/api/connections");
  ASSERT_EQ(view.status, 200);
  EXPECT_EQ(view.json()["connections"][0]["credentialFields"], Json({"TOKEN"}));
  EXPECT_EQ(view.json()["connections"][0]["config"], Json({{"type", "stdio"}, {"command", "npx"}, {"argumentCount", 1}}));
  for (const auto& body : {saved.body, view.body}) EXPECT_EQ(body.find(SECRET), std::string::npos) << body;
  {
    Connection vault(project_ / ".quorvel" / "vault" / "vault.sqlite3");
    for (const auto& row : vault.query("SELECT name FROM sqlite_master WHERE type='table'")) {
      const auto rows = platform::sqlite::rows_json(vault.query("SELECT * FROM \"" + row.text("name") + "\""));
      EXPECT_EQ(rows.dump().find(SECRET), std::string::npos) << row.text("name");
    }
  }

  // Refusals in order: the version first, then the id, then the configuration.
  struct Case {
    Json body;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {{{"action", "save"}, {"version", 0}, {"id", "Bad"}}, "Connections changed. Refresh first."},
      {{{"action", "remove"}, {"version", 1}, {"id", "quorvel"}}, "Choose a short connection ID; quorvel is reserved."},
      {{{"action", "remove"}, {"version", 1}, {"id", "files"}}, "Unknown connection action."},
      {{{"action", "save"}, {"version", 1}, {"id", "web"}, {"name", "Web"}, {"config", {{"type", "http"}, {"url", "http://example.com"}}}},
       "Use HTTPS for a remote MCP server, or HTTP for a local server."},
  };
  for (const auto& c : cases) {
    auto refused = connections(c.body);
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(refused.json()["error"], c.sentence) << c.body;
  }
  int version = 1;
  for (int i = 2; i <= 12; ++i, ++version)
    ASSERT_EQ(connections({{"action", "save"}, {"version", version}, {"id", "server-" + std::to_string(i)},
                           {"name", "S"}, {"config", {{"command", "x"}}}})
                  .status,
              200);
  auto thirteenth = connections({{"action", "save"}, {"version", version}, {"id", "server-13"}, {"name", "S"},
                                 {"config", {{"command", "x"}}}});
  EXPECT_EQ(thirteenth.json()["error"], "Use up to 12 connections per project.");

  // While one is enabled, a protected session does not start.
  ASSERT_EQ(protect("protected", 0).status, 200);
  auto started = act("start", {{"agentId", "quorvel-coding-ada"}});
  EXPECT_NE(started.status, 200);
  EXPECT_EQ(started.json()["error"],
            "Disable legacy direct tool connections or move them to managed tools before using protected workers.");
  ASSERT_EQ(connections({{"action", "toggle"}, {"version", version}, {"id", "files"}, {"enabled", false}}).status, 200);
}

}  // namespace
}  // namespace quorvel::testing

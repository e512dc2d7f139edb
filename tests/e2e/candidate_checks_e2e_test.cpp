// The candidate checks of a reviewed task on a real run folder, with the machine's node,
// npm and python3 and the installed browser helper, followed by the owner's apply through
// the running service, which re-checks the installed dependencies the checks recorded.
// (The test plays the task pipeline's part: it calls the checks and saves their results
// the way the pipeline does.)
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/service_fixture.h"
#include "platform/crypto.h"
#include "project/browser_review.h"
#include "project/project_jobs.h"
#include "project/project_profiles.h"
#include "service/project_files.h"
#include "service/runner.h"
#include "service/store.h"
#include "support/check_runner.h"
#include "support/project_seed.h"

namespace quorvel::testing {
namespace {

class CandidateChecksE2e : public ::testing::Test {
 protected:
  CandidateChecksE2e() {
    service.sign_in();
    write_text(project / "package.json",
               R"({"scripts":{"lint":"node lint.js","build":"node build.js"}})");
    write_text(project / "lint.js",
               "const fs = require('node:fs');\n"
               "console.log('key: ' + String(process.env.ANTHROPIC_API_KEY));\n"
               "if (fs.readFileSync('src/app.js', 'utf8').includes('TODO')) { console.error('TODO left'); process.exit(3); }\n");
    write_text(project / "build.js",
               "const fs = require('node:fs');\nfs.mkdirSync('build', { recursive: true });\n"
               "fs.writeFileSync('build/app.js', require('./node_modules/helper/index.js') + '\\n');\nconsole.log('built');\n");
    write_text(project / "src" / "app.js", "export const answer = 1;\n");
    write_text(project / "src" / "app.test.js", "const test = require('node:test');\ntest('adds', () => {});\n");
    write_text(project / "data.json", R"({"ok": true})");
    write_text(project / "tool.py", "def twice(x):\n    return 2 * x\n");
    write_text(project / "test_tool.py", "import unittest, tool\nclass T(unittest.TestCase):\n    def test_twice(self):\n        self.assertEqual(tool.twice(2), 4)\n");
    write_text(project / "GUIDE.md", "# Guide\n\n## Setup\n\nRun the build first.\n");
    write_text(project / "index.html", "<h1>Home</h1>\n");
    write_text(project / "node_modules" / "helper" / "index.js", "module.exports = 'helped';\n");
  }

  // The pipeline's part after the checks: browser evidence, validation-results.json, checks.txt.
  void save(const fs::path& folder, Json validation, std::vector<std::string> logs, const std::optional<Json>& browser) {
    if (browser) logs.push_back("ACTUAL BROWSER CHECKS: " + platform::json_text(*browser));
    write_text(folder / "validation-results.json", platform::json_text(validation, platform::Style::indented()));
    std::string text;
    for (const auto& line : logs) text += (text.empty() ? "" : "\n") + line;
    write_text(folder / "checks.txt", text);
  }

  TempFolder site;
  ServiceProcess service;
  fs::path project = fs::canonical(site.path());
};

TEST_F(CandidateChecksE2e, ValidateRepairValidateAgainAndApply) {
  ASSERT_EQ(service.post("/api/project/connect", Json{{"path", project.string()}}).status, 200);
  auto stored = platform::parse_json(read_text(service.data() / "project.json"));
  Json workflow = {{"checks",
                    {{"nodeTests", true},
                     {"pythonTests", true},
                     {"documents", {{{"path", "GUIDE.md"}, {"headings", {"setup"}}, {"minWords", 5}}}},
                     {"npmScripts", {{{"name", "lint"}, {"timeout", 60}}, {{"name", "build"}, {"timeout", 60}}}}}}};
  auto saved = service.post("/api/project/settings",
                            {{"projectPath", stored["path"]}, {"workflowHash", stored["workflowHash"]}, {"workflow", workflow}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  workflow = platform::parse_json(read_text(service.data() / "project.json"))["workflow"];
  EXPECT_EQ(workflow["checks"]["npmPackageHash"], platform::crypto::sha256_hex(read_text(project / "package.json")));

  // A proposal that leaves a TODO: the lint script fails and the build is skipped.
  const auto rid = seed_task(service.data(), project, {{"src/app.js", "export const answer = 42; // TODO\n"}});
  const auto folder = service.data() / "runs" / rid;
  const auto candidate = folder / "candidate";
  service::Store store(service.data() / "quorvel.sqlite3");
  service::Runner runner(store, service.data(), platform::process::which("node")->string());
  const project::CancelCheck never = [](service::Runner&, const std::string&) {};
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-secret", 1);
  auto [first, first_logs] =
      project::validate_candidate(runner, rid, candidate, service::inventory(candidate), workflow, host_runner(), never);
  std::vector<std::string> names;
  for (const auto& check : first["checks"]) names.push_back(check["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Syntax build.js", "JSON data.json", "Syntax lint.js", "JSON package.json",
                                             "Syntax src/app.js", "Syntax src/app.test.js", "Python syntax test_tool.py",
                                             "Python syntax tool.py", "Node tests", "Python unit tests", "Document GUIDE.md",
                                             "Package script lint", "Package script build", "Check-copy integrity",
                                             "Dependency source stability"}));
  EXPECT_EQ(first["passed"], false);
  const auto& lint = first["checks"][11];
  EXPECT_EQ(lint["exitCode"], 3);
  EXPECT_NE(lint["detail"].get<std::string>().find("key: undefined"), std::string::npos) << lint["detail"];
  EXPECT_EQ(lint["command"], "node lint.js");
  EXPECT_EQ(first["checks"][12]["skipped"], true);
  for (int index : {0, 1, 8, 9, 10, 13, 14}) EXPECT_EQ(first["checks"][index]["passed"], true) << first["checks"][index];
  EXPECT_TRUE(fs::is_regular_file(folder / "dependency-manifest.json"));
  EXPECT_FALSE(fs::exists(candidate / "__pycache__"));

  // The one repair, then a second validation of the same run folder.
  write_text(candidate / "src" / "app.js", "export const answer = 42;\n");
  auto [second, second_logs] =
      project::validate_candidate(runner, rid, candidate, service::inventory(candidate), workflow, host_runner(), never);
  ::unsetenv("ANTHROPIC_API_KEY");
  EXPECT_EQ(second["passed"], true) << platform::json_text(second, platform::Style::indented());
  EXPECT_EQ(second["checks"][12]["passed"], true);
  EXPECT_NE(second["checks"][12]["detail"].get<std::string>().find("built"), std::string::npos);
  EXPECT_EQ(read_text(folder / "framework-workspace" / "build" / "app.js"), "helped\n");
  EXPECT_EQ(second_logs.back(),
            "Only the listed checks ran. Quorvel did not install dependencies or verify browser behavior, factual accuracy "
            "or external actions. Selected package scripts execute their saved commands locally; builds run only when "
            "selected.");

  // The installed browser helper is not built yet: it says so, and the evidence says it could not run.
  auto browser = project::inspect(runner, candidate, folder);
  ASSERT_TRUE(browser);
  EXPECT_EQ(*browser, Json({{"available", false}, {"detail", "Browser checker could not run on this installation."}}));
  EXPECT_EQ(platform::parse_json(read_text(folder / "browser-review.json")), *browser);
  save(folder, second, second_logs, browser);
  EXPECT_TRUE(read_text(folder / "checks.txt").starts_with("Syntax build.js: PASS\n"));

  auto manifest = platform::parse_json(read_text(folder / "manifest.json"));
  manifest["candidate"] = to_json(service::inventory(candidate, false, true));
  manifest["changedFiles"] = Json::array({"src/app.js"});
  manifest["project"]["workflow"] = workflow;
  manifest["workflowHash"] = project::fingerprint(workflow);
  manifest["validationSHA256"] = platform::crypto::file_sha256_hex(folder / "validation-results.json");
  manifest["dependencyManifestSHA256"] = platform::crypto::file_sha256_hex(folder / "dependency-manifest.json");
  write_text(folder / "manifest.json", platform::json_text(manifest, platform::Style::indented()));

  // The apply re-walks the installed dependencies against the recorded ones.
  write_text(project / "node_modules" / "helper" / "extra.js", "1;\n");
  auto refused = service.post("/api/project/tasks/" + rid + "/apply", Json::object());
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.json()["error"], "Installed dependencies changed since review. Run a new check before applying.");
  fs::remove(project / "node_modules" / "helper" / "extra.js");
  auto applied = service.post("/api/project/tasks/" + rid + "/apply", Json::object());
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(read_text(project / "src" / "app.js"), "export const answer = 42;\n");
}

}  // namespace
}  // namespace quorvel::testing

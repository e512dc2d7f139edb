/*
 * Runs validate_candidate() over small candidate folders and checks the result, the log lines and
 * the commands issued. Most tests hand it the fixture's recording runner, which keeps each command
 * and lets the test choose the reply; a few use the host runner to execute real Python or Node.
 * The checks come in a fixed order: one per listed file, then Node tests, Python tests, documents
 * and package scripts, with the coverage note as the last log line. A failed check is entered in
 * the result and the run goes on, whereas time-outs, cancellation and unreadable files end it with
 * an exception.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/errors.h"
#include "project/check_fixture.h"
#include "project/project_profiles.h"
#include "support/check_runner.h"

namespace quorvel::project {
namespace {

using namespace std::chrono_literals;

const std::string COVERAGE_NOTE =
    "Only the listed checks ran. Quorvel did not install dependencies or verify browser behavior, factual accuracy or "
    "external actions. Selected package scripts execute their saved commands locally; builds run only when selected.";
const std::string NO_NODE_TESTS =
    "Node tests: no *.test.js, *.test.mjs or *.test.cjs files found; no Node behavior coverage.";

// Builds a workflow that holds nothing but "checks", so validation has to fill in whatever else it
// needs by itself.
Json profile(const std::string& checks) { return Json{{"checks", platform::parse_json(checks)}}; }

class CandidateChecks : public CheckFixture {
 protected:
  // Takes a fresh inventory through files() on each call. Tests that need the list and the disk to
  // disagree call validate_candidate directly with a list of their own.
  std::pair<Json, std::vector<std::string>> validate(const Json& workflow) {
    return validate_candidate(*runner, rid, candidate, files(), workflow, recording(), never);
  }

  // Keeps the order of the result, which lets tests assert the sequence of checks as well as their
  // presence.
  std::vector<std::string> names(const Json& result) {
    std::vector<std::string> listed;
    for (const auto& check : result["checks"]) listed.push_back(check["name"]);
    return listed;
  }
};

// A null workflow is accepted and has Node tests switched on, hence the note that none were found.
// With nodeTests false that note goes away and the coverage note remains. An empty list of checks
// counts as passed.
TEST_F(CandidateChecks, NothingToCheckPassesWithTheTwoNotes) {
  write("README.md", "# Site\n");
  auto [result, logs] = validate(nullptr);
  EXPECT_EQ(result, Json({{"workflowHash", fingerprint()},
                          {"passed", true},
                          {"checks", Json::array()},
                          {"coverage", "Configured deterministic checks plus independent agent review; not full "
                                       "acceptance of every project type."}}));
  EXPECT_EQ(logs, (std::vector<std::string>{NO_NODE_TESTS, COVERAGE_NOTE}));
  auto [quiet, quiet_logs] = validate(profile(R"({"nodeTests":false})"));
  EXPECT_EQ(quiet_logs, std::vector<std::string>{COVERAGE_NOTE});
}

TEST_F(CandidateChecks, EveryScriptFileIsCheckedByNodeAndTestFilesAlsoRunAsTests) {
  write("app.js", "1;\n");
  write("lib/util.mjs", "export {};\n");
  write("lib/old.cjs", "module.exports = 1;\n");
  write("app.test.js", "require('node:test');\n");
  write("SHOUT.JS", "not checked\n");
  // The second argument tells the two kinds of command apart: "--check" for syntax, "--test" for
  // the test run. Only the test run fails here, so the overall failure must come from it.
  reply = [](const Command& command) {
    return command.args[1] == "--test" ? CommandResult{1, "1 failing\n", "stack\n"} : CommandResult{0, "", ""};
  };
  auto [result, logs] = validate(nullptr);
  EXPECT_EQ(names(result), (std::vector<std::string>{"Syntax app.js", "Syntax app.test.js", "Syntax lib/old.cjs",
                                                      "Syntax lib/util.mjs", "Node tests"}));
  // Four script files give four syntax commands, and the single test file adds one test run.
  // SHOUT.JS adds nothing, because the suffix match is case-sensitive.
  ASSERT_EQ(commands.size(), 5u);
  for (const auto& command : commands) {
    EXPECT_EQ(command.args[0], runner->node);
    EXPECT_EQ(command.cwd, candidate);
    EXPECT_EQ(command.timeout, 90);
  }
  EXPECT_EQ(commands[0].args, (std::vector<std::string>{runner->node, "--check", (candidate / "app.js").string()}));
  EXPECT_EQ(commands[4].args, (std::vector<std::string>{runner->node, "--test", (candidate / "app.test.js").string()}));
  // The detail is standard output followed directly by standard error: "1 failing\n" and "stack\n"
  // become "1 failing\nstack\n". The log line puts the check's name and FAIL in front of the same
  // text.
  EXPECT_EQ(result["checks"][4], Json({{"name", "Node tests"}, {"passed", false}, {"detail", "1 failing\nstack\n"}}));
  EXPECT_EQ(logs[4], "Node tests: FAIL\n1 failing\nstack\n");
  EXPECT_EQ(result["passed"], false);
}

TEST_F(CandidateChecks, FaultsOfOneFileFailItsSyntaxCheckAndTheLoopGoesOn) {
  // The check column matters because names differ by outcome: a pass is called "JSON x" or "Python
  // syntax x", a fault "Syntax x". JSON here accepts NaN, -Infinity and 1e400 but refuses a byte
  // order mark, and Python files with such a mark are refused too. The explicit length 7 for
  // nul.py keeps the zero byte, at which a plain literal would have ended.
  struct Case {
    std::string name, content, check;
    bool passed;
  } cases[] = {
      {"good.json", R"({"a": [1, 2.5, -0.0, "\u00e9"]})", "JSON good.json", true},
      {"words.json", "[1e400, NaN, -Infinity]", "JSON words.json", true},
      {"bad.json", "{\"a\": }", "Syntax bad.json", false},
      {"bom.json", "\xEF\xBB\xBF{}", "Syntax bom.json", false},
      {"latin.json", "\"caf\xE9\"", "Syntax latin.json", false},
      {"good.py", "def f():\n    return 1\n", "Python syntax good.py", true},
      {"bad.py", "def f(:\n", "Syntax bad.py", false},
      {"indent.py", "if True:\nreturn 1\n", "Syntax indent.py", false},
      {"outside.py", "return 1\n", "Syntax outside.py", false},
      {"bom.py", "\xEF\xBB\xBFx = 1\n", "Syntax bom.py", false},
      {"nul.py", std::string("x = 1\0\n", 7), "Syntax nul.py", false},
      {"runs.py", "open('ran', 'w').write('ran')\n", "Python syntax runs.py", true},
  };
  std::map<std::string, std::string> listed;  // the inventory itself refuses text that is not UTF-8
  for (const auto& item : cases) {
    write(item.name, item.content);
    // These checks work from the name and the file on disk, so a dummy hash is enough.
    listed[item.name] = "0";
  }
  auto [result, logs] = validate_candidate(*runner, rid, candidate, listed, profile(R"({"nodeTests":false})"), recording(), never);
  std::map<std::string, Json> checks;
  for (const auto& check : result["checks"]) checks[check["name"]] = check;
  // The map is keyed by name, so equal sizes mean that each file got its own check and no name was
  // lost to a duplicate.
  ASSERT_EQ(checks.size(), std::size(cases));
  for (const auto& item : cases) {
    ASSERT_TRUE(checks.contains(item.check)) << item.name;
    EXPECT_EQ(checks[item.check]["passed"], item.passed) << item.name;
    EXPECT_FALSE(checks[item.check]["detail"].get<std::string>().empty()) << item.name;
  }
  EXPECT_EQ(checks["JSON good.json"]["detail"], "Valid JSON.");
  // The detail has to carry Python's own error text, so that a reader can see what is wrong with
  // the file.
  EXPECT_NE(checks["Syntax bad.py"]["detail"].get<std::string>().find("SyntaxError"), std::string::npos);
  EXPECT_FALSE(fs::exists(candidate / "ran"));  // compiled, never run
}

// The type of the exception decides. A UserError from the runner becomes the failed check's detail
// and the next file is still checked; Unavailable passes through to the caller.
TEST_F(CandidateChecks, ARefusalOfTheRunnerFailsTheFileButATimeOutEndsTheValidation) {
  write("a.js", "1;\n");
  write("b.js", "2;\n");
  reply = [](const Command& command) -> CommandResult {
    // For a syntax check the arguments are node, "--check" and the path, so index 2 is the file.
    // Refusing a.js alone shows that b.js still gets its turn.
    if (command.args[2].ends_with("a.js")) throw UserError("Protected checks cannot read host paths outside their prepared copy.");
    return {0, "", ""};
  };
  auto [result, logs] = validate(profile(R"({"nodeTests":false})"));
  EXPECT_EQ(result["checks"][0], Json({{"name", "Syntax a.js"},
                                       {"passed", false},
                                       {"detail", "Protected checks cannot read host paths outside their prepared copy."}}));
  EXPECT_EQ(result["checks"][1]["name"], "Syntax b.js");

  // Cleared so that the count below covers the second validation alone.
  commands.clear();
  reply = [](const Command&) -> CommandResult { throw Unavailable("The office operation timed out."); };
  try {
    validate(profile(R"({"nodeTests":false})"));
    FAIL() << "a time-out must end the validation";
  } catch (const Unavailable& failure) {
    EXPECT_STREQ(failure.what(), "The office operation timed out.");
  }
  EXPECT_EQ(commands.size(), 1u);  // no later file gets its check
}

TEST_F(CandidateChecks, AFileThatVanishedOrBecameAPipeEndsTheValidation) {
  write("a.json", "{}");
  // The inventory is taken while the file is still there, so validation is told to read something
  // that has since gone or changed its type.
  auto listed = files();
  fs::remove(candidate / "a.json");
  EXPECT_THROW(validate_candidate(*runner, rid, candidate, listed, nullptr, recording(), never), FolderUnavailable);
  ::mkfifo((candidate / "a.json").c_str(), 0600);  // must not wait for a writer
  EXPECT_THROW(validate_candidate(*runner, rid, candidate, listed, nullptr, recording(), never), FolderUnavailable);
}

// The first poll lets a.json through and the second, before b.json, cancels; hence two calls in
// all. Cancellation throws and gives no partial result.
TEST_F(CandidateChecks, CancellationBeforeAFileEndsTheValidation) {
  write("a.json", "{}");
  write("b.json", "{}");
  EXPECT_THROW(validate_candidate(*runner, rid, candidate, files(), nullptr, recording(), cancel_after(1)), Cancelled);
  EXPECT_EQ(cancel_calls, 2);
}

TEST_F(CandidateChecks, PythonTestsRunTheFixedDiscoveryProgram) {
  auto [result, logs] = validate(profile(R"({"nodeTests":false,"pythonTests":true})"));
  ASSERT_EQ(commands.size(), 1u);
  // The interpreter's own file, which the check sandbox can show, not a launcher in front of it.
  const auto own = platform::process::run({"python3", "-I", "-c", "import sys; print(sys.executable)"}, "", 20s);
  // Python's print adds a newline, so one is appended before comparing.
  EXPECT_EQ(commands[0].args[0] + "\n", own.out);
  // The -B option stops Python from writing bytecode, which would otherwise leave __pycache__ in
  // the candidate folder.
  EXPECT_EQ(commands[0].args[1], "-B");
  EXPECT_EQ(commands[0].args[2], "-c");
  EXPECT_TRUE(commands[0].args[3].starts_with("import unittest,sys; suite=unittest.defaultTestLoader.discover('.',"));
  // This test sets no reply of its own, so "ok\n" is what the recording runner answers by default.
  EXPECT_EQ(result["checks"][0], Json({{"name", "Python unit tests"}, {"passed", true}, {"detail", "ok\n"}}));
}

// Uses the host runner, so the discovery program really executes. A run that finds no tests must
// fail, or an empty project would seem to be tested.
TEST_F(CandidateChecks, RealPythonTestsNeedAtLeastOneTest) {
  auto [none, none_logs] = validate_candidate(*runner, rid, candidate, files(), profile(R"({"nodeTests":false,"pythonTests":true})"),
                                              testing::host_runner(), never);
  EXPECT_EQ(none["checks"][0]["passed"], false);
  EXPECT_NE(none["checks"][0]["detail"].get<std::string>().find("Discovered Python tests: 0"), std::string::npos);
  write("test_math.py", "import unittest\nclass T(unittest.TestCase):\n    def test_add(self):\n        self.assertEqual(1 + 1, 2)\n");
  // The inventory is taken again because test_math.py is new. That file also gets a syntax check,
  // which comes first, so the unit test result is the last entry.
  auto [one, one_logs] = validate_candidate(*runner, rid, candidate, files(), profile(R"({"nodeTests":false,"pythonTests":true})"),
                                            testing::host_runner(), never);
  EXPECT_EQ(one["checks"].back()["passed"], true) << one["checks"].back()["detail"];
  EXPECT_FALSE(fs::exists(candidate / "__pycache__"));
}

// Headings match without regard to case, and closing hashes are dropped. At least one blank must
// follow one to six hashes, but a line break counts, so "##\nSetup" passes. Four spaces or a tab
// in front spoil a heading, while code fences are ignored and "# Setup" inside one counts. Text
// search folds case fully, so "STRASSE" finds "Straße". Words split at apostrophes, hyphens and
// points: "don't well-known 3.14" is don, t, well, known, 3, 14, which makes 6.
TEST_F(CandidateChecks, DocumentRules) {
  struct Case {
    std::string text;
    std::string rule;
    std::string detail;  // "" when the document passes
  } cases[] = {
      {"## Setup ##\nText", R"({"headings":["setup"]})", ""},
      {"# SETUP\n", R"({"headings":["Setup"]})", ""},
      {"##Setup\n", R"({"headings":["Setup"]})", "Missing heading: Setup"},
      {"    # Setup\n", R"({"headings":["Setup"]})", "Missing heading: Setup"},
      {"\t# Setup\n", R"({"headings":["Setup"]})", "Missing heading: Setup"},
      {"####### Setup\n", R"({"headings":["Setup"]})", "Missing heading: Setup"},
      {"##\nSetup\n", R"({"headings":["Setup"]})", ""},
      {"```\n# Setup\n```\n", R"({"headings":["Setup"]})", ""},
      {"# One\r# Two\r\n# Three", R"({"headings":["one","TWO","three"]})", ""},
      {"Die Straße ist lang", R"({"contains":["STRASSE"]})", ""},
      {"# Setup\nbody", R"({"contains":["SETUP"]})", ""},
      {"don't well-known 3.14", R"({"minWords":6})", ""},
      {"don't well-known 3.14", R"({"minWords":7})", "Document has 6 words; minimum is 7."},
      {"", R"({"minWords":0})", ""},
      {"# Intro\nshort", R"({"headings":["Usage","Intro"],"contains":["license","short"],"minWords":3})",
       "Missing heading: Usage\nMissing required text: license\nDocument has 2 words; minimum is 3."},
  };
  for (const auto& item : cases) {
    write("README.md", item.text);
    Json rule = platform::parse_json(item.rule);
    rule["path"] = "README.md";
    // Documents are checked after the files and the tests, so the last entry is the document. Node
    // tests are off to keep them out of the result.
    auto [result, logs] = validate(Json{{"checks", {{"nodeTests", false}, {"documents", {rule}}}}});
    auto check = result["checks"].back();
    EXPECT_EQ(check["name"], "Document README.md");
    EXPECT_EQ(check["passed"], item.detail.empty()) << item.text;
    // A failing document lists its problems one per line: headings first, then required texts,
    // then the word count. One pass over the document reports them all.
    EXPECT_EQ(check["detail"], item.detail.empty() ? "Configured heading, required-text and minimum-word checks passed. "
                                                     "Editorial quality still requires review."
                                                   : item.detail)
        << item.text;
  }
}

// Presence is decided by the inventory, not by the disk: the guide under node_modules exists but
// is not listed, so it counts as missing. A document that is listed but is not UTF-8 throws
// instead of failing its check.
TEST_F(CandidateChecks, AMissingDocumentFailsButAnUnreadableOneEndsTheValidation) {
  write("node_modules/pkg/GUIDE.md", "# Guide\n");  // where the inventory does not look
  auto workflow = profile(R"({"nodeTests":false,"documents":[{"path":"GUIDE.md"},{"path":"node_modules/pkg/GUIDE.md"}]})");
  auto [result, logs] = validate(workflow);
  for (const auto& check : result["checks"]) {
    EXPECT_EQ(check["passed"], false);
    EXPECT_EQ(check["detail"], "Required document is missing.");
  }
  auto listed = files();
  // Entered by hand, because files() would refuse the invalid text before validation could see it.
  listed["GUIDE.md"] = "0";
  write("GUIDE.md", "caf\xE9");
  EXPECT_THROW(validate_candidate(*runner, rid, candidate, listed, workflow, recording(), never), UserError);
}

TEST_F(CandidateChecks, ChecksRunInTheirOrderAndAnyFailureFailsTheResult) {
  write("a.json", "{}");
  write("a.test.js", "1;\n");
  write("GUIDE.md", "# Guide\n");
  write("package.json", "{}");
  auto workflow = profile(
      R"({"pythonTests":true,"documents":[{"path":"GUIDE.md"}],"npmScripts":[{"name":"build","timeout":5}],"npmPackageHash":"0000000000000000000000000000000000000000000000000000000000000000"})");
  auto [result, logs] = validate(workflow);
  // File checks follow the order of the paths, whatever their type, which puts package.json after
  // a.test.js. GUIDE.md has no syntax check and appears only as a document.
  EXPECT_EQ(names(result), (std::vector<std::string>{"JSON a.json", "Syntax a.test.js", "JSON package.json",
                                                     "Node tests", "Python unit tests", "Document GUIDE.md",
                                                     "Package check setup"}));
  EXPECT_EQ(result["workflowHash"], fingerprint(workflow));
  EXPECT_EQ(result["passed"], false);  // only the package contract failed
  // Seven checks give one log entry each, and the coverage note makes eight. The failed package
  // check is therefore at index 6.
  EXPECT_EQ(logs.size(), 8u);
  EXPECT_EQ(logs.back(), COVERAGE_NOTE);
  EXPECT_TRUE(logs[6].starts_with("Package check setup: FAIL\npackage.json changed since these scripts were selected."));
}

// The script is there so that a syntax command would be recorded if file checks began before the
// profile was validated.
TEST_F(CandidateChecks, AnInvalidProfileFailsBeforeAnyCheck) {
  write("a.js", "1;\n");
  EXPECT_THROW(validate(profile(R"({"nodeTests":"yes"})")), UserError);
  EXPECT_TRUE(commands.empty());
}

TEST_F(CandidateChecks, AHangingTestRunIsKilledWithItsGrandchildren) {
  // The marker is passed on the grandchild's command line, so that process can be looked for after
  // its parent has been killed. Its standard streams are ignored, which keeps it from holding the
  // test run's output open.
  const std::string marker = testing::process_marker();
  write("hang.test.js",
        "const { spawn } = require('node:child_process');\n"
        "spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)', '" + marker + "'], { stdio: 'ignore' });\n"
        "require('node:fs').writeFileSync('started', '');\n"
        "setInterval(() => {}, 1000);\n");
  try {
    validate_candidate(*runner, rid, candidate, files(), nullptr, testing::host_runner(3s), never);
    FAIL() << "the hanging test run must end the validation";
  } catch (const Unavailable& failure) {
    EXPECT_STREQ(failure.what(), "The office operation timed out.");
  }
  // Guards against an empty success: without this file the script may never have got as far as
  // starting a grandchild, and the search for the marker would prove nothing.
  ASSERT_TRUE(fs::exists(candidate / "started"));
  EXPECT_TRUE(testing::marked_gone(marker));
}

}  // namespace
}  // namespace quorvel::project

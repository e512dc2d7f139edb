/*
 * Runs inspect() on real temporary folders, with a fake helper executable in place of the browser
 * checker. Each test writes pages into the candidate folder, passes a BrowserHelper whose callable
 * yields the command line, and compares the returned record or the exception with what is left on
 * disk. The fake's first argument picks its behaviour. Evidence and browser-review.json belong in
 * the run folder, beside the candidate and not inside it.
 */
#include "project/browser_review.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "platform/errors.h"
#include "support/check_runner.h"
#include "support/project_seed.h"
#include "support/temp_folder.h"

namespace quorvel::project {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::write_text;

const std::string FAKE = std::string(QUORVEL_FAKES_DIR) + "/fake_browser_review";

class BrowserReview : public ::testing::Test {
 protected:
  // Puts FAKE in front of the arguments, so helper({"answer"}) runs the fake with the mode
  // "answer". The lambda holds its own copy of args, because the returned helper outlives this
  // call.
  BrowserHelper helper(std::vector<std::string> args, std::chrono::milliseconds bound = 20s) {
    args.insert(args.begin(), FAKE);
    return {[args] { return args; }, bound};
  }

  testing::TempFolder temp;
  fs::path folder = temp / "run", candidate = folder / "candidate";
};

// Each entry misses being a page for one reason: a hidden parent, a hidden name, an upper-case
// suffix, a folder, a place outside the candidate, or a link. The flag shows that the command is
// not even asked for when no page is found.
TEST_F(BrowserReview, NoPageMeansNoEvidenceAndNoFiles) {
  write_text(candidate / "app.js", "1;\n");
  write_text(candidate / ".preview" / "index.html", "<p>hidden folder</p>");
  write_text(candidate / ".index.html", "<p>hidden file</p>");
  write_text(candidate / "PAGE.HTML", "<p>upper-case suffix</p>");
  fs::create_directories(candidate / "folder.html");
  write_text(folder / "elsewhere.html", "<p>outside</p>");
  fs::create_symlink(folder / "elsewhere.html", candidate / "linked.html");
  bool asked = false;
  EXPECT_EQ(inspect(candidate, folder, {[&] { asked = true; return std::vector<std::string>{FAKE, "answer"}; }}), std::nullopt);
  EXPECT_FALSE(asked);
  EXPECT_FALSE(fs::exists(folder / "browser-evidence"));
  EXPECT_FALSE(fs::exists(folder / "browser-review.json"));
}

TEST_F(BrowserReview, SendsAtMostFourPagesAndSavesTheAnswerUnchanged) {
  const std::set<std::string> pages{"index.html", "about.html", "docs/a.html", "docs/b.html", "docs/deep/c.html", "z.html"};
  for (const auto& page : pages) write_text(candidate / page, "<p>page</p>");
  auto record = inspect(candidate, folder, helper({"answer"}));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["available"], true);
  const Json& request = (*record)["request"];
  EXPECT_EQ(request["root"], candidate.string());
  EXPECT_EQ(request["evidence"], (folder / "browser-evidence").string());
  // Which four of the six pages are sent is left open, so membership is checked instead of a fixed
  // list. A set of four and an array of four together rule out duplicates.
  std::set<std::string> sent;
  for (const auto& entry : request["entries"]) {
    EXPECT_TRUE(pages.contains(entry)) << entry;
    sent.insert(entry);
  }
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_EQ(request["entries"].size(), 4u);
  // The saved text must match the returned record byte for byte in the indented style, not merely
  // parse to the same value.
  EXPECT_EQ(read_text(folder / "browser-review.json"), platform::json_text(*record, platform::Style::indented()));
  EXPECT_TRUE(fs::is_directory(folder / "browser-evidence"));
}

TEST_F(BrowserReview, HelperFailuresBecomeFallbackRecords) {
  // Two wordings are kept apart: a helper that ran and ended with a failing status gives the
  // first, while unusable output or a program that cannot be started gives the second.
  const Json exit_status = {{"available", false}, {"detail", "Browser checker could not run on this installation."}};
  const Json unavailable = {{"available", false},
                            {"detail", "Browser checks unavailable or timed out. Browser behavior remains unverified."}};
  write_text(candidate / "index.html", "<p>page</p>");
  struct Case {
    std::vector<std::string> command;
    Json record;
  } cases[] = {
      {{FAKE, "json-exit1"}, exit_status},
      {{FAKE, "not-json"}, unavailable},
      {{FAKE, "not-utf8"}, unavailable},
      {{FAKE}, exit_status},  // no mode: exit status 2, as the installed helper answers until it is built
      {{(temp / "missing-helper").string()}, unavailable},
  };
  for (const auto& [command, record] : cases) {
    EXPECT_EQ(inspect(candidate, folder, {[&] { return command; }}), record) << command.back();
    EXPECT_EQ(platform::parse_json(read_text(folder / "browser-review.json")), record);
  }
}

TEST_F(BrowserReview, AHelperPastItsBoundIsKilledWithEverythingItStarted) {
  write_text(candidate / "index.html", "<p>page</p>");
  auto pid_file = temp / "grandchild.pid";
  // The 500 ms bound has to be long enough for the helper to write the process id and short enough
  // to cut off its sleep. The id belongs to a grandchild, so killing just the direct child would
  // fail the last check.
  auto record = inspect(candidate, folder, helper({"sleep", pid_file.string()}, 500ms));
  EXPECT_EQ((*record)["detail"], "Browser checks unavailable or timed out. Browser behavior remains unverified.");
  EXPECT_TRUE(testing::process_gone(std::stoi(read_text(pid_file))));
}

TEST_F(BrowserReview, TheHelperGetsNoProviderSecrets) {
  write_text(candidate / "index.html", "<p>page</p>");
  ::setenv("ANTHROPIC_API_KEY", "sk-secret", 1);
  ::setenv("QUORVEL_CREDENTIAL_KEY_FILE", "/keys/quorvel.key", 1);
  // The variables are set in this process because a child inherits its parent's environment unless
  // told otherwise. An empty "sees" array means that neither reached the helper.
  auto record = inspect(candidate, folder, helper({"answer"}));
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("QUORVEL_CREDENTIAL_KEY_FILE");
  EXPECT_EQ((*record)["sees"], Json::array());
}

// A failing run still replaces the old record, while earlier evidence files stay as they were.
TEST_F(BrowserReview, EvidenceFolderIsReusedAndTheRecordReplaced) {
  write_text(candidate / "index.html", "<p>page</p>");
  write_text(folder / "browser-evidence" / "earlier.png", "png");
  write_text(folder / "browser-review.json", "{\"old\": true}");
  inspect(candidate, folder, helper({"json-exit1"}));
  EXPECT_EQ(read_text(folder / "browser-evidence" / "earlier.png"), "png");
  EXPECT_EQ(platform::parse_json(read_text(folder / "browser-review.json"))["available"], false);
}

TEST_F(BrowserReview, AMissingInstalledHelperEndsTheCallAfterTheFolderIsMade) {
  write_text(candidate / "index.html", "<p>page</p>");
  // Here the callable itself throws, and that passes through to the caller with no record saved. A
  // command that is returned but cannot be started becomes a fallback record instead.
  BrowserHelper missing{[]() -> std::vector<std::string> {
    throw Unavailable("The installed Quorvel component is missing: quorvel-browser-review");
  }};
  EXPECT_THROW(inspect(candidate, folder, missing), Unavailable);
  EXPECT_TRUE(fs::is_directory(folder / "browser-evidence"));
  EXPECT_FALSE(fs::exists(folder / "browser-review.json"));
}

TEST_F(BrowserReview, AnEvidencePathThatIsAFileOrAMissingRunFolderFails) {
  write_text(candidate / "index.html", "<p>page</p>");
  write_text(folder / "browser-evidence", "not a folder");
  // Folder trouble is thrown, not turned into a fallback record. In the first call a file occupies
  // the evidence path; in the second the candidate exists but the run folder does not, and it is
  // not created on the way.
  EXPECT_THROW(inspect(candidate, folder, helper({"answer"})), FolderUnavailable);
  EXPECT_THROW(inspect(candidate, temp / "no-run", helper({"answer"})), FolderUnavailable);
}

}  // namespace
}  // namespace quorvel::project

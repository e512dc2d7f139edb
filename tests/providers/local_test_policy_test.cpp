// The one local test command that runs unasked: every other form, character or path
// keeps the owner's approval.
#include <gtest/gtest.h>

#include "providers/local_test_policy.h"
#include "support/temp_folder.h"

namespace quorvel::providers::local_test_policy {
namespace {

namespace fs = std::filesystem;

class LocalTestPolicy : public ::testing::Test {
 protected:
  LocalTestPolicy() {
    fs::create_directories(workspace / "src");
    fs::create_directories(folder.path() / "other");
    fs::create_symlink(folder.path() / "other", workspace / "out");
    fs::create_symlink(workspace, folder.path() / "link");
    fs::create_directories(folder.path() / "with space" / "ws");
  }
  bool in(const std::string& command, const fs::path& where) { return matches(command, where); }
  bool here(const std::string& command) { return matches(command, workspace); }

  testing::TempFolder folder;
  fs::path workspace = folder.path() / "ws";
};

TEST_F(LocalTestPolicy, AcceptedShapes) {
  const std::string w = workspace.string();
  for (const std::string& command : std::vector<std::string>{
           "node --test",
           "node --test 2>&1",
           "node --test | tail -20",
           "node --test 2>&1 | tail -n 200",
           "node --test | tail -7",
           "node --test src/math.test.js",
           "node --test lib/api.spec.mjs 2>&1",
           "node --test test",
           "node --test test/",
           "node --test test//",
           "node --test ./src/a.test.cjs",
           "node --test " + w + "/src/x.test.js",
           "cd \"" + w + "\" && node --test",
           "cd \"" + w + "/\" && node --test test/ 2>&1 | tail -n 50",
           "cd \"" + (folder.path() / "link").string() + "\" && node --test",
           "cd \"" + w + "/src/..\" && node --test",
           " \t node --test test \t ",
       })
    EXPECT_TRUE(here(command)) << command;
  const auto spaced = folder.path() / "with space" / "ws";
  EXPECT_TRUE(in("cd \"" + spaced.string() + "\" && node --test", spaced));
  EXPECT_TRUE(in("node --test", folder.path() / "link"));
}

TEST_F(LocalTestPolicy, RefusedShapes) {
  const std::string w = workspace.string();
  for (const std::string& command : std::vector<std::string>{
           "node --test src",
           "node --test tests",
           "node --test a.test.ts",
           "node --test a.test.js b.test.js",
           "node --test ../other/a.test.js",
           "node --test .github/a.test.js",
           "node --test src/.cache/a.test.js",
           "node --test out/a.test.js",
           "node --test /etc/a.test.js",
           "node --test --watch",
           "node --test -x.test.js",
           "node --test | tail -1000",
           "node --test | tail -n5",
           "node --test 2>&1 | head -5",
           "node --test 2>&1 2>&1",
           "node  --test",
           "node\t--test",
           "node --test\ttest",
           "npm test",
           "npx node --test",
           "NODE_ENV=test node --test",
           "node --test src/a.test.js; rm -r src",
           "node --test $FILE",
           "node --test `x`",
           "node --test %x",
           "node --test\ntest",
           "node --test\r",
           "cd " + w + " && node --test",
           "cd \"" + w + "/src\" && node --test",
           "cd \"" + folder.path().string() + "\" && node --test",
           "cd \"ws\" && node --test",
           "cd \"" + w + "\" &&  node --test",
           "cd \"" + w + "\" && cd \"" + w + "\" && node --test",
           "cd \"" + w + std::string(1, '\0') + "\" && node --test",
           "",
           "   ",
           "node --test-only",
           "node --test \xff",
       })
    EXPECT_FALSE(here(command)) << command;
}

TEST_F(LocalTestPolicy, LengthCountsCharacters) {
  std::string padding(2000 - std::string("node --test").size(), ' ');
  EXPECT_TRUE(here("node --test" + padding));
  EXPECT_FALSE(here("node --test" + padding + " "));
  // Two thousand characters of two bytes each are still 2,000 characters.
  std::string front, back;
  for (int i = 0; i < 1000; ++i) front += "\xC2\xA0";
  for (int i = 0; i < 989; ++i) back += "\xC2\xA0";
  EXPECT_TRUE(here(front + "node --test" + back));
  EXPECT_FALSE(here(front + "node --test" + back + "\xC2\xA0"));
}

TEST_F(LocalTestPolicy, ALinkLoopIsNoMatch) {
  fs::create_symlink(workspace / "loop", workspace / "loop");
  EXPECT_FALSE(here("node --test loop/a.test.js"));
  EXPECT_FALSE(here("cd \"" + (workspace / "loop").string() + "\" && node --test"));
}

}  // namespace
}  // namespace quorvel::providers::local_test_policy

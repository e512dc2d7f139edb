// The rule every proposed file path passes before anything is staged or written.
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "project/project_jobs.h"
#include "service/project_files.h"

namespace quorvel::project {
namespace {

std::string refusal(const Json& name, const std::map<std::string, std::string>& baseline = {}) {
  try {
    service::validate_file_path(name, baseline);
    return "";
  } catch (const UserError& error) {
    return error.what();
  }
}

std::string unsupported(const std::string& name) {
  return "Unsupported file path: " + name +
         ". Existing test files are immutable: put new tests in a NEW file; do not return or append to an existing "
         "test file.";
}

TEST(FilePathRules, AcceptsPlainSourcePaths) {
  for (const char* name : {"docs/guide.md", "src/app.js", "a.b/c.tsx", "src/contest.py", "tests/test_new.py", "x.json"})
    EXPECT_EQ(refusal(Json(name)), "") << name;
  EXPECT_EQ(service::validate_file_path(Json("./src//app.js/"), {}), "src/app.js");
}

TEST(FilePathRules, RefusesWhatNoProposalMayWrite) {
  const char* refused[] = {
      "README.MD",                 // suffix case
      "Makefile",                  // no suffix
      ".github/workflows/ci.yml",  // hidden folder
      "src/.env.json",             // hidden file
      "notes./a.md",               // folder ending in a dot
      "notes /a.md",               // folder ending in a blank
      "node_modules/x.js",
      "dist/app.js",
      "build/x.js",
      "package-lock.json",
      "config/credentials.json",
      "private/notes.md",
      "src/my_secret.py",
      "src/MY_SECRET.py",
      "C:/x.js",
      "src\\app.js",
      "/etc/x.js",
      "../x.js",
      "src/../../x.js",
      ".",
      "a.",
  };
  for (const char* name : refused) EXPECT_EQ(refusal(Json(name)), unsupported(name)) << name;
  // A NUL byte would name another file to the system than the one checked here.
  const std::string cut("src/config\0.md", 15);
  EXPECT_THROW(service::validate_file_path(Json(cut), {}), UserError);
}

TEST(FilePathRules, RefusesANameThatIsNoText) {
  for (const Json& name : {Json(""), Json(nullptr), Json(5), Json::array({"a.md"})})
    EXPECT_EQ(refusal(name), "Choose a supported file path.") << name.dump();
}

TEST(FilePathRules, ExistingTestFilesAreImmutableInEverySpelling) {
  std::map<std::string, std::string> baseline = {{"tests/test_app.py", "1"},
                                                 {"tests/README.md", "2"},
                                                 {"docs/test-plan.md", "3"},
                                                 {"src/contest.py", "4"}};
  for (const char* name : {"tests/test_app.py", "./tests/test_app.py", "tests//test_app.py", "tests/README.md",
                           "src/contest.py"})
    EXPECT_EQ(refusal(Json(name), baseline), unsupported(name)) << name;
  for (const char* name : {"docs/test-plan.md", "tests/test_new.py"}) EXPECT_EQ(refusal(Json(name), baseline), "") << name;
}

}  // namespace
}  // namespace quorvel::project

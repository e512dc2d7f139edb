// The rule every proposed file path passes before anything is staged or written.
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "project/project_jobs.h"
#include "service/project_files.h"

namespace quorvel::project {
namespace {

// Gives the refusal sentence, or an empty string when the path is accepted. Any exception other
// than UserError passes through and fails the test.
std::string refusal(const Json& name, const std::map<std::string, std::string>& baseline = {}) {
  try {
    service::validate_file_path(name, baseline);
    return "";
  } catch (const UserError& error) {
    return error.what();
  }
}

// The name is quoted as the caller wrote it, not in its normalised form.
std::string unsupported(const std::string& name) {
  return "Unsupported file path: " + name +
         ". Existing test files are immutable: put new tests in a NEW file; do not return or append to an existing "
         "test file.";
}

TEST(FilePathRules, AcceptsPlainSourcePaths) {
  // With an empty baseline no test file exists yet, so "tests/test_new.py" counts as a new file
  // and is allowed.
  for (const char* name : {"docs/guide.md", "src/app.js", "a.b/c.tsx", "src/contest.py", "tests/test_new.py", "x.json"})
    EXPECT_EQ(refusal(Json(name)), "") << name;
  // The returned path is the normalised one: the leading "./", the doubled slash and the trailing
  // slash are gone.
  EXPECT_EQ(service::validate_file_path(Json("./src//app.js/"), {}), "src/app.js");
}

// Each rule refuses in its own sentence: the agent learns what to change, and a name
// that cannot be shown as it is (a line break would forge a line in what the owner
// reviews; a NUL would cut the sentence) is not quoted.
TEST(FilePathRules, EachRefusalSaysWhatIsWrong) {
  const std::string types =
      "Use a supported file type: .cjs, .css, .html, .js, .json, .jsx, .md, .mjs, .py, .svg, .toml, .ts, .tsx, .txt, "
      ".yaml, .yml.";
  const std::string secret = "Names holding \"secret\", \"credential\", \"private\" or \"lock.json\" are never written.";
  const std::string hidden = "Hidden files and folders are not allowed.";
  const std::string ending = "A folder or file name cannot end with a blank or a dot.";
  const std::string parent = "Parent folders (\"..\") are not allowed.";
  auto skipped = [](const std::string& folder) {
    return "The folder " + folder + " holds dependencies, build output or tool settings, which are never proposed.";
  };
  // Some names break two rules, and the expected sentence fixes which one answers: "a." also lacks
  // a supported type but is refused for its ending. File types are case-sensitive, so "README.MD"
  // fails, while "MY_SECRET" is caught in capitals.
  const std::pair<std::string, std::string> named[] = {
      {"README.MD", types},
      {"Makefile", types},
      {".github/workflows/ci.yml", hidden},
      {"src/.env.json", hidden},
      {"notes./a.md", ending},
      {"notes /a.md", ending},
      {"a.", ending},
      {"node_modules/x.js", skipped("node_modules")},
      {"dist/app.js", skipped("dist")},
      {"build/x.js", skipped("build")},
      {"package-lock.json", secret},
      {"config/credentials.json", secret},
      {"private/notes.md", secret},
      {"src/MY_SECRET.py", secret},
      {"C:/x.js", "A file path cannot hold a colon."},
      {"src\\app.js", "Separate folders with \"/\", never a backslash."},
      {"/etc/x.js", "Use a path relative to the project folder."},
      {"../x.js", parent},
      {"src/../../x.js", parent},
      {".", "Name a file inside the project folder."},
  };
  for (const auto& [name, reason] : named)
    EXPECT_EQ(refusal(Json(name)), "Unsupported file path: " + name + ". " + reason) << name;

  const std::string control =
      "Unsupported file path: a file name cannot hold control characters such as a line break, a tab or NUL.";
  const std::string broken =
      "Unsupported file path: a file name must be valid Unicode text without replacement characters or lone surrogates.";
  const std::string length = "Unsupported file path: a file path may hold at most 1024 bytes, each folder or file name at most 255.";
  // The explicit length on the NUL entry keeps the text after the NUL; built from the literal
  // alone, the string would end at "src/config". Of the two long entries, the first has a single
  // name of 253 + 3 = 256 bytes. The second keeps every name within 255 but totals 5 × 210 + 4
  // slashes + 3 = 1057 bytes, over 1024.
  const std::pair<std::string, std::string> unnamed[] = {
      {"src/app.js\nREVIEWED: ok.md", control},
      {std::string("src/config\0.md", 15), control},
      {"a\tb.md", control},
      {"a\x7f.md", control},
      {"a\xc2\x85.md", control},
      {"a\xff.md", broken},
      {"a\xed\xa0\x80.md", broken},  // a surrogate written as UTF-8
      {"a\xef\xbf\xbd.md", broken},  // the stand-in for a lone surrogate
      {std::string(253, 'a') + ".md", length},
      {std::string(210, 'a') + "/" + std::string(210, 'b') + "/" + std::string(210, 'c') + "/" +
           std::string(210, 'd') + "/" + std::string(210, 'e') + ".md",
       length},
  };
  // Some of these names are not valid UTF-8, and a plain dump would throw on them, so the failure
  // message replaces the bad bytes.
  for (const auto& [name, sentence] : unnamed) EXPECT_EQ(refusal(Json(name)), sentence) << Json(name).dump(-1, ' ', true, Json::error_handler_t::replace);
  // 252 letters and ".md" make exactly 255 bytes, the longest name allowed.
  EXPECT_EQ(refusal(Json(std::string(252, 'a') + ".md")), "") << "255 bytes fit";
}

TEST(FilePathRules, RefusesANameThatIsNoText) {
  // The array holds a path that would be fine by itself, but only a JSON string counts as a name.
  for (const Json& name : {Json(""), Json(nullptr), Json(5), Json::array({"a.md"})})
    EXPECT_EQ(refusal(name), "Choose a supported file path.") << name.dump();
}

TEST(FilePathRules, ExistingTestFilesAreImmutableInEverySpelling) {
  // The keys are the files that already exist. "src/contest.py", accepted earlier without a
  // baseline, is protected once it is listed here, as is any listed file under tests/ tried below;
  // "docs/test-plan.md" stays editable.
  std::map<std::string, std::string> baseline = {{"tests/test_app.py", "1"},
                                                 {"tests/README.md", "2"},
                                                 {"docs/test-plan.md", "3"},
                                                 {"src/contest.py", "4"}};
  // The spellings with "./" and "//" are matched after normalising, so they cannot reach the
  // existing file by another route.
  for (const char* name : {"tests/test_app.py", "./tests/test_app.py", "tests//test_app.py", "tests/README.md",
                           "src/contest.py"})
    EXPECT_EQ(refusal(Json(name), baseline), unsupported(name)) << name;
  for (const char* name : {"docs/test-plan.md", "tests/test_new.py"}) EXPECT_EQ(refusal(Json(name), baseline), "") << name;
}

}  // namespace
}  // namespace quorvel::project

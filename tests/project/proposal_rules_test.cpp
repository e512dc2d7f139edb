// The rules of a whole proposal: its list, each path, each content and SVG artwork.
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "project/project_jobs.h"

namespace quorvel::project {
namespace {

// The entries go in unchecked, so a case can pass a plain string or a list of bare strings where
// file objects belong.
Json files(const Json& entries) { return {{"summary", "s"}, {"files", entries}, {"reviewSteps", Json::array()}}; }
// Pushes onto an explicit array, so the shape does not depend on how Json reads a braced list: one
// entry still gives an array of one.
Json files(std::initializer_list<Json> entries) {
  Json list = Json::array();
  for (const auto& entry : entries) list.push_back(entry);
  return files(list);
}
Json file(const std::string& path, const Json& content = "text\n") { return {{"path", path}, {"content", content}}; }

// Returns the UserError's message, or an empty string when the proposal is accepted. An exception
// of another type passes through and fails the test.
std::string refusal(const Json& proposal, const std::map<std::string, std::string>& baseline = {}) {
  try {
    validate_files(proposal, baseline);
  } catch (const UserError& error) {
    return error.what();
  }
  return "";
}

TEST(ProposalRules, TheListAndTheContents) {
  Json many = Json::array();
  // Makes 25 entries, one more than the longest list the cases accept.
  for (int i = 0; i < 25; ++i) many.push_back(file("f" + std::to_string(i) + ".js"));
  const std::string none = "Coding returned no supported changes.", invalid = "Coding returned an oversized or invalid file.";
  std::string two_byte;
  // é takes two bytes in UTF-8, so this is 150,002 bytes in 75,001 characters. It is refused
  // because the 150,000 limit counts bytes.
  for (int i = 0; i < 75001; ++i) two_byte += "é";
  const struct {
    Json proposal;
    std::string refusal;
  } cases[] = {
      {files(Json::array()), none},
      {Json{{"summary", "s"}}, none},
      {files("a.js"), none},
      {Json::array(), none},
      {files(many), none},
      {files(Json(many.begin(), many.end() - 1)), ""},  // 24 entries
      {files({file("a.js", std::string(150000, 'x'))}), ""},
      {files({file("a.js", std::string(150001, 'x'))}), invalid},
      {files({file("a.js", two_byte)}), invalid},
      {files({file("a.js", 5)}), invalid},
      {files({file("a.js", nullptr)}), invalid},
      {files({file("a.js"), file("a.js")}), "Duplicate file path: a.js"},
      {files({Json{{"content", "x"}}}), "Choose a supported file path."},
      {files(Json::array({"a.js"})), "Choose a supported file path."},
      {files({file("art.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>")}),
       "SVG artwork must be static and self-contained."},
      {files({file("art.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"1\" height=\"1\"/></svg>")}), ""},
  };
  // Cuts the proposal to 80 characters, so a failing size case does not print 150,000 of them.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.proposal), c.refusal) << platform::json_text(c.proposal).substr(0, 80);
}

TEST(ProposalRules, FilesComeBackInEntryOrderUnchanged) {
  // The leading ./ must survive: paths are checked but come back as the entry spelled them.
  const auto contents = validate_files(files({file("b.js", "2"), file("./a.md", "1")}), {});
  EXPECT_EQ(contents, (Contents{{"b.js", "2"}, {"./a.md", "1"}}));
}

TEST(ProposalRules, ExistingTestFilesAreImmutable) {
  const std::map<std::string, std::string> baseline = {
      {"tests/test_app.py", "h"}, {"tests/README.md", "h"}, {"docs/test-plan.md", "h"}, {"src/contest.py", "h"}};
  // A path is refused when it names a test already in the baseline, even if spelled
  // ./tests//test_app.py. Anything under tests/ counts, README.md included, and so does
  // contest.py, where test is just the tail of the name. docs/test-plan.md does not count, and
  // test_new.py passes because the baseline lacks it.
  const struct {
    std::string path;
    bool refused;
  } cases[] = {{"tests/test_app.py", true}, {"./tests//test_app.py", true}, {"tests/test_new.py", false},
               {"tests/README.md", true},   {"docs/test-plan.md", false},   {"src/contest.py", true},
               {"src/other.py", false}};
  for (const auto& c : cases) EXPECT_EQ(!refusal(files({file(c.path)}), baseline).empty(), c.refused) << c.path;
}

}  // namespace
}  // namespace quorvel::project

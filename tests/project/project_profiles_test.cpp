/*
 * Gives JSON text to `normalize` and compares either the exact refusal sentence or the cleaned
 * profile. `normalize` fills absent parts from `DEFAULT`, checks the values of each section and
 * trims names and headings; `fingerprint` gives equal hashes for inputs that clean to the same
 * profile. The hash can therefore stand for the settings themselves, whatever their spelling.
 * Everything works on plain values, without files or a fixture.
 */
#include "project/project_profiles.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace quorvel::project {
namespace {

// Takes text rather than a Json value, so that a case keeps differences such as 1 against 1.0 just
// as they were written. The cleaned profile is thrown away; only the sentence or "accepted" comes
// back.
std::string refusal(const std::string& text) {
  try {
    normalize(platform::parse_json(text));
  } catch (const UserError& error) {
    return error.what();
  }
  return "accepted";
}

// The count is signed so that cases can use plain literals. It must not be negative, since the
// cast would turn it into a huge length.
std::string repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

TEST(WorkflowProfile, AbsentNullAndEmptyGiveTheDefault) {
  EXPECT_EQ(normalize(), DEFAULT);
  EXPECT_EQ(normalize(Json::object()), DEFAULT);
  EXPECT_EQ(fingerprint(Json::object()), fingerprint());
  // The name is changed in a returned profile and the default is read again, so a result that
  // shared its data with `DEFAULT` would be noticed.
  Json copy = normalize();
  copy["author"]["name"] = "Changed";
  EXPECT_EQ(normalize()["author"]["name"], "Coding HQ");
}

// The first failing check gives the sentence. An input with version 2 and an unknown key is
// refused for the key, so keys are looked at before the version. Version 1.0 passes, because that
// case only fails later at the role, while the text "1" does not pass. Word counts and time limits
// are stricter: 5.0 and 120.0 are refused although their values are in range. A role that is given
// without a name is refused; the default name is not filled in.
TEST(WorkflowProfile, RefusalsInTheirOrder) {
  // A valid role in front of the faulty checks, so that the refusal must come from the checks.
  const std::string role = R"({"name":"A","instructions":""})";
  // Long values lie just past their limits: a name of 61 characters, 3001 for a command, 201 for a
  // heading. The instructions are 1999 letters and two spaces, 2001 in all, so their length is
  // counted before trimming. A name of spaces alone counts as empty. The long path has 241
  // characters, 238 letters and ".md". The package hash has the right length of 64 but is refused
  // for its capital letters.
  struct Case {
    std::string input, message;
  } cases[] = {
      {"[]", "Unsupported workflow settings."},
      {R"({"version":2,"extra":1})", "Unsupported workflow settings."},
      {R"({"version":2})", "Unsupported workflow version."},
      {R"({"version":"1"})", "Unsupported workflow version."},
      {R"({"version":1.0,"author":[]})", "Invalid office role."},
      {R"({"author":{"name":"A","x":1}})", "Invalid office role."},
      {R"({"author":{"instructions":"x"}})", "Role names need 1–60 characters; instructions allow up to 2000."},
      {R"({"author":{"name":"   "}})", "Role names need 1–60 characters; instructions allow up to 2000."},
      {R"({"author":{"name":")" + repeat('a', 61) + R"("}})", "Role names need 1–60 characters; instructions allow up to 2000."},
      {R"({"reviewer":{"name":"B","instructions":")" + repeat('i', 1999) + R"(  "}})",
       "Role names need 1–60 characters; instructions allow up to 2000."},
      {R"({"author":)" + role + R"(,"checks":{"other":1}})", "Unsupported project checks."},
      {R"({"checks":{"nodeTests":1}})", "Check selections must be true or false."},
      {R"({"checks":{"pythonTests":null}})", "Check selections must be true or false."},
      {R"({"checks":{"documents":{}}})", "Choose up to 12 document checks."},
      {R"({"checks":{"documents":[)" + [] {
         // Builds thirteen entries, one more than allowed, with a comma before each entry but the
         // first.
         std::string list;
         for (int i = 0; i < 13; ++i) list += std::string(i ? "," : "") + R"({"path":"a.md"})";
         return list;
       }() + "]}}",
       "Choose up to 12 document checks."},
      {R"({"checks":{"documents":[{"path":"a.md","x":1}]}})", "Invalid document check."},
      {R"({"checks":{"documents":[{"path":"/a.md"}]}})", "Use a relative Markdown file path within the project."},
      {R"({"checks":{"documents":[{"path":"a/../b.md"}]}})", "Use a relative Markdown file path within the project."},
      {R"({"checks":{"documents":[{"path":"a//b.md"}]}})", "Use a relative Markdown file path within the project."},
      {R"({"checks":{"documents":[{"path":"a/b.md/"}]}})", "Use a relative Markdown file path within the project."},
      {R"({"checks":{"documents":[{"path":".hidden/b.md"}]}})", "Use a relative Markdown file path within the project."},
      {R"({"checks":{"documents":[{"path":"a\\b.md"}]}})", "Use a relative Markdown file path within the project."},
      {R"({"checks":{"documents":[{"path":"c:b.md"}]}})", "Use a relative Markdown file path within the project."},
      {R"({"checks":{"documents":[{"path":"a /b.md"}]}})", "Use a relative Markdown file path within the project."},
      {R"({"checks":{"documents":[{"path":"a/b.txt"}]}})", "Use a relative Markdown file path within the project."},
      {R"({"checks":{"documents":[{"path":")" + repeat('a', 238) + R"(.md"}]}})",
       "Use a relative Markdown file path within the project."},
      {R"({"checks":{"documents":[{"path":"a.md","headings":[" "]}]}})", "Document requirements must be short text entries."},
      {R"({"checks":{"documents":[{"path":"a.md","contains":[5]}]}})", "Document requirements must be short text entries."},
      {R"({"checks":{"documents":[{"path":"a.md","headings":[")" + repeat('h', 201) + R"("]}]}})",
       "Document requirements must be short text entries."},
      {R"({"checks":{"documents":[{"path":"a.md","minWords":10001}]}})", "Minimum words must be between 0 and 10000."},
      {R"({"checks":{"documents":[{"path":"a.md","minWords":5.0}]}})", "Minimum words must be between 0 and 10000."},
      {R"({"checks":{"documents":[{"path":"a.md","minWords":true}]}})", "Minimum words must be between 0 and 10000."},
      {R"({"checks":{"npmScripts":{}}})", "Choose up to eight package scripts."},
      {R"({"checks":{"npmScripts":[{"name":"a","x":1}]}})", "Invalid package script check."},
      {R"({"checks":{"npmScripts":[{"name":"-a"}]}})", "Choose distinct package script names."},
      {R"({"checks":{"npmScripts":[{"name":"a"},{"name":"a"}]}})", "Choose distinct package script names."},
      {R"({"checks":{"npmScripts":[{"name":")" + repeat('a', 81) + R"("}]}})", "Choose distinct package script names."},
      {R"({"checks":{"npmScripts":[{"name":"a","timeout":4}]}})", "Script time limits must be 5–300 seconds."},
      {R"({"checks":{"npmScripts":[{"name":"a","timeout":120.0}]}})", "Script time limits must be 5–300 seconds."},
      {R"({"checks":{"npmScripts":[{"name":"a","command":null}]}})", "Invalid saved script command."},
      {R"({"checks":{"npmScripts":[{"name":"a","command":")" + repeat('c', 3001) + R"("}]}})", "Invalid saved script command."},
      {R"({"checks":{"npmScripts":[{"name":"a"}],"npmPackageHash":")" + repeat('A', 64) + R"("}})", "Invalid package fingerprint."},
  };
  // The message shows only the first 120 characters of the input, since some cases hold thousands
  // of repeated letters.
  for (const auto& [input, message] : cases) EXPECT_EQ(refusal(input), message) << input.substr(0, 120);
}

// Shows values that are accepted though they look doubtful. Version `true` is stored as 1, the
// suffix `.MD` passes in capitals and keeps them, 10000 words is the upper limit itself, and an
// empty command is allowed where null is refused. Absent parts are filled in: empty instructions,
// an empty `contains` list and a time limit of 120 seconds.
TEST(WorkflowProfile, AcceptedValuesAreCleaned) {
  Json value = platform::parse_json(R"({"version":true,"author":{"name":"  Ann  "},
    "checks":{"documents":[{"path":"docs/Guide.MD","headings":["  Intro "],"minWords":10000}],
    "npmScripts":[{"name":"test:unit","command":""}],"npmPackageHash":")" + repeat('a', 64) + R"("}})");
  Json cleaned = normalize(value);
  EXPECT_EQ(cleaned["version"], 1);
  EXPECT_EQ(cleaned["author"], (Json{{"name", "Ann"}, {"instructions", ""}}));
  EXPECT_EQ(cleaned["reviewer"], DEFAULT["reviewer"]);
  EXPECT_EQ(cleaned["checks"]["documents"][0],
            (Json{{"path", "docs/Guide.MD"}, {"headings", {"Intro"}}, {"contains", Json::array()}, {"minWords", 10000}}));
  EXPECT_EQ(cleaned["checks"]["npmScripts"][0], (Json{{"name", "test:unit"}, {"timeout", 120}, {"command", ""}}));
  // Cleaning twice must change nothing. Otherwise a saved profile would get a different
  // fingerprint when it is read and cleaned again.
  EXPECT_EQ(normalize(cleaned), cleaned);
  // A hash without selected scripts is dropped without being tested.
  Json unscripted = normalize(platform::parse_json(R"({"checks":{"npmScripts":[],"npmPackageHash":"X"}})"));
  // The empty script list is dropped as well, so choosing no scripts gives the same profile as
  // never naming them.
  EXPECT_FALSE(unscripted["checks"].contains("npmScripts"));
  EXPECT_FALSE(unscripted["checks"].contains("npmPackageHash"));
}

// The two texts differ in key order, in the space beside "Ann" and in the time limit, which the
// first leaves out and the second gives as 120. Both clean to the same profile. One second more,
// 121, is a real change and must alter the hash.
TEST(WorkflowProfile, FingerprintIgnoresOrderSpacesAndDefaults) {
  auto a = platform::parse_json(R"({"checks":{"npmScripts":[{"name":"b"}]},"author":{"name":" Ann","instructions":""}})");
  auto b = platform::parse_json(R"({"author":{"instructions":"","name":"Ann "},"checks":{"npmScripts":[{"timeout":120,"name":"b"}]}})");
  EXPECT_EQ(fingerprint(a), fingerprint(b));
  b["checks"]["npmScripts"][0]["timeout"] = 121;
  EXPECT_NE(fingerprint(a), fingerprint(b));
  EXPECT_EQ(fingerprint().size(), 64u);
  // A project configuration without a `workflow` gets the default profile.
  EXPECT_EQ(roles(Json{{"path", "/p"}}), DEFAULT);
}

}  // namespace
}  // namespace quorvel::project

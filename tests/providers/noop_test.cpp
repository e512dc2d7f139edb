// Tool uses that provably change nothing are refused from their input alone; anything
// not understood whole goes on to the owner's approval.
#include <gtest/gtest.h>

#include "providers/tamsoric_noop.h"

namespace quorvel::providers::tamsoric_noop {
namespace {

// Compared whole with the returned reason, so the wording is part of what is tested.
const std::string EDIT =
    "This edit makes no changes. Inspect the existing file and continue without asking the owner to approve it.";
const std::string PATCH =
    "This patch replaces text with identical text. No owner approval is needed; read the saved files and continue "
    "with the next real change or check.";

// Wraps hunks in the header of a one-file update. Passing an empty end leaves out the closing
// marker, which gives a truncated patch.
std::string patch(const std::string& body, const std::string& end = "*** End Patch\n") {
  return "*** Begin Patch\n*** Update File: a.txt\n" + body + end;
}

TEST(Noop, EditsWithIdenticalStrings) {
  // A reason needs the exact tool name "Edit" and two equal values that are both text. Equal nulls
  // or equal numbers do not qualify, one missing string does not either, and extra keys make no
  // difference. Input that is not an object must give no reason instead of failing.
  const std::vector<std::tuple<std::string, Json, std::optional<std::string>>> cases = {
      {"Edit", {{"old_string", "x"}, {"new_string", "x"}, {"file_path", "/a"}}, EDIT},
      {"Edit", {{"old_string", ""}, {"new_string", ""}}, EDIT},
      {"Edit", {{"old_string", "x"}, {"new_string", "x"}, {"replace_all", true}, {"other", Json::array()}}, EDIT},
      {"Edit", {{"old_string", "x"}, {"new_string", "y"}}, std::nullopt},
      {"Edit", {{"old_string", "x"}}, std::nullopt},
      {"Edit", {{"new_string", "x"}}, std::nullopt},
      {"Edit", {{"old_string", nullptr}, {"new_string", nullptr}}, std::nullopt},
      {"Edit", {{"old_string", 1}, {"new_string", 1}}, std::nullopt},
      {"Write", {{"old_string", "x"}, {"new_string", "x"}}, std::nullopt},
      {"Bash", {{"old_string", "x"}, {"new_string", "x"}}, std::nullopt},
      {"edit", {{"old_string", "x"}, {"new_string", "x"}}, std::nullopt},
      {"MultiEdit", {{"old_string", "x"}, {"new_string", "x"}}, std::nullopt},
      {"Edit", Json::array(), std::nullopt},
  };
  for (const auto& [tool, data, expected] : cases) EXPECT_EQ(reason(tool, data), expected) << tool << data;
}

// Line ends may be \n, \r, \r\n or the Unicode line separator (the bytes E2 80 A8), and the
// closing marker needs no line end after it. The @@ line may be missing too.
TEST(Noop, PatchesThatPutBackWhatTheyTakeOut) {
  // Removed and added lines are compared in order within one hunk: -a -b +a +b matches, -a -b +b
  // +a does not, and a removal in one hunk is not paired with an addition in the next. One
  // differing hunk clears the whole patch. So do a context-only hunk, a rename, a missing file
  // header or end marker, text after the end marker, and a changed line that itself reads like a
  // file header.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {patch("@@\n-a\n-b\n+a\n+b\n"), PATCH},
      {patch("@@\n-a\n-b\n+b\n+a\n"), std::nullopt},
      {patch("@@ fn\n ctx\n-a\n ctx\n+a\n@@\n-c\n+c\n"), PATCH},
      {patch("@@\n-a\n+a\n@@\n-c\n+d\n"), std::nullopt},
      {patch("@@\n-a\n@@\n+a\n"), std::nullopt},
      {patch("@@\n ctx\n"), std::nullopt},
      {patch(""), std::nullopt},
      {patch("@@\n-a\n+a\n", ""), std::nullopt},
      {patch("@@\n-a\n+a\n-b\n"), std::nullopt},
      {patch("@@\n-*** Add File: x\n+*** Add File: x\n"), std::nullopt},
      {patch("@@\n-a\n+a\n") + "*** Delete File: b\n", std::nullopt},
      {"*** Begin Patch\n*** Update File: a\n*** Move to: b\n@@\n-a\n+a\n*** End Patch", std::nullopt},
      {"*** Begin Patch\n@@\n-a\n+a\n*** End Patch", std::nullopt},
      {"*** Begin Patch\r*** Update File: a\r@@\r-a\r-b\r+a\r+b\r*** End Patch\r", PATCH},
      {"*** Begin Patch\r\n*** Update File: a\r\n@@\r\n-a\r\n+a\r\n*** End Patch", PATCH},
      // A carriage return inside a changed line splits it: the two halves are compared as lines.
      {patch("@@\n-a\rb\n+a\n+b\n"), std::nullopt},
      {"*** Begin Patch\xE2\x80\xA8*** Update File: a\xE2\x80\xA8-x\xE2\x80\xA8+x\xE2\x80\xA8*** End Patch", PATCH},
      {patch("-a\n+a\n"), PATCH},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(reason("apply_patch", {{"command", text}}), expected) << text;
}

TEST(Noop, PatchesWithoutReadableText) {
  EXPECT_EQ(reason("apply_patch", Json::object()), std::nullopt);
  // A list holding the patch text is not unwrapped; the command must be text itself.
  EXPECT_EQ(reason("apply_patch", {{"command", Json::array({patch("@@\n-a\n+a\n")})}}), std::nullopt);
  // Only the "command" key is read for a patch, so the same text under "input" gives no reason.
  EXPECT_EQ(reason("apply_patch", {{"input", patch("@@\n-a\n+a\n")}}), std::nullopt);
  // The tool name decides which check runs: Edit looks at its two strings and does not search for
  // a patch.
  EXPECT_EQ(reason("Edit", {{"command", patch("@@\n-a\n+a\n")}}), std::nullopt);
}

}  // namespace
}  // namespace quorvel::providers::tamsoric_noop

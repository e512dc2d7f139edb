/*
 * Runs replace_all over a small table and compares each result with the exact expected text.
 */
#include <gtest/gtest.h>

#include "platform/text.h"

namespace quorvel::platform::text {
namespace {

// The first case shows that inserted text is not searched again: the new "</body>" stays as it is.
TEST(ReplaceAll, LeftToRightWithoutOverlapsAndEmptyPatternKeepsText) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  } cases[] = {
      {"a</body>b</body>", "</body>", "X</body>", "aX</body>bX</body>"},
      {"aaaa", "aa", "b", "bb"},
      {"abc", "", "x", "abc"},
      {"", "a", "b", ""},
      {"no match", "zz", "y", "no match"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected) << c.text;
}

}  // namespace
}  // namespace quorvel::platform::text

/*
 * Checks line splitting and the unified diff in two ways. Small inputs are compared with the exact
 * expected text, which pins hunk headers, context and missing line ends. Random and very large
 * inputs are checked by writing the old text to a temporary folder, letting the system's patch
 * program apply the diff there and comparing the file with the new text, so these tests need patch
 * on the PATH.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/diff.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_folder.h"

namespace quorvel::platform::diff {
namespace {

// Each piece keeps its line end, so joining the pieces gives the input back. Empty text has no
// lines at all, "\r\n" stays whole, and a last line without an end still counts.
TEST(Diff, Lines) {
  EXPECT_EQ(lines(""), std::vector<std::string_view>{});
  EXPECT_EQ(lines("a\nb"), (std::vector<std::string_view>{"a\n", "b"}));
  EXPECT_EQ(lines("a\r\n\n"), (std::vector<std::string_view>{"a\r\n", "\n"}));
}

TEST(Diff, UnicodeLineBoundaries) {
  // The literal is split after \x1c because the f that follows would otherwise be read as another
  // hex digit.
  EXPECT_EQ(lines("a\rb\r\nc\vd\fe\x1c" "f\x1dg\x1eh", Breaks::unicode),
            (std::vector<std::string_view>{"a\r", "b\r\n", "c\v", "d\f", "e\x1c", "f\x1d", "g\x1e", "h"}));
  // U+2027 comes just before the line separator U+2028 and must not break a line.
  EXPECT_EQ(lines("a\u0085b\u2028c\u2029d\u2027", Breaks::unicode),
            (std::vector<std::string_view>{"a\u0085", "b\u2028", "c\u2029", "d\u2027"}));
  // Here "a\f" is an equal line of its own and becomes context. It has no newline, so "-b" follows
  // it on the same row of the output.
  EXPECT_EQ(unified("a\fb\n", "a\fc\n", "p", "q", 3, Breaks::unicode), "--- p\n+++ q\n@@ -1,2 +1,2 @@\n a\f-b\n+c\n");
  // By default the form feed is ordinary text, so the whole line changes; a count of one is left
  // out of the header.
  EXPECT_EQ(unified("a\fb\n", "a\fc\n", "p", "q"), "--- p\n+++ q\n@@ -1 +1 @@\n-a\fb\n+a\fc\n");
}

TEST(Diff, Unified) {
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  const struct {
    std::string before, after, expected;
  } cases[] = {
      {"same\n", "same\n", ""},
      {"", "new\n", "--- current/f\n+++ proposed/f\n@@ -0,0 +1 @@\n+new\n"},
      {"gone\n", "", "--- current/f\n+++ proposed/f\n@@ -1 +0,0 @@\n-gone\n"},
      {"a\nb\nc\n", "a\nB\nc\n", "--- current/f\n+++ proposed/f\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      // A last line without a line end keeps none, and no marker line follows.
      {"a\nb", "a\nc", "--- current/f\n+++ proposed/f\n@@ -1,2 +1,2 @@\n a\n-b+c"},
      {ten, "1\n2\n3\n4\n5\nfive\n7\n8\n9\n10\n",
       "--- current/f\n+++ proposed/f\n@@ -3,7 +3,7 @@\n 3\n 4\n 5\n-6\n+five\n 7\n 8\n 9\n"},
      // Changes more than six equal lines apart make two hunks.
      {ten, "one\n2\n3\n4\n5\n6\n7\n8\n9\nten\n",
       "--- current/f\n+++ proposed/f\n@@ -1,4 +1,4 @@\n-1\n+one\n 2\n 3\n 4\n@@ -7,4 +7,4 @@\n 7\n 8\n 9\n-10\n+ten\n"},
      {ten, "1\n2\n3\n4\nx\n6\n7\n8\ny\n10\n",
       "--- current/f\n+++ proposed/f\n@@ -2,9 +2,9 @@\n 2\n 3\n 4\n-5\n+x\n 6\n 7\n 8\n-9\n+y\n 10\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(unified(c.before, c.after, "current/f", "proposed/f"), c.expected) << c.after;
}

// The system's patch program, applying our diff to the old text, gives the new text.
TEST(Diff, PatchAppliesEveryDiff) {
  testing::TempFolder folder;
  // The fixed seed gives the same texts on every run, so a failing round can be repeated.
  std::mt19937 random(7);
  // With only five different lines, texts of up to 39 lines repeat themselves a lot, which gives
  // the diff many possible matches to choose from.
  const std::vector<std::string> words = {"a\n", "b\n", "c\n", "d\n", "e\n"};
  auto text = [&](std::size_t count) {
    std::string result;
    for (std::size_t i = 0; i < count; ++i) result += words[random() % words.size()];
    return result;
  };
  for (int round = 0; round < 60; ++round) {
    const std::string before = text(random() % 40), after = text(random() % 40);
    const std::string change = unified(before, after, "current/f.txt", "proposed/f.txt");
    files::atomic_write(folder / "f.txt", before);
    // An empty diff is right only when both texts are equal, and there is nothing to hand to patch
    // then.
    if (change.empty()) {
      EXPECT_EQ(before, after);
      continue;
    }
    process::Options options;
    options.cwd = folder.path();
    // -p1 strips "current/" and "proposed/" from the names, which leaves f.txt in the working
    // folder set above.
    const auto result = process::run({"patch", "-s", "-p1", "--no-backup-if-mismatch"}, change, std::chrono::seconds(20), options);
    ASSERT_EQ(result.status, 0) << change << result.out << result.err;
    EXPECT_EQ(files::read_file(folder / "f.txt"), after) << change;
  }
}

// The shortest edit script: a single changed line among many equal ones is one change.
TEST(Diff, LargeTextsWithFewChanges) {
  std::string before, after;
  for (int i = 0; i < 20000; ++i) {
    before += "line " + std::to_string(i) + "\n";
    after += (i == 12345 ? "changed\n" : "line " + std::to_string(i) + "\n");
  }
  EXPECT_EQ(unified(before, after, "a", "b"),
            "--- a\n+++ b\n@@ -12343,7 +12343,7 @@\n line 12342\n line 12343\n line 12344\n-line 12345\n+changed\n line "
            "12346\n line 12347\n line 12348\n");
}

// Texts with nothing in common cost a bounded search, and the diff stays true.
TEST(Diff, UnrelatedLargeTexts) {
  std::string before, after;
  for (int i = 0; i < 60000; ++i) {
    before += "a" + std::to_string(i) + "\n";
    // The old text has 60000 different lines, the new one only seven, repeated, and none is common
    // to both. The result is checked by applying it, not against a fixed text.
    after += "b" + std::to_string(i % 7) + "\n";
  }
  testing::TempFolder folder;
  files::atomic_write(folder / "f.txt", before);
  process::Options options;
  options.cwd = folder.path();
  const auto change = unified(before, after, "current/f.txt", "proposed/f.txt");
  const auto result = process::run({"patch", "-s", "-p1", "--no-backup-if-mismatch"}, change, std::chrono::seconds(60), options);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(files::read_file(folder / "f.txt"), after);
}

}  // namespace
}  // namespace quorvel::platform::diff

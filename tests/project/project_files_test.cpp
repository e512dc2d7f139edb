// The source inventory's bounds and refusals, and safe paths against links at every level.
#include <sys/stat.h>

#include "platform/errors.h"
#include "project/project_jobs.h"
#include "support/project_seed.h"

#include <gtest/gtest.h>

namespace quorvel::project {
namespace {

using testing::write_text;

class Files : public ::testing::Test {
 protected:
  void SetUp() override { root = testing::scratch_folder("files"); }
  void TearDown() override { fs::remove_all(root); }
  // Gives the refusal's text, or "accepted", so a test can compare the exact message the owner
  // would see.
  std::string refusal(bool allow_empty = false) {
    try {
      inventory(root, allow_empty);
    } catch (const UserError& error) {
      return error.what();
    }
    return "accepted";
  }
  fs::path root;
};

TEST_F(Files, LimitsOfCountAndSize) {
  // Numbers from 1000 to 1149 give 150 distinct names, none of which is the f9999.txt added later.
  for (int i = 0; i < 150; ++i) write_text(root / ("f" + std::to_string(1000 + i) + ".txt"), "x");
  EXPECT_EQ(inventory(root).size(), 150u);
  // An unsupported type, a hidden file and a dependency folder are left out before counting, so
  // the count stays at the limit instead of passing it.
  write_text(root / "ignored.bin", "x");
  write_text(root / ".hidden.txt", "x");
  write_text(root / "node_modules" / "a.js", "x");
  EXPECT_EQ(inventory(root).size(), 150u);
  write_text(root / "f9999.txt", "x");
  EXPECT_EQ(refusal(), "Choose a smaller project subfolder (up to 150 source files / 700 KB).");
}

TEST_F(Files, LimitsOfBytes) {
  // The limit is inclusive: 150,000 bytes pass and one more is refused, with the file's name in
  // the message.
  write_text(root / "big.txt", std::string(150000, 'a'));
  EXPECT_EQ(refusal(), "accepted");
  write_text(root / "big.txt", std::string(150001, 'a'));
  EXPECT_EQ(refusal(), "A source file exceeds the current 150 KB project limit: big.txt");
  // Five files of 140,000 bytes make 700,000. big.txt is emptied, so it adds a file but no bytes;
  // the single "c" later makes 700,001 and is refused.
  for (int i = 0; i < 5; ++i) write_text(root / ("part" + std::to_string(i) + ".txt"), std::string(140000, 'b'));
  write_text(root / "big.txt", "");
  EXPECT_EQ(refusal(), "accepted");  // exactly 700,000 bytes
  write_text(root / "big.txt", "c");
  EXPECT_EQ(refusal(), "Choose a smaller project subfolder (up to 150 source files / 700 KB).");
}

TEST_F(Files, NamesLinksAndEncodings) {
  EXPECT_EQ(refusal(), "This folder contains no supported source files.");
  // An empty folder is an error only by default; a caller that allows it gets an empty map.
  EXPECT_TRUE(inventory(root, true).empty());
  // Of these eight files two remain. Lock files, names containing "secret" or "credentials" in
  // either case, build and .git folders at different depths, and files without a known extension
  // are skipped. A folder called private is not special, and the extension .MD counts like .md.
  write_text(root / "package-lock.json", "{}");
  write_text(root / "My_SECRET.txt", "x");
  write_text(root / "Credentials.md", "x");
  write_text(root / "private" / "kept.md", "x");
  write_text(root / "build" / "skipped.js", "x");
  write_text(root / "sub" / ".git" / "skipped.js", "x");
  write_text(root / "README.MD", "x");
  write_text(root / "Makefile", "x");
  auto listed = inventory(root);
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed.contains("private/kept.md"));
  EXPECT_TRUE(listed.contains("README.MD"));
  write_text(root / "icon.SVG", "<svg/>");
  EXPECT_TRUE(inventory(root).contains("icon.SVG"));
  // The third argument leaves SVG files out, whatever the case of the extension.
  EXPECT_FALSE(inventory(root, false, true).contains("icon.SVG"));
  ::mkfifo((root / "pipe.txt").c_str(), 0600);  // never read, so never blocks
  EXPECT_NO_THROW(inventory(root));
  fs::remove(root / "pipe.txt");
  // The byte E9 is an accented letter in Latin-1 but incomplete as UTF-8, so the inventory refuses
  // the file instead of passing on broken text.
  write_text(root / "latin1.txt", "caf\xe9");
  EXPECT_THROW(inventory(root), UserError);
  fs::remove(root / "latin1.txt");
  fs::create_directory_symlink(root / "private", root / "linked-folder");
  // A linked folder is passed over, while a linked source file below refuses the whole inventory.
  EXPECT_EQ(refusal(), "accepted");
  fs::create_symlink(root / "README.MD", root / "alias.md");
  EXPECT_EQ(refusal(), "Linked source files are not supported.");
}

TEST_F(Files, SafeTargetAgainstLinksAtEveryLevel) {
  auto outside = testing::scratch_folder("outside");
  fs::create_directories(root / "a" / "b");
  write_text(root / "a" / "b" / "file.txt", "x");
  fs::create_directory_symlink(root / "a", root / "inside-link");
  fs::create_directory_symlink(outside, root / "outside-link");
  fs::create_directory_symlink(outside, root / "a" / "deep-link");
  fs::create_symlink(root / "a" / "b" / "file.txt", root / "a" / "b" / "file-link.txt");
  auto root_link = outside / "root-link";
  // The root is itself reached through a link. That is allowed: only links below it are refused.
  fs::create_directory_symlink(root, root_link);
  struct Case {
    // An empty message means the path is accepted. Names that do not exist yet are accepted too,
    // since a write may create them, and so is a ".." that stays inside. A link in the last place
    // is refused even when it leads to a file within the root.
    std::string name, message;
  } cases[] = {
      {"a/b/file.txt", ""},
      {"a/b/not-yet/file.txt", ""},
      {"a/../a/b/file.txt", ""},
      {"", ""},
      {"a/b/file-link.txt", "A project path now points outside the connected folder."},
      {"inside-link/b/file.txt", "A project directory was replaced by a link."},
      {"outside-link/file.txt", "A project path now points outside the connected folder."},
      {"a/deep-link/file.txt", "A project path now points outside the connected folder."},
      {"a/../../x.txt", "A project path now points outside the connected folder."},
      {outside.string() + "/x.txt", "A project path now points outside the connected folder."},
      {(root_link / "a" / "b" / "file.txt").string(), "A project directory was replaced by a link."},
  };
  for (const auto& [name, message] : cases) {
    try {
      auto target = safe_target(root_link, name);
      EXPECT_EQ(message, "") << name;
      // Paths compare by their text, so the result must be the real root, not the link, joined
      // with the name as given, including any "..".
      if (!name.empty() && name.front() != '/') EXPECT_EQ(target, root / name) << name;
    } catch (const UserError& error) {
      EXPECT_EQ(message, error.what()) << name;
    }
  }
  fs::remove_all(outside);
}

}  // namespace
}  // namespace quorvel::project

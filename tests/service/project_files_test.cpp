/*
 * Builds real folders on disk and checks two things: which files `inventory` lists with their
 * digests, and which paths `safe_target` accepts. For most inventory cases a table entry fills a
 * fresh temporary folder through Tree, and the result is compared as a count, a list of keys or
 * the exact text of the refusal. Separate tests cover what a table entry can't express, such as a
 * named pipe, a tree deeper than the path limit and an environment switch. The `safe_target` cases
 * share one tree of folders and links, and expect either a resolved path or a refusal.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <cstdlib>
#include <functional>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "service/project_files.h"
#include "support/temp_folder.h"

namespace quorvel::service {
namespace {

// Refusals are compared as whole sentences, so a changed word in the service's message fails these
// tests.
const std::string too_many = "Choose a smaller project subfolder (up to 150 source files / 700 KB).";
const std::string empty = "This folder contains no supported source files.";
const std::string linked = "Linked source files are not supported.";
const std::string outside = "A project path now points outside the connected folder.";
const std::string linked_folder = "A project directory was replaced by a link.";

// Builds project folders for the cases below.
class Tree {
 public:
  explicit Tree(const fs::path& root) : root_(root) {}
  // The filler is plain ASCII and so valid UTF-8, which leaves only the name and the size to
  // decide the outcome.
  Tree& file(const std::string& name, std::size_t bytes = 10) { return raw(name, std::string(bytes, 'a')); }
  // Counting from 1000 keeps the numbers at four digits, so names sort in the order they were
  // made: 150 files run from f1000.txt to f1149.txt.
  Tree& files(int count, std::size_t bytes = 10, const std::string& prefix = "f") {
    for (int i = 0; i < count; ++i) file(prefix + std::to_string(1000 + i) + ".txt", bytes);
    return *this;
  }
  // The target is stored as given and need not exist. A relative one is resolved from the link's
  // own folder, not from the root.
  Tree& link(const std::string& name, const fs::path& target) {
    fs::create_directories((root_ / name).parent_path());
    fs::create_symlink(target, root_ / name);
    return *this;
  }
  Tree& raw(const std::string& name, const std::string& content) {
    fs::create_directories((root_ / name).parent_path());
    platform::files::WriteOptions quick;
    quick.sync = false;  // thousands of small files; durability is not under test
    platform::files::atomic_write(root_ / name, content, quick);
    return *this;
  }

 private:
  fs::path root_;
};

// The map iterates in byte order, so expected lists must be written that way, with upper case
// before lower case.
std::vector<std::string> keys(const std::map<std::string, std::string>& inventory) {
  std::vector<std::string> names;
  for (const auto& [key, digest] : inventory) names.push_back(key);
  return names;
}

// One row of the table. A row with `error` expects a refusal; otherwise `keys` is compared when it
// has entries, and `count` when it has none.
struct InventoryCase {
  const char* what;
  std::function<void(Tree&)> build;
  std::string error = {};              // the refusal; none when the call succeeds
  std::vector<std::string> keys = {};  // the listed keys, when given
  std::size_t count = 0;               // else the number listed
  bool exclude_svg = false;
};

// The limits are decimal: five files of 140,000 bytes make exactly 700,000 and pass, and one more
// byte is refused. In "size before count", zz.txt is both the 151st file and one byte too large,
// and the size refusal must win.
const InventoryCase inventory_cases[] = {
    {.what = "150 files", .build = [](Tree& f) { f.files(150); }, .count = 150},
    {.what = "a 151st file", .build = [](Tree& f) { f.files(151); }, .error = too_many},
    {.what = "left-out names do not count",
     .build =
         [](Tree& f) {
           // The 150 plain files already fill the limit, so if even one of the twelve names after
           // them were counted, the call would be refused.
           f.files(150)
               .file(".hidden.js")
               .file("package-lock.json")
               .file("Private.md")
               .file("SECRET.txt")
               .file("app-credentials.json")
               .file("Makefile")
               .file("logo.png")
               .file("trailing.")
               .file("node_modules/x.js")
               .file("src/build/x.js")
               .file("src/.cache/x.js")
               .file("deep/er/dist/x.js");
         },
     .count = 150},
    {.what = "exactly 150,000 bytes", .build = [](Tree& f) { f.file("sub/big.txt", 150000); }, .keys = {"sub/big.txt"}},
    {.what = "150,001 bytes, named bare",
     .build = [](Tree& f) { f.file("sub/big.txt", 150001); },
     .error = "A source file exceeds the current 150 KB project limit: big.txt"},
    {.what = "size before count",
     .build = [](Tree& f) { f.files(150).file("zz.txt", 150001); },
     .error = "A source file exceeds the current 150 KB project limit: zz.txt"},
    {.what = "exactly 700,000 bytes in all", .build = [](Tree& f) { f.files(4, 140000).file("last.txt", 140000); }, .count = 5},
    {.what = "700,001 bytes in all", .build = [](Tree& f) { f.files(4, 140000).file("last.txt", 140001); }, .error = too_many},
    {.what = "a link with a supported name", .build = [](Tree& f) { f.file("real.txt").link("alias.txt", "real.txt"); }, .error = linked},
    {.what = "a dangling link", .build = [](Tree& f) { f.file("real.txt").link("gone.md", "nowhere.md"); }, .error = linked},
    {.what = "a link with another name, and one to a folder",
     .build = [](Tree& f) { f.file("real.txt").file("sub/a.js").link("alias.bin", "real.txt").link("folder.js", "sub"); },
     .keys = {"real.txt", "sub/a.js"}},
    {.what = "Latin-1 text",
     .build = [](Tree& f) { f.raw("caf\xc3\xa9.txt", "caf\xe9"); },
     .error = "The source file caf\xc3\xa9.txt is not valid UTF-8: byte 0xe9 at position 3 cannot be decoded."},
    {.what = "suffixes in any case, fragments only in file names",
     .build = [](Tree& f) { f.file("README.MD").file("ICON.SVG").file("secret/a.js").file("private/b.JSON"); },
     .keys = {"ICON.SVG", "README.MD", "private/b.JSON", "secret/a.js"}},
    {.what = "SVG left out on request",
     .build = [](Tree& f) { f.file("README.MD").file("ICON.SVG"); },
     .keys = {"README.MD"},
     .exclude_svg = true},
    {.what = "only left-out files", .build = [](Tree& f) { f.file("Makefile").file(".env.json"); }, .error = empty},
};

TEST(Inventory, BoundsAndRefusals) {
  for (const InventoryCase& c : inventory_cases) {
    // A new folder for each case keeps files of one case out of the next one's count.
    testing::TempFolder folder;
    Tree builder(folder.path());
    c.build(builder);
    // Both wrong outcomes are caught: a success where a refusal was due fails on the non-empty
    // `c.error`, and an unexpected refusal fails because its text differs from the empty string.
    try {
      const auto result = inventory(folder.path(), false, c.exclude_svg);
      EXPECT_EQ(c.error, "") << c.what;
      if (c.keys.empty()) {
        EXPECT_EQ(result.size(), c.count) << c.what;
      } else {
        EXPECT_EQ(keys(result), c.keys) << c.what;
      }
    } catch (const UserError& error) {
      EXPECT_EQ(error.what(), c.error) << c.what;
    }
  }
}

// The root is given as a link, yet the keys start below the folder it leads to. The expected
// digests are taken over the same bytes that were written, including the two-byte character in
// b.py.
TEST(Inventory, DigestsOfTheBytesKeyedFromTheResolvedRoot) {
  testing::TempFolder folder;
  Tree(folder / "project").raw("a.md", "# Title\n");
  fs::create_directories(folder / "project" / "src" / "deep");
  Tree(folder / "project").raw("src/deep/b.py", "print('\xc3\xa9')\n");
  fs::create_symlink(folder / "project", folder / "alias");
  const auto result = inventory(folder / "alias");
  EXPECT_EQ(result, (std::map<std::string, std::string>{
                        {"a.md", platform::crypto::sha256_hex("# Title\n")},
                        {"src/deep/b.py", platform::crypto::sha256_hex("print('\xc3\xa9')\n")}}));
}

TEST(Inventory, EmptyOrMissingFolders) {
  testing::TempFolder folder;
  // A folder that doesn't exist is treated like an empty one: an empty map when the second
  // argument is true, and the same refusal when it is left out.
  for (const fs::path& root : {folder.path(), folder / "missing"}) {
    EXPECT_TRUE(inventory(root, true).empty());
    try {
      inventory(root);
      ADD_FAILURE() << root;
    } catch (const UserError& error) {
      EXPECT_EQ(error.what(), empty);
    }
  }
}

// The rules on folder names apply to what lies below the root. A root the user chose is walked
// whatever its own name.
TEST(Inventory, RootNamedLikeASkippedOrHiddenFolderIsWalked) {
  testing::TempFolder folder;
  for (const char* name : {"build", ".hidden", "node_modules"}) {
    Tree(folder / name).file("a.js");
    EXPECT_EQ(keys(inventory(folder / name)), std::vector<std::string>{"a.js"}) << name;
  }
}

// Opening a pipe for reading normally waits for a writer, so a wrong implementation would hang
// here rather than fail. The .txt suffix matters, since the name alone would not exclude the pipe.
TEST(Inventory, NeverBlocksOnANamedPipe) {
  testing::TempFolder folder;
  Tree(folder.path()).file("a.txt");
  ASSERT_EQ(::mkfifo((folder / "pipe.txt").c_str(), 0600), 0);
  EXPECT_EQ(keys(inventory(folder.path())), std::vector<std::string>{"a.txt"});
}

// A tree deeper than the system's path limit: what lies beyond it is passed over, as a
// folder that cannot be listed is, and the rest is listed.
TEST(Inventory, TreeDeeperThanThePathLimitIsListedUpToIt) {
  testing::TempFolder folder;
  Tree(folder.path()).file("index.html");
  // The tree is built through directory descriptors, one short name at a time, because a call
  // given the full path would fail once it passed PATH_MAX.
  int level = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY);
  std::size_t depth = folder.path().native().size();
  while (depth < PATH_MAX + 200) {
    ASSERT_EQ(::mkdirat(level, "abcdefghij", 0700), 0);
    const int deeper = ::openat(level, "abcdefghij", O_RDONLY | O_DIRECTORY);
    // Each level adds 11 bytes, ten letters and a slash. Starting 300 bytes before the limit
    // leaves about 25 levels whose a.txt still has a usable path, hence the loose check for more
    // than 10 entries below.
    if (depth > PATH_MAX - 300)  // files at the last levels that can be looked up, and beyond
      for (const char* name : {"a.txt", "pic.png"}) ::close(::openat(level, name, O_WRONLY | O_CREAT, 0600));
    ::close(level);
    // The child is opened before its parent is closed, since `openat` needs the parent's
    // descriptor.
    level = deeper;
    depth += 11;
  }
  ::close(level);
  const auto listed = inventory(folder.path());
  EXPECT_EQ(listed.count("index.html"), 1u);
  EXPECT_GT(listed.size(), 10u);
  EXPECT_NO_THROW(resources(folder.path()));
}

TEST(Inventory, RepositorySourceSwitchTakesOnlyTheExactValue) {
  testing::TempFolder folder;
  Tree(folder.path()).file("a.sql").file("b.txt");
  // Holds only if the variable isn't already set in the environment the tests run in.
  EXPECT_FALSE(SUFFIXES().contains(".sql"));
  for (const char* value : {"true", "01", ""}) {
    ::setenv("TAMSORIC_REPOSITORY_SOURCE", value, 1);
    EXPECT_EQ(keys(inventory(folder.path())), std::vector<std::string>{"b.txt"}) << value;
  }
  ::setenv("TAMSORIC_REPOSITORY_SOURCE", "1", 1);
  EXPECT_EQ(keys(inventory(folder.path())), (std::vector<std::string>{"a.sql", "b.txt"}));
  // The suffix set follows the variable at the time of the call, as the opposite check at the top
  // of this test shows. The variable belongs to the whole process, so it is removed afterwards to
  // keep later tests on the normal set.
  EXPECT_TRUE(SUFFIXES().contains(".sql"));
  ::unsetenv("TAMSORIC_REPOSITORY_SOURCE");
}

TEST(SafeTarget, LinksAtEveryLevelAndClimbingOut) {
  testing::TempFolder folder;
  // The temporary folder may itself be reached through a link. Results are compared as text, so
  // the expected paths must start from the resolved one.
  const fs::path base = fs::canonical(folder.path()) / "project";
  Tree(base).file("sub/file.txt").file("sub/inner/x.txt").link("link-in", "sub").link("file-link", "sub/file.txt");
  Tree(base).link("link-out", folder.path() / "elsewhere").link("sub/inner/deep-link", base / "sub");
  Tree(folder.path()).file("elsewhere/x.txt");
  fs::create_symlink(base, folder / "alias");
  const fs::path alias = folder / "alias";

  // A link as the last part is refused as pointing outside, even when it leads to a place inside,
  // like link-in. A link to an inside folder in the middle of the path gets the other sentence.
  // Climbing out with ".." is accepted if the path ends inside again, and the ".." parts stay in
  // the result, while doubled slashes and "." are dropped.
  const struct {
    fs::path root;
    fs::path name;
    // One field can serve both outcomes because an expected path is absolute and can't be mistaken
    // for a sentence.
    std::string expected;  // the returned path, or the refusal
  } cases[] = {
      {base, "sub/file.txt", (base / "sub/file.txt").string()},
      {base, "sub/missing/deeper.txt", (base / "sub/missing/deeper.txt").string()},
      {base, "", base.string()},
      {base, ".", base.string()},
      {base, "sub//./file.txt/", (base / "sub/file.txt").string()},
      {base, "sub/../sub/file.txt", (base / "sub/../sub/file.txt").string()},
      {alias, "sub/file.txt", (base / "sub/file.txt").string()},
      {base, (base / "sub/file.txt"), (base / "sub/file.txt").string()},
      {base, "sub/../../elsewhere/x.txt", outside},
      {base, "sub/inner/../../../project/sub/file.txt", (base / "sub/inner/../../../project/sub/file.txt").string()},
      {base, "/etc/passwd", outside},
      {base, "file-link", outside},
      {base, "link-in", outside},
      {base, "link-out/x.txt", outside},
      {base, "link-in/file.txt", linked_folder},
      {base, "sub/inner/deep-link/file.txt", linked_folder},
      {base, alias / "sub/file.txt", linked_folder},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(safe_target(c.root, c.name).string(), c.expected) << c.name;
    } catch (const UserError& error) {
      EXPECT_EQ(error.what(), c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvel::service

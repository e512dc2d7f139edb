// The repository-source inventory: its wider bounds exactly at their edges, the names
// it passes over, links, non-UTF-8 text and the order of its walk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/crypto.h"
#include "platform/files.h"
#include "service/tamsoric_source.h"
#include "support/refusal.h"
#include "support/temp_folder.h"

namespace quorvel::service::tamsoric_source {
namespace {

namespace fs = std::filesystem;
using testing::refusal;

// The size message is only a prefix; the tests append the file's path relative to the root, such
// as assets/big.json.
const std::string TOO_MANY = "Select a smaller milestone: repository source exceeds 1024 files / 16 MB.";
const std::string TOO_LARGE = "Select a smaller milestone: source file exceeds 2 MB: ";
const std::string EMPTY = "This folder contains no supported source files.";
const std::string LINKED = "Linked source files are not supported.";

// GoogleTest makes a new fixture object for each test, so each one starts with its own temporary
// folder. The "repo" folder inside it doesn't exist until a test creates it or puts a file there.
class RepositorySource : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& content) {
    fs::create_directories((root() / name).parent_path());
    platform::files::WriteOptions quick;
    quick.sync = false;  // many files; durability is not under test
    platform::files::atomic_write(root() / name, content, quick);
  }
  // A call with a literal 0 picks this overload, because converting an integer ranks above
  // building a string from a null pointer.
  void put(const std::string& name, std::size_t bytes = 1) { put(name, std::string(bytes, 'a')); }
  std::vector<std::string> keys(bool allow_empty = false, bool exclude_svg = false) {
    std::vector<std::string> names;
    for (const auto& [key, digest] : inventory(root(), allow_empty, exclude_svg)) names.push_back(key);
    return names;
  }
  std::string refused() { return refusal([&] { inventory(root()); }); }
  fs::path root() const { return folder.path() / "repo"; }

  testing::TempFolder folder;
};

TEST_F(RepositorySource, OneFileByItsRelativePathAndDigest) {
  put("src/app.ts", "export const a = 1;\n");
  put("crlf.txt", "a\r\nb\r\n");
  put("lf.txt", "a\nb\n");
  auto listed = inventory(root());
  // Must stop the test on failure: `operator[]` below would quietly insert an empty digest for a
  // missing key.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed["src/app.ts"], platform::crypto::sha256_hex("export const a = 1;\n"));
  // Line ends are not normalised before hashing, so the same text with CRLF and LF gives two
  // digests.
  EXPECT_NE(listed["crlf.txt"], listed["lf.txt"]);
  EXPECT_EQ(inventory(root() / "src" / ".." / "src"), (std::map<std::string, std::string>{{"app.ts", listed["src/app.ts"]}}));
}

TEST_F(RepositorySource, BoundsAtTheirEdges) {
  put("big/exact.json", 2'000'000);
  EXPECT_EQ(keys(), std::vector<std::string>{"big/exact.json"});
  put("assets/big.json", 2'000'001);
  EXPECT_EQ(refused(), TOO_LARGE + "assets/big.json");
  // The oversized file has to go before the total is tested, or its own refusal would hide the
  // other one.
  fs::remove(root() / "assets" / "big.json");
  for (int i = 0; i < 6; ++i) put("t/" + std::to_string(i) + ".txt", 2'000'000);
  // With exact.json and the six files above, 14,000,000 bytes are in place. This adds 1,999,999
  // and u/last.txt one more, which makes 16,000,000 in nine files. The one byte of u/more.txt then
  // exceeds the total.
  put("t/z.txt", 2'000'000 - 1);
  put("u/last.txt", 1);
  EXPECT_EQ(keys().size(), 9u);  // 16,000,000 bytes exactly
  put("u/more.txt", 1);
  EXPECT_EQ(refused(), TOO_MANY);
}

TEST_F(RepositorySource, ThousandTwentyFourFilesAndNotOneMore) {
  for (int i = 0; i < 1024; ++i) put("f/" + std::to_string(10000 + i) + ".md");
  EXPECT_EQ(keys().size(), 1024u);
  // An empty file adds no bytes but still counts as the 1025th file, so this refusal can only come
  // from the count.
  put("f/zz.md", 0);
  EXPECT_EQ(refused(), TOO_MANY);
}

TEST_F(RepositorySource, NamesPassedOverAndIncluded) {
  for (const char* name : {"package-lock.json", "Secrets.yaml", "private.ts", "db-credentials.json", "Makefile",
                           "Dockerfile", "archive.tar.gz", ".eslintrc.json", "x.", ".github/a.js", ".quorvel/a.js",
                           "node_modules/a.js", "build/a.js", "coverage/a.js", "__pycache__/a.py", "src/.hidden/a.js"})
    put(name);
  // Folder names are matched by case, so "Build" is walked although "build" is passed over, while
  // suffixes match in either case.
  for (const char* name : {"README.MD", "App.JSX", "Build/a.js", "dist/a.js", "q.sql", "Logo.SVG"}) put(name);
  EXPECT_EQ(keys(), (std::vector<std::string>{"App.JSX", "Build/a.js", "Logo.SVG", "README.MD", "dist/a.js", "q.sql"}));
  EXPECT_EQ(keys(false, true), (std::vector<std::string>{"App.JSX", "Build/a.js", "README.MD", "dist/a.js", "q.sql"}));
}

// Links to folders, and links whose name would be passed over anyway, are ignored. A link with a
// supported, visible name refuses the whole inventory, whether or not its target exists.
TEST_F(RepositorySource, Links) {
  put("a.js");
  fs::create_directories(folder.path() / "outside");
  put("../outside/o.js");
  fs::create_symlink(folder.path() / "outside", root() / "linked");
  fs::create_symlink(root() / "a.js", root() / "tool.exe");
  fs::create_symlink(root() / "a.js", root() / ".hidden.js");
  EXPECT_EQ(keys(), std::vector<std::string>{"a.js"});
  fs::create_symlink(root() / "a.js", root() / "index.js");
  EXPECT_EQ(refused(), LINKED);
  // Removed so that the next refusal can only come from the dangling link.
  fs::remove(root() / "index.js");
  fs::create_symlink(root() / "missing.js", root() / "dangling.js");
  EXPECT_EQ(refused(), LINKED);
}

TEST_F(RepositorySource, TextThatIsNotUtf8FailsTheInventory) {
  put("legacy.txt", "caf\xE9");
  EXPECT_NE(refused(), "");
  fs::remove(root() / "legacy.txt");
  put("bom.txt", "\xEF\xBB\xBFtext");
  EXPECT_EQ(keys(), std::vector<std::string>{"bom.txt"});
  // These three bytes encode the surrogate U+D800, which UTF-8 forbids although the byte pattern
  // looks well formed. The byte order mark above is valid and accepted.
  put("surrogate.txt", "\xED\xA0\x80");
  EXPECT_NE(refused(), "");
}

TEST_F(RepositorySource, EmptyFoldersAndRootsThatAreNone) {
  fs::create_directories(root());
  EXPECT_EQ(refused(), EMPTY);
  EXPECT_TRUE(keys(true).empty());
  put("Makefile");
  EXPECT_EQ(refused(), EMPTY);
  // A missing root and a root that is a regular file both count as holding no sources.
  EXPECT_EQ(refusal([&] { inventory(folder.path() / "absent"); }), EMPTY);
  EXPECT_EQ(refusal([&] { inventory(root() / "Makefile"); }), EMPTY);
  EXPECT_TRUE(inventory(folder.path() / "absent", true).empty());
  ASSERT_EQ(::mkfifo((root() / "pipe.js").c_str(), 0600), 0);
  EXPECT_EQ(refused(), EMPTY);  // a named pipe is never opened
}

TEST_F(RepositorySource, KeysInCodePointOrderFilesBeforeSubfolders) {
  for (const char* name : {"b.js", "B.js", "a.js", "lib/x.js", "lib/A/y.js"}) put(name);
  // The result is a map ordered by the whole key, so lib/A/y.js comes before lib/x.js because "A"
  // sorts below "x".
  EXPECT_EQ(keys(), (std::vector<std::string>{"B.js", "a.js", "b.js", "lib/A/y.js", "lib/x.js"}));
}

TEST_F(RepositorySource, AHiddenRootIsWalked) {
  fs::create_directories(folder.path() / ".repo");
  platform::files::atomic_write(folder.path() / ".repo" / "a.js", "x");
  EXPECT_EQ(inventory(folder.path() / ".repo").size(), 1u);
}

}  // namespace
}  // namespace quorvel::service::tamsoric_source

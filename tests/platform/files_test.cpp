/*
 * Checks the file helpers against a real file system: atomic writes, the several ways of reading,
 * containment in a folder, link detection and UTF-8 checking. Each test that needs files makes its
 * own temporary folder and puts regular files, folders, links or named pipes in it. The readers
 * differ in how they answer something unsuitable, some by throwing FolderUnavailable and some with
 * an empty optional, and the tests pin which does which. The tests rely on POSIX calls for modes,
 * pipes and links.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <functional>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "support/temp_folder.h"

namespace quorvel::platform::files {
namespace {

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to compare with a list. Names
  // starting with a dot are included, so a hidden leftover would show too.
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. If
  // stat fails, the zeroed structure gives 0.
  return info.st_mode & 07777;
}

// Sets the umask for a scope and puts the earlier one back at its end, also when a failed ASSERT
// returns early. The umask belongs to the whole process, so without this it would leak into later
// tests.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(AtomicWrite, ReplacesTheTargetWithTheAskedMode) {
  testing::TempFolder folder;
  // This mask would turn a requested 0666 into 0640, so the last case passes only if the mode is
  // set regardless of the umask.
  UmaskScope umask(027);
  const struct {
    fs::perms mode;
    mode_t expected;
  } cases[] = {
      {WriteOptions{}.mode, 0600},  // the service's files are private by default
      {fs::perms(0640), 0640},
      {fs::perms(0666), 0666},      // exactly, whatever the umask
  };
  for (const auto& c : cases) {
    const fs::path target = folder / "state.json";
    // The target first exists with the default mode, so the second write must apply the asked mode
    // and not keep the old file's.
    atomic_write(target, "old");
    WriteOptions options;
    options.mode = c.mode;
    atomic_write(target, "new content", options);
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_EQ(mode_of(target), c.expected);
    fs::remove(target);
  }
  // Every target was removed, so any name still here would be a leftover of the writes.
  EXPECT_TRUE(names_in(folder.path()).empty());
}

TEST(AtomicWrite, FailureLeavesNoTemporaryFile) {
  testing::TempFolder folder;
  fs::create_directory(folder / "a-folder");
  const struct {
    fs::path target;
    std::string detail;
  } cases[] = {
      {folder / "missing" / "state.json", "No such file or directory"},
      {folder / "a-folder", "Is a directory"},
  };
  // One target lacks its parent folder, the other is itself a folder. Both must fail with the
  // target's path and the system's reason, and leave the folder as it was.
  for (const auto& c : cases) {
    try {
      atomic_write(c.target, "content");
      ADD_FAILURE() << c.target;
    } catch (const FolderUnavailable& error) {
      EXPECT_EQ(error.what(), c.target.string() + ": " + c.detail);
    }
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"a-folder"});
    EXPECT_TRUE(names_in(folder / "a-folder").empty());
  }
}

TEST(ReadFile, MissingFilesAndFolders) {
  testing::TempFolder folder;
  // The explicit length keeps the bytes after the zero; built from the bare literal, the string
  // would end at "a".
  atomic_write(folder / "file", std::string("a\0b", 3));
  EXPECT_EQ(read_file(folder / "file"), std::string("a\0b", 3));
  EXPECT_EQ(read_file_if_exists(folder / "absent"), std::nullopt);
  // A path below a regular file fails with a different system error than a missing name, yet
  // counts as absent too.
  EXPECT_EQ(read_file_if_exists(folder / "file" / "below"), std::nullopt);
  EXPECT_THROW(read_file(folder / "absent"), FolderUnavailable);
  EXPECT_THROW(read_file_if_exists(folder.path()), FolderUnavailable);  // a folder is there, not absent
}

// A named pipe would hold a blocking reader until a writer came: every read and digest refuses it at once.
TEST(ReadFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  testing::TempFolder folder;
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  const std::function<void(const fs::path&)> readers[] = {
      [](const fs::path& path) { read_file(path); },
      [](const fs::path& path) { read_file_if_exists(path); },
      [](const fs::path& path) { crypto::file_sha256_hex(path); },
  };
  for (const auto& read : readers) {
    // The pipe has no writer, so a reader that opened it in the ordinary blocking way would hang
    // the test here.
    for (const fs::path& path : {folder / "pipe", folder.path()}) {
      try {
        read(path);
        ADD_FAILURE() << path;
      } catch (const FolderUnavailable& error) {
        EXPECT_EQ(error.what(), path.string() + ": not a regular file");
      }
    }
  }
  atomic_write(folder / "file", "content");
  EXPECT_EQ(crypto::file_sha256_hex(folder / "file"), crypto::sha256_hex("content"));
}

TEST(ReadStream, TakesWhatAPipeGives) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Four bytes fit in the pipe's buffer, so this write finishes before anyone reads.
  ASSERT_EQ(::write(ends[1], "key\n", 4), 4);
  ::close(ends[1]);
  // The write end is already closed, so the reader finds the end after "key\n"; with it open,
  // reading to the end would wait for more.
  EXPECT_EQ(read_stream("/dev/fd/" + std::to_string(ends[0])), "key\n");
  ::close(ends[0]);
}

TEST(ReadRegularFile, NeverBlocksAndNeverFollowsALink) {
  testing::TempFolder folder;
  atomic_write(folder / "file", "content");
  fs::create_symlink(folder / "file", folder / "link");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(folder / "file"), "content");
  // Something present but not a regular file gives no value, while a link or a missing name
  // throws, even when the link leads to a good file.
  EXPECT_EQ(read_regular_file(folder / "pipe"), std::nullopt);
  EXPECT_EQ(read_regular_file(folder.path()), std::nullopt);
  EXPECT_THROW(read_regular_file(folder / "link"), FolderUnavailable);
  EXPECT_THROW(read_regular_file(folder / "absent"), FolderUnavailable);
}

// What was examined is what is read: a file put in its place since is not.
TEST(ReadSeenFile, ReadsOnlyTheFileThatWasExamined) {
  testing::TempFolder folder;
  atomic_write(folder / "file", "examined");
  // Holds what lstat saw of the first file. The same record is used for all three reads, while the
  // name comes to stand for another file and then for a pipe.
  struct stat seen {};
  ASSERT_EQ(::lstat((folder / "file").c_str(), &seen), 0);
  EXPECT_EQ(read_seen_file(folder / "file", seen), "examined");
  atomic_write(folder / "file", "replaced");  // a new file renamed over the name
  EXPECT_EQ(read_seen_file(folder / "file", seen), std::nullopt);
  fs::remove(folder / "file");
  ASSERT_EQ(::mkfifo((folder / "file").c_str(), 0600), 0);
  EXPECT_EQ(read_seen_file(folder / "file", seen), std::nullopt);
}

TEST(Within, PartsTheSystemCannotLookUpCountAsMissing) {
  testing::TempFolder folder;
  fs::create_directories(folder / "root" / "inner");
  fs::create_directory_symlink(folder.path(), folder / "root" / "up");
  // 300 bytes is more than the 255 that common file systems allow for one name.
  const std::string too_long(300, 'a');
  // Grows to 556 parts of nine bytes, 5004 in all: each name is short, but the whole is longer
  // than Linux's path limit of 4096 bytes.
  std::string too_deep;
  while (too_deep.size() < 5000) too_deep += "abcdefgh/";
  // Dots after a missing part still count: from root/<long name>, two steps up lead to the folder
  // above root, so "x" lies outside. The link "up" leads to that same folder, so what follows it
  // is outside as well.
  const struct {
    fs::path path;
    bool inside;
  } cases[] = {
      {folder / "root" / too_long, true},
      {folder / "root" / "inner" / too_long / "x", true},
      {folder / "root" / too_deep, true},
      {folder / "root" / too_long / ".." / ".." / "x", false},
      {folder / "root" / "up" / too_long, false},  // the link before the long name still resolves
  };
  for (const auto& item : cases) {
    EXPECT_EQ(within(item.path, folder / "root"), item.inside) << item.path.string().substr(0, 80);
  }
}

TEST(IsLink, OnlySymbolicLinks) {
  testing::TempFolder folder;
  atomic_write(folder / "file", "x");
  fs::create_symlink(folder / "file", folder / "link");
  fs::create_symlink(folder / "nowhere", folder / "dangling");
  EXPECT_TRUE(is_link(folder / "link"));
  // The link itself is examined, not its target, so one that leads nowhere still counts.
  EXPECT_TRUE(is_link(folder / "dangling"));
  EXPECT_FALSE(is_link(folder / "file"));
  // A missing name is simply not a link; it raises no error.
  EXPECT_FALSE(is_link(folder / "absent"));
}

TEST(Utf8, StrictValidityAndReplacementPerMaximalPart) {
  // One replacement mark stands for the longest start of a valid sequence, or else for a single
  // byte. F0 9F 98 is a good start cut short and gives one mark; in ED A0 80 the second byte may
  // not follow ED, so each byte gets its own, three in all. The offset counts bytes, not
  // characters: after the three-byte euro sign, FF is at 3.
  const struct {
    std::string bytes;
    bool valid;
    std::string replaced;  // as the reference decoder gives with errors="replace"
    std::optional<std::size_t> first_invalid;
  } cases[] = {
      {"plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},
      {"\xe9t\xe9", false, "\xef\xbf\xbdt\xef\xbf\xbd", 0},                                         // Latin-1
      {"\xf0\x9f\x98", false, "\xef\xbf\xbd", 0},                                                    // cut short
      {"\xed\xa0\x80x", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx", 0},                          // surrogate
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd", 0},                                            // overlong
      {"a\xf4\x90\x80\x80" "b", false, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "b", 1},  // above U+10FFFF
      {"\xe2\x82\xac\xff", false, "\xe2\x82\xac\xef\xbf\xbd", 3},
      {"", true, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(first_invalid_utf8(c.bytes), c.first_invalid) << c.bytes;
    EXPECT_EQ(utf8_replace_invalid(c.bytes), c.replaced) << c.bytes;
  }
}

}  // namespace
}  // namespace quorvel::platform::files

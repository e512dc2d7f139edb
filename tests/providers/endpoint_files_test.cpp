// The endpoint agent's working-copy file tools: bounds, paths that are refused,
// searches, and writes that never leave a file half written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "platform/errors.h"
#include "platform/files.h"
#include "providers/endpoint_agent.h"
#include "support/full_disk.h"
#include "support/refusal.h"
#include "support/temp_folder.h"

namespace quorvel::providers::endpoint_agent {
namespace {

using testing::refusal;

// Runs the working-copy file tools against a real temporary folder and pins their exact answers
// and refusal sentences. A test lays out files with put, calls a tool through the fixture, then
// compares the JSON result, the refusal text or the bytes left on disk. The limits are probed on
// both sides: characters for Read ranges and Write content, bytes for the size of a file to be
// read. Because sentences are compared whole, they also show which check comes first when an input
// breaks several rules.
const std::string HIDDEN = "Hidden files are unavailable through working-copy tools.";
// Also the answer for a path whose last part is a symbolic link, even when its target lies inside
// the copy.
const std::string OUTSIDE = "A project path now points outside the connected folder.";
// Given when a folder along the path is a link, as opposed to the file at its end.
const std::string LINKED_FOLDER = "A project directory was replaced by a link.";
const std::string SPECIAL = "Named pipes, sockets and devices are unavailable through working-copy tools.";
const std::string RANGE = "Invalid read range.";
// One sentence covers no match, several matches and an empty old_string.
const std::string EDIT_ONCE = "Edit text must match exactly once. Read the latest file before retrying.";
// Shared by Write, for its content argument, and by Edit, for the text that results from the
// replacement.
const std::string WRITE_LIMIT = "Write content must be text up to 500,000 characters.";

class FileTools : public ::testing::Test {
 protected:
  // The copy sits one level below the temporary folder, so tests can place files beside it that
  // are outside the copy yet still temporary. The path is made canonical first, so a link in the
  // temporary folder's own path cannot affect the results.
  FileTools() : root_(fs::canonical(folder_.path()) / "copy") { fs::create_directories(root_); }

  // Binary mode keeps CR and LF exactly as given. The stream is a temporary that closes at the end
  // of the statement, so the bytes are written out before a tool runs.
  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }
  // Reads the disk without going through the Read tool, so line ends show up untranslated.
  std::string bytes(const std::string& name) { return platform::files::read_file(root_ / name); }
  Json tool(const std::string& name, const Json& args) { return file_tool(root_, name, args); }
  std::string refused(const std::string& name, const Json& args) {
    return refusal([&] { tool(name, args); });
  }
  Json read(const Json& args) { return tool("Read", args); }

  // Must stay declared before root_: members are built in declaration order, and root_ is computed
  // from this folder's path.
  testing::TempFolder folder_;
  fs::path root_;
};

TEST_F(FileTools, DefinitionsAsTheModelSeesThem) {
  std::vector<std::string> names;
  for (const auto& tool : FILES()) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Read", "Write", "Edit", "Glob", "Grep"}));
  // Comparing the serialized text instead of the JSON value also pins key order and spacing.
  EXPECT_EQ(platform::json_text(FILES()[0]["inputSchema"]),
            R"({"type": "object", "properties": {"file_path": {"type": "string"}, "offset": {"type": "integer", "minimum": 0}, )"
            R"("limit": {"type": "integer", "minimum": 1, "maximum": 24000}}, "required": ["file_path"], "additionalProperties": false})");
}

TEST_F(FileTools, ReadSlicesCharactersOfTranslatedText) {
  // The CRLF and the lone CR each become one LF, so "thr" starts at offset 8, the two-byte letter
  // is offset 11 and the four-byte emoji is offset 12.
  put("a.txt", "one\r\ntwo\rthr\xc3\xa9\xf0\x9f\x98\x80");  // 13 characters after translation
  EXPECT_EQ(read({{"file_path", "a.txt"}}), (Json{{"text", "one\ntwo\nthr\xc3\xa9\xf0\x9f\x98\x80"}, {"nextOffset", nullptr}}));
  EXPECT_EQ(read({{"file_path", "a.txt"}, {"offset", 11}, {"limit", 1}}),
            (Json{{"text", "\xc3\xa9"}, {"nextOffset", 12}}));
  // Offsets 9 to 12 reach the last character exactly, so nextOffset is null and not 13.
  EXPECT_EQ(read({{"file_path", "a.txt"}, {"offset", 9}, {"limit", 4}}),
            (Json{{"text", "hr\xc3\xa9\xf0\x9f\x98\x80"}, {"nextOffset", nullptr}}));
  // Starting at or past the end gives empty text, not a refusal. The largest unsigned 64-bit value
  // checks that adding the limit to the offset does not wrap round to a valid range.
  for (const Json& offset : {Json(13), Json(14), Json(18'446'744'073'709'551'615ull)})
    EXPECT_EQ(read({{"file_path", "a.txt"}, {"offset", offset}}), (Json{{"text", ""}, {"nextOffset", nullptr}}));
  EXPECT_EQ(read({{"file_path", "a.txt"}, {"limit", 24000}})["nextOffset"], nullptr);

  // An explicit null is refused and does not stand for a default, and true does not pass as 1.
  for (const Json& limit : {Json(24001), Json(0), Json(true), Json(5.5), Json("100"), Json(nullptr),
                          Json(std::numeric_limits<double>::infinity())})
    EXPECT_EQ(refused("Read", {{"file_path", "a.txt"}, {"limit", limit}}), RANGE) << limit;
  // A whole-valued float such as 2.0 is still not an integer here.
  for (const Json& offset : {Json(-1), Json(nullptr), Json(false), Json(2.0)})
    EXPECT_EQ(refused("Read", {{"file_path", "a.txt"}, {"offset", offset}}), RANGE) << offset;
  // The file is read before the range is looked at.
  EXPECT_NE(refused("Read", {{"file_path", "missing.txt"}, {"limit", 0}}), RANGE);
}

TEST_F(FileTools, ReadAndEditBoundsInBytes) {
  // Exactly 2,000,000 bytes is accepted and one more is refused, even when just one character is
  // asked for.
  put("exact.txt", std::string(2'000'000, 'a'));
  EXPECT_EQ(read({{"file_path", "exact.txt"}, {"limit", 1}})["nextOffset"], 1);
  put("over.txt", std::string(2'000'001, 'a'));
  EXPECT_EQ(refused("Read", {{"file_path", "over.txt"}}), "File too large for the text reader.");
  EXPECT_EQ(refused("Edit", {{"file_path", "over.txt"}, {"old_string", "a"}, {"new_string", "b"}}),
            "File too large for editing.");
  put("bad.txt", "ok \xff\xfe");
  // Bytes count from zero: "ok " fills 0 to 2, so the first undecodable byte is 3.
  EXPECT_EQ(refused("Read", {{"file_path", "bad.txt"}}), "The file is not UTF-8 text: byte 3 does not decode.");
  EXPECT_THROW(read({{"file_path", "missing.txt"}}), FolderUnavailable);
  fs::create_directory(root_ / "folder");
  EXPECT_THROW(read({{"file_path", "folder"}}), FolderUnavailable);
}

TEST_F(FileTools, WriteCreatesFoldersAndCountsCharacters) {
  // The text is 8 bytes but 7 characters, since the accented letter takes two bytes and CR and LF
  // count separately.
  EXPECT_EQ(tool("Write", {{"file_path", "a/b/c.txt"}, {"content", "h\xc3\xa9llo\r\n"}}),
            (Json{{"written", "a/b/c.txt"}, {"characters", 7}}));
  EXPECT_EQ(bytes("a/b/c.txt"), "h\xc3\xa9llo\r\n");  // written without translation
  EXPECT_EQ(tool("Write", {{"file_path", "max.txt"}, {"content", std::string(500'000, 'x')}})["characters"], 500'000);
  EXPECT_EQ(refused("Write", {{"file_path", "more.txt"}, {"content", std::string(500'001, 'x')}}), WRITE_LIMIT);
  // A value of the wrong type gets the limit sentence, while an absent argument is reported as
  // missing.
  EXPECT_EQ(refused("Write", {{"file_path", "five.txt"}, {"content", 5}}), WRITE_LIMIT);
  EXPECT_FALSE(fs::exists(root_ / "more.txt"));
  EXPECT_EQ(refused("Write", {{"file_path", "x.txt"}}), "The argument content is missing.");
  // A file standing where a folder is needed is the file system's failure.
  put("plain", "x");
  EXPECT_THROW(tool("Write", {{"file_path", "plain/inner.txt"}, {"content", "y"}}), FolderUnavailable);
}

TEST_F(FileTools, WritesReplaceTheWholeFileAndKeepItsMode) {
  // 0750 is unlikely to be what a newly created file gets, so finding it afterwards shows the mode
  // was carried over to the new content.
  put("run.sh", "#!/bin/sh\necho old\n");
  ::chmod((root_ / "run.sh").c_str(), 0750);
  tool("Write", {{"file_path", "run.sh"}, {"content", "#!/bin/sh\necho new\n"}});
  EXPECT_EQ(bytes("run.sh"), "#!/bin/sh\necho new\n");
  struct stat status {};
  ::stat((root_ / "run.sh").c_str(), &status);
  EXPECT_EQ(status.st_mode & 0777, 0750u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root_)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, (std::vector<std::string>{"run.sh"}));  // no temporary file stays behind
}

TEST_F(FileTools, AFailedWriteLeavesTheOldFileWhole) {
  const std::string old(4096, 'o');
  // The old file has to be in place before the disk limit applies, as its 4,096 bytes already
  // exceed the 1,024 given below.
  put("keep.txt", old);
  // A disk that fills up part-way: the old content stays, the failure is told.
  auto outcome = testing::on_full_disk(1024, [&] {
    tool("Write", {{"file_path", "keep.txt"}, {"content", std::string(100'000, 'n')}});
  });
  EXPECT_EQ(outcome, testing::FullDisk::refused);
  EXPECT_EQ(bytes("keep.txt"), old);
  // A folder the service may not write to.
  fs::create_directory(root_ / "locked");
  // The file goes in before write permission is taken from its folder. The checks that follow are
  // EXPECTs, so a failure still reaches the chmod that gives permission back, without which the
  // file could not be deleted.
  put("locked/keep.txt", old);
  ::chmod((root_ / "locked").c_str(), 0500);
  if (::access((root_ / "locked").c_str(), W_OK) != 0) {  // not when the tests run with every permission
    EXPECT_THROW(tool("Edit", {{"file_path", "locked/keep.txt"}, {"old_string", old}, {"new_string", "n"}}),
                 FolderUnavailable);
    EXPECT_EQ(bytes("locked/keep.txt"), old);
  }
  ::chmod((root_ / "locked").c_str(), 0700);
}

TEST_F(FileTools, EditReplacesExactlyOneOccurrence) {
  put("e.txt", "alpha\r\nbeta\r\nbeta\n");
  // "beta" occurs twice and "gamma" not at all. Null, false, 0 and empty containers are treated
  // like an empty string, whereas 7 below is refused for its type.
  for (const Json& old_text : {Json("beta"), Json("gamma"), Json(""), Json(nullptr), Json(false), Json(0),
                               Json::array(), Json::object()}) {
    EXPECT_EQ(refused("Edit", {{"file_path", "e.txt"}, {"old_string", old_text}, {"new_string", "x"}}), EDIT_ONCE)
        << old_text;
  }
  EXPECT_EQ(bytes("e.txt"), "alpha\r\nbeta\r\nbeta\n");
  EXPECT_EQ(refused("Edit", {{"file_path", "e.txt"}, {"old_string", 7}, {"new_string", "x"}}),
            "The argument old_string must be text.");
  EXPECT_EQ(refused("Edit", {{"file_path", "e.txt"}, {"old_string", "alpha"}}), "The argument new_string is missing.");
  // The count is taken after CRLF became LF: 6 + 5 + 5 = 16.
  EXPECT_EQ(tool("Edit", {{"file_path", "e.txt"}, {"old_string", "alpha"}, {"new_string", "ALPHA"}}),
            (Json{{"written", "e.txt"}, {"characters", 16}}));
  EXPECT_EQ(bytes("e.txt"), "ALPHA\nbeta\nbeta\n");  // line ends come back as LF

  // "aa" fits at positions 0 and 1, but overlapping fits count as one occurrence, and the leftmost
  // is replaced.
  put("a.txt", "aaa");
  tool("Edit", {{"file_path", "a.txt"}, {"old_string", "aa"}, {"new_string", "b"}});
  EXPECT_EQ(bytes("a.txt"), "ba");
  // The text is over the write limit too, yet the answer is about matching, so occurrences are
  // counted before the result's size is checked.
  put("big.txt", std::string(600'000, 'z'));
  EXPECT_EQ(refused("Edit", {{"file_path", "big.txt"}, {"old_string", "zzzzzzzzzz"}, {"new_string", "y"}}), EDIT_ONCE);
  // Now "!" matches once and the file is within the read bound, so the edit gets as far as the
  // 600,001-character result and is refused there.
  put("big.txt", std::string(600'000, 'z') + "!");
  EXPECT_EQ(refused("Edit", {{"file_path", "big.txt"}, {"old_string", "!"}, {"new_string", "."}}), WRITE_LIMIT);
  EXPECT_EQ(bytes("big.txt").size(), 600'001u);
}

TEST_F(FileTools, PathsOutsideHiddenOrLinkedAreRefused) {
  put("src/app.py", "x");
  put("node_modules/pkg/index.js", "module");
  fs::create_directories(folder_.path() / "elsewhere");
  fs::create_symlink(root_ / "src" / "app.py", root_ / "inner-link.py");
  fs::create_directory_symlink(root_ / "src", root_ / "linked-src");
  struct Case {
    std::string path;
    std::string sentence;
  };
  // A ".." further along counts as a hidden name, while a leading one is reported as outside. The
  // NUL case passes its length, 7, because a plain literal would be cut off at the NUL.
  const Case cases[] = {
      {".env", HIDDEN},
      {"src/.hidden/x.py", HIDDEN},
      {"a/../b.txt", HIDDEN},
      {"../x", OUTSIDE},
      {(folder_.path() / "elsewhere" / "x").string(), OUTSIDE},
      {"/etc/passwd", OUTSIDE},
      {"inner-link.py", OUTSIDE},
      {"linked-src/app.py", LINKED_FOLDER},
      {std::string("src/a\0b", 7), "A file path cannot hold a NUL character."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(refused("Read", {{"file_path", c.path}}), c.sentence);
    EXPECT_EQ(refused("Write", {{"file_path", c.path}, {"content", "x"}}), c.sentence);
  }
  // "a/../b.txt" would have resolved to this name.
  EXPECT_FALSE(fs::exists(root_ / "b.txt"));
  EXPECT_EQ(refused("Read", {{"file_path", 7}}), "The argument file_path must be text.");
  EXPECT_EQ(refused("Read", Json::object()), "The argument file_path is missing.");

  // An absolute path inside the copy works and is answered with the relative path.
  EXPECT_EQ(tool("Write", {{"file_path", (root_ / "src" / "new.py").string()}, {"content", "y"}})["written"],
            "src/new.py");
  // Folders that searches pass over are reachable by path.
  EXPECT_EQ(read({{"file_path", "node_modules/pkg/index.js"}})["text"], "module");
  // Control characters are ordinary in file names.
  EXPECT_EQ(tool("Write", {{"file_path", "tab\tand\x01.txt"}, {"content", "c"}})["written"], "tab\tand\x01.txt");
}

TEST_F(FileTools, PipesSocketsAndDevicesAreNeverOpened) {
  // Opening a pipe for reading normally blocks until a writer appears, so a tool that opened it
  // before checking its type could hang here.
  ASSERT_EQ(::mkfifo((root_ / "pipe.txt").c_str(), 0600), 0);
  put("real.txt", "needle\n");
  EXPECT_EQ(refused("Read", {{"file_path", "pipe.txt"}}), SPECIAL);
  EXPECT_EQ(refused("Edit", {{"file_path", "pipe.txt"}, {"old_string", "a"}, {"new_string", "b"}}), SPECIAL);
  EXPECT_EQ(refused("Write", {{"file_path", "pipe.txt"}, {"content", "x"}}), SPECIAL);
  EXPECT_TRUE(fs::is_fifo(root_ / "pipe.txt"));
  EXPECT_EQ(tool("Grep", {{"pattern", "needle"}})["matches"].size(), 1u);
  EXPECT_EQ(tool("Glob", {{"pattern", "*.txt"}})["matches"], Json::array({"real.txt"}));
  // The location check comes before the file type check.
  EXPECT_EQ(refused("Read", {{"file_path", "/dev/null"}}), OUTSIDE);
}

// A hard link in the copy may name a file outside it: no tool reads or writes through
// a file with more than one link, and a search passes over it.
TEST_F(FileTools, FilesWithAnotherHardLinkAreNeverReadOrWritten) {
  const auto outside = folder_.path() / "outside.txt";
  std::ofstream(outside) << "secret needle\n";
  fs::create_hard_link(outside, root_ / "linked.txt");
  put("real.txt", "plain needle\n");
  const std::string linked = "Files with more than one hard link are unavailable through working-copy tools.";
  EXPECT_EQ(refused("Read", {{"file_path", "linked.txt"}}), linked);
  EXPECT_EQ(refused("Edit", {{"file_path", "linked.txt"}, {"old_string", "secret"}, {"new_string", "x"}}), linked);
  EXPECT_EQ(refused("Write", {{"file_path", "linked.txt"}, {"content", "x"}}), linked);
  EXPECT_EQ(platform::files::read_file(outside), "secret needle\n");
  // A count of 2 shows that the refused Write did not swap a new file in under the linked name,
  // which would have dropped it to 1.
  EXPECT_EQ(fs::hard_link_count(outside), 2u);
  EXPECT_EQ(tool("Grep", {{"pattern", "needle"}})["matches"],
            Json::array({{{"path", "real.txt"}, {"line", 1}, {"text", "plain needle"}}}));
  // Once the copy holds the only name, the file is the copy's own.
  fs::remove(outside);
  EXPECT_EQ(read({{"file_path", "linked.txt"}})["text"], "secret needle\n");
}

TEST_F(FileTools, GlobPatternsMatchFromTheRight) {
  put("app.py", "");
  put("src/app.py", "");
  put("src/lib/app.py", "");
  put("pkg/src/app.py", "");
  put("docs/Read Me.md", "");
  put("data/a1.csv", "");
  put("data/b2.csv", "");
  put("caf\xc3\xa9.txt", "");
  auto glob = [&](const std::string& pattern) {
    std::set<std::string> found;
    // The result needs a name: looping directly over a member of the returned temporary would
    // leave a dangling reference.
    auto result = tool("Glob", {{"pattern", pattern}});
    for (const auto& match : result["matches"]) found.insert(match);
    return found;
  };
  using Set = std::set<std::string>;
  struct Case {
    std::string pattern;
    Set expected;
  };
  const Case cases[] = {
      {"*.py", {"app.py", "src/app.py", "src/lib/app.py", "pkg/src/app.py"}},
      {"src/*.py", {"src/app.py", "pkg/src/app.py"}},
      {"/src/*.py", {}},
      {"**/app.py", {"src/app.py", "src/lib/app.py", "pkg/src/app.py"}},
      {"./src//*.py/", {"src/app.py", "pkg/src/app.py"}},
      {"data/[ab]?.csv", {"data/a1.csv", "data/b2.csv"}},
      {"[!a]*.csv", {"data/b2.csv"}},
      {"[a-a]1.csv", {"data/a1.csv"}},
      {"*Me.md", {"docs/Read Me.md"}},
      {"*.PY", {}},
      {"caf?.txt", {"caf\xc3\xa9.txt"}},
      {"[", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(glob(c.pattern), c.expected) << c.pattern;
  EXPECT_EQ(refused("Glob", {{"pattern", ""}}), "empty pattern");
  // A lone dot is dropped when the pattern is split, leaving nothing to match.
  EXPECT_EQ(refused("Glob", {{"pattern", "."}}), "empty pattern");
  EXPECT_EQ(refused("Glob", {{"pattern", 3}}), "The argument pattern must be text.");
  EXPECT_EQ(refused("Glob", Json::object()), "The argument pattern is missing.");
  EXPECT_EQ(tool("Glob", {{"pattern", "*"}})["detail"],
            "Bounded search: up to 2,000 visible files; large/binary files skipped.");
}

TEST_F(FileTools, SearchesSeeOnlyVisibleFiles) {
  // Just a.txt and src/b.txt should be found. The others are hidden, sit in a passed-over folder
  // or are reached through a link, and following the links would report the same content twice.
  put("a.txt", "needle");
  put(".env", "needle");
  put(".git/config", "needle");
  put("node_modules/x.txt", "needle");
  put("src/__pycache__/x.txt", "needle");
  put("src/b.txt", "needle");
  fs::create_symlink(root_ / "a.txt", root_ / "link.txt");
  fs::create_directory_symlink(root_ / "src", root_ / "linked");
  std::set<std::string> found;
  auto result = tool("Grep", {{"pattern", "needle"}});
  for (const auto& match : result["matches"]) found.insert(match["path"]);
  EXPECT_EQ(found, (std::set<std::string>{"a.txt", "src/b.txt"}));
  EXPECT_EQ(tool("Glob", {{"pattern", "*.txt"}})["matches"].size(), 2u);
}

TEST_F(FileTools, GrepBoundsFilesLinesAndResults) {
  put("long.txt", "x\n" + std::string(2000, 'n') + "\n");
  // Grep passes over this file although Read accepts files up to 2,000,000 bytes.
  put("big.txt", std::string(500'001, 'n'));
  put("binary.txt", "n\xff");
  // Seven separators make eight lines: CR, CRLF as one, vertical tab, form feed, 0x1C, U+0085 and
  // U+2028.
  put("lines.txt", "n1\rn2\r\nn3\vn4\fn5\x1cn6\xc2\x85n7\xe2\x80\xa8n8");
  auto matches = tool("Grep", {{"pattern", "n"}})["matches"];
  std::map<std::string, std::vector<Json>> by_file;
  for (const auto& match : matches) by_file[match["path"]].push_back(match);
  EXPECT_EQ(by_file.count("big.txt"), 0u);
  EXPECT_EQ(by_file.count("binary.txt"), 0u);
  // ASSERT stops the test here, since indexing an empty vector below would be undefined.
  ASSERT_EQ(by_file["long.txt"].size(), 1u);
  EXPECT_EQ(by_file["long.txt"][0]["line"], 2);
  EXPECT_EQ(by_file["long.txt"][0]["text"], std::string(500, 'n'));
  ASSERT_EQ(by_file["lines.txt"].size(), 8u);
  EXPECT_EQ(by_file["lines.txt"][7], (Json{{"path", "lines.txt"}, {"line", 8}, {"text", "n8"}}));

  std::string many;
  for (int i = 0; i < 150; ++i) many += "line " + std::to_string(i) + "\n";
  put("many.txt", many);
  // An empty pattern matches every line, so the 150 lines of many.txt alone exceed the cap of 100
  // results.
  auto all = tool("Grep", {{"pattern", ""}})["matches"];
  EXPECT_EQ(all.size(), 100u);
  EXPECT_EQ(refused("Grep", {{"pattern", 3}}), "The argument pattern must be text.");
}

TEST_F(FileTools, WalksStopAtTwoThousandVisibleFiles) {
  // 2,500 files exceed three separate caps: 200 Glob matches, 100 Grep matches and 2,000 files
  // handed out by the walk.
  for (int i = 0; i < 2500; ++i) put("f/" + std::to_string(i) + ".txt", "z");
  EXPECT_EQ(tool("Glob", {{"pattern", "*"}})["matches"].size(), 200u);
  std::size_t handed = 0;
  // The callback returns true to go on. This one always does, so the walk's own bound is what ends
  // it.
  files(root_, [&](const fs::path&) { return ++handed > 0; });
  EXPECT_EQ(handed, 2000u);
  EXPECT_EQ(tool("Grep", {{"pattern", "z"}})["matches"].size(), 100u);
  handed = 0;
  // The seventh call returns false and is itself counted, giving 7.
  files(root_, [&](const fs::path&) { return ++handed < 7; });
  EXPECT_EQ(handed, 7u);  // the walk ends when its reader stops
}

TEST_F(FileTools, UnknownToolsAfterTheirPath) {
  put("a.txt", "x");
  // Tool names are case-sensitive.
  EXPECT_EQ(refused("read", {{"file_path", "a.txt"}}), "Unknown file tool.");
  EXPECT_EQ(refused("Delete", {{"file_path", "a.txt"}}), "Unknown file tool.");
  // The path argument is checked before the tool name, so an unknown tool without a path is told
  // about the path.
  EXPECT_EQ(refused("Delete", Json::object()), "The argument file_path is missing.");
}

}  // namespace
}  // namespace quorvel::providers::endpoint_agent

/*
 * Checks the helpers for coding tasks: writing JSON files, replacing one file with another,
 * reading a run's record and validating a submitted task. The file tests work on real files under
 * the fixture's root, then read the target back and list its folder, so both a damaged target and
 * a leftover temporary file show up. That root already holds "data" and "world", which is why they
 * appear in its listings. Validation needs no files and runs as a table of bodies with the message
 * expected for each.
 */
#include "shared/coding_tasks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pilot_fixture.h"
#include "platform/errors.h"
#include "support/full_disk.h"

namespace quorvel::testing {
namespace {

using shared::record;
using shared::replace_file;
using shared::validate_task;
using shared::write_json;

// After any write, success or failure, no temporary file may stay beside the target.
std::vector<std::string> entries(const fs::path& folder) { return names_in(folder); }

class FileRecords : public PilotFixture {};

TEST_F(FileRecords, WriteJsonIndentsByTwoWithEscapesAndNoFinalLineEnd) {
  const fs::path target = root / "state.json";
  write_json(target, Json{{"a", Json::array()}, {"b", "\xC3\xA9"}});
  EXPECT_EQ(read(target), "{\n  \"a\": [],\n  \"b\": \"\\u00e9\"\n}");
  // The member z comes before a, so insertion order must survive; sorted keys would fail here.
  write_json(target, Json{{"z", {{"nested", 1}}}, {"a", Json::object()}});
  EXPECT_EQ(read(target), "{\n  \"z\": {\n    \"nested\": 1\n  },\n  \"a\": {}\n}");
  EXPECT_EQ(entries(root), (std::vector<std::string>{"data", "state.json", "world"}));
}

TEST_F(FileRecords, WriteJsonFailureLeavesTargetWholeAndNoTemporaryFile) {
  const fs::path target = root / "keep" / "state.json";
  write(target, "{\"before\": true}");
  // A value that cannot be written fails before any file exists.
  EXPECT_THROW(write_json(target, Json{{"bad", std::string("\xFF\xFE")}}), UserError);
  // FF and FE cannot occur in UTF-8, so turning the value into text fails while the old file is
  // still untouched.
  EXPECT_EQ(read(target), "{\"before\": true}");
  EXPECT_EQ(entries(root / "keep"), std::vector<std::string>{"state.json"});
  // A rename over a folder fails; the temporary file beside it is removed.
  fs::create_directories(root / "keep" / "folder.json" / "inside");
  // The target is a folder with content, so the temporary file can be written but not renamed over
  // it. This reaches the cleanup that the earlier failure does not.
  EXPECT_THROW(write_json(root / "keep" / "folder.json", Json{{"a", 1}}), FolderUnavailable);
  EXPECT_EQ(entries(root / "keep"), (std::vector<std::string>{"folder.json", "state.json"}));
  // A missing folder creates nothing.
  EXPECT_THROW(write_json(root / "missing" / "state.json", Json{{"a", 1}}), FolderUnavailable);
  EXPECT_FALSE(fs::exists(root / "missing"));
}

TEST_F(FileRecords, WriteJsonCutShortByAFullDiskLeavesTheOldFileWhole) {
  const fs::path target = root / "full" / "state.json";
  write(target, "{\"before\": true}");
  // Files may not grow past 4 KiB: the write of the temporary file stops part-way.
  EXPECT_EQ(on_full_disk(4096, [&] { write_json(target, Json{{"text", std::string(64 * 1024, 'x')}}); }),
            FullDisk::refused);
  EXPECT_EQ(read(target), "{\"before\": true}");
  EXPECT_EQ(entries(root / "full"), std::vector<std::string>{"state.json"});
}

TEST_F(FileRecords, WriteJsonReplacesAReadOnlyFileWithDefaultPermissions) {
  const fs::path target = root / "locked.json";
  write(target, "{}");
  // Opening this file for writing would normally be denied. A rename needs write permission on the
  // folder instead, and the new file brings its own mode, so the owner can write again.
  fs::permissions(target, fs::perms::owner_read);
  write_json(target, Json{{"a", 1}});
  EXPECT_EQ(read(target), "{\n  \"a\": 1\n}");
  EXPECT_NE(fs::status(target).permissions() & fs::perms::owner_write, fs::perms::none);
}

TEST_F(FileRecords, ReplaceFileCarriesContentModeAndTimes) {
  const fs::path source = root / "source.css";
  const fs::path target = root / "target.css";
  write(source, "body { color: red; }\n");
  write(target, "old\n");
  // An execute bit on a stylesheet and a time two days back are values a newly written file would
  // not have, so the later checks can tell a copied mode and time from defaults.
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(source, stamp);
  replace_file(target, source);
  EXPECT_EQ(read(target), "body { color: red; }\n");
  EXPECT_EQ(fs::last_write_time(target), stamp);
  EXPECT_EQ(fs::status(target).permissions(), fs::status(source).permissions());
  // The source is copied, not moved, and must still be there.
  EXPECT_EQ(read(source), "body { color: red; }\n");
  EXPECT_EQ(entries(root), (std::vector<std::string>{"data", "source.css", "target.css", "world"}));
}

TEST_F(FileRecords, ReplaceFileFailureLeavesTargetAndNoTemporaryFile) {
  const fs::path target = root / "target.css";
  write(target, "old\n");
  EXPECT_THROW(replace_file(target, root / "absent.css"), FolderUnavailable);
  EXPECT_EQ(read(target), "old\n");
  // The folder has content and cannot be replaced by a file. Here the source exists, so the
  // failure comes at the target's side, and the listing shows that no copy stayed behind.
  fs::create_directories(root / "dir.css" / "x");
  write(root / "source.css", "new\n");
  EXPECT_THROW(replace_file(root / "dir.css", root / "source.css"), FolderUnavailable);
  EXPECT_EQ(entries(root), (std::vector<std::string>{"data", "dir.css", "source.css", "target.css", "world"}));
}

TEST_F(FileRecords, RecordReadsEveryColumnOrRefuses) {
  const std::string rid = run("coding", "awaiting_review", "passed");
  const Json found = record(runner, rid);
  EXPECT_EQ(found["id"], rid);
  EXPECT_EQ(found["kind"], "coding");
  EXPECT_EQ(found["status"], "awaiting_review");
  EXPECT_EQ(found["outcome"], "passed");
  EXPECT_TRUE(found.contains("reviewed"));
  // Caught by hand rather than with EXPECT_THROW because the message is checked too. A random id
  // makes sure no run matches.
  try {
    record(runner, platform::uuid::v4());
    FAIL() << "an unknown run was found";
  } catch (const NotFound& error) {
    EXPECT_STREQ(error.what(), "Task not found.");
  }
}

TEST(ValidateTask, ChecksTitleThenDescription) {
  const std::string title_message = "Enter a task title, up to 100 characters.";
  const std::string description_message = "Describe the change in 20 to 6,000 characters.";
  const std::string twenty(20, 'd');
  struct Case {
    Json body;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{"title", std::string(100, 't')}, {"description", twenty}}, ""},
      {{{"title", std::string(101, 't')}, {"description", twenty}}, title_message},
      {{{"title", "   "}, {"description", twenty}}, title_message},
      {{{"title", 42}, {"description", twenty}}, title_message},
      {{{"description", twenty}}, title_message},
      {{{"title", std::string(101, 't')}, {"description", "short"}}, title_message},
      {{{"title", "Fix"}, {"description", std::string(19, 'd')}}, description_message},
      {{{"title", "Fix"}, {"description", "  " + std::string(19, 'd') + "\n\t "}}, description_message},
      {{{"title", "Fix"}, {"description", std::string(6001, 'd')}}, description_message},
      {{{"title", "Fix"}, {"description", std::string(6000, 'd')}}, ""},
      {{{"title", "Fix"}, {"description", nullptr}}, description_message},
      // Code points count, not bytes: 100 two-byte letters are a valid title.
      {{{"title", [] { std::string t; for (int i = 0; i < 100; ++i) t += "\xC3\xA9"; return t; }()},
        {"description", twenty}}, ""},
  };
  for (const auto& c : cases) {
    try {
      validate_task(c.body);
      // Reached only when the body was accepted, so it fails for a case that expects a message.
      EXPECT_EQ(c.error, "") << c.body.dump();
    } catch (const UserError& error) {
      // Also catches a valid body that was refused, since its expected message is empty.
      EXPECT_EQ(error.what(), c.error) << c.body.dump();
    }
  }
  // Unicode white space (no-break space, ideographic space) is trimmed too.
  const auto [title, description] =
      validate_task({{"title", "\xC2\xA0 Fix the map\xE3\x80\x80"}, {"description", "\n" + twenty + " "}});
  // The trimmed texts are what the caller gets back; the spaces between the words stay.
  EXPECT_EQ(title, "Fix the map");
  EXPECT_EQ(description, twenty);
}

}  // namespace
}  // namespace quorvel::testing

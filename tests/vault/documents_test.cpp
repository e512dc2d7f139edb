// Project-file indexing: incremental notes of the project's text files.
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/uuid.h"
#include "vault/vault_documents.h"
#include "vault_fixture.h"

namespace quorvel::vault::testing {
namespace {

using Paths = std::vector<std::string>;

Paths paths(const Json& list) { return list.get<Paths>(); }

// The id is a name-based UUID over path and digest, so the same content at the same path gives the
// same id again, and a change to either gives another.
std::string note_id(const std::string& path, const std::string& digest) {
  return "document:" + platform::uuid::v5(platform::uuid::url_namespace, path + ":" + digest);
}

class DocumentsTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    write(project / "a.md", "alpha");
    write(project / "src" / "b.py", "print('b')\n");
  }
  // Gives a JSON null when the path has no row, which lets tests check that a row is gone.
  Json row_of(const std::string& path) {
    for (const auto& row : documents::state(project))
      if (row["path"] == path) return row;
    return nullptr;
  }
};

TEST_F(DocumentsTest, FirstRefreshIndexesEverythingAndASecondFindsItUnchanged) {
  EXPECT_EQ(documents::state(project), Json::array());
  Json first = documents::refresh(project);
  EXPECT_EQ(paths(first["updated"]), (Paths{"a.md", "src/b.py"}));
  EXPECT_EQ(first["unchanged"], Json::array());
  Json note = record(row_of("a.md")["record_id"]);
  EXPECT_EQ(note["kind"], "note");
  EXPECT_EQ(note["agent"], "document-index");
  EXPECT_EQ(note["title"], "Document: a.md");
  EXPECT_EQ(note["body"], "alpha");
  EXPECT_EQ(note["source"], "project-file:a.md");
  EXPECT_EQ(note["status"], "recorded");
  EXPECT_EQ(note["id"], note_id("a.md", row_of("a.md")["digest"]));

  Json second = documents::refresh(project);
  EXPECT_EQ(second["updated"], Json::array());
  EXPECT_EQ(paths(second["unchanged"]), (Paths{"a.md", "src/b.py"}));
  // The second refresh adds no notes, but it does record its own control entry, so there are two
  // of each.
  EXPECT_EQ(count("kind='note'"), 2);
  EXPECT_EQ(count("kind='control' AND title='Project documents indexed' AND agent='user'"), 2);
  std::vector<std::string> keys;
  for (const auto& [key, _] : second.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Paths{"updated", "unchanged", "excludedDeleted", "removedFiles", "checked", "detail"}));
}

TEST_F(DocumentsTest, ChangedAndVanishedFilesRetireTheirNotes) {
  documents::refresh(project);
  std::string old_a = row_of("a.md")["record_id"];
  std::string old_b = row_of("src/b.py")["record_id"];
  // An active status stands for a note that has been adopted. It must survive the removal of its
  // file, while old_a, still only recorded, becomes superseded.
  set_status(old_b, "active");
  write(project / "a.md", "alpha two");
  fs::remove(project / "src" / "b.py");
  write(project / "src" / "c.ts", "let c = 1;");
  Json result = documents::refresh(project);
  EXPECT_EQ(paths(result["updated"]), (Paths{"a.md", "src/c.ts"}));
  EXPECT_EQ(paths(result["removedFiles"]), (Paths{"src/b.py"}));
  EXPECT_EQ(record(old_a)["status"], "superseded");
  EXPECT_EQ(record(old_b)["status"], "active") << "an adopted note is never changed by indexing";
  // The row goes with the file even though the note stays.
  EXPECT_TRUE(row_of("src/b.py").is_null());
  EXPECT_NE(row_of("a.md")["record_id"], old_a);

  // The first content is back, so path and digest lead to old_a again. The row points to it, but
  // its status is not revived.
  write(project / "a.md", "alpha");
  documents::refresh(project);
  EXPECT_EQ(row_of("a.md")["record_id"], old_a) << "returning content names its earlier note again";
  EXPECT_EQ(record(old_a)["status"], "superseded");
}

TEST_F(DocumentsTest, NotesTheOwnerDeletedAreNeverWrittenAgain) {
  documents::refresh(project);
  std::string deleted = row_of("a.md")["record_id"];
  set_status(deleted, "deleted");
  // The file has not changed since the first refresh; the deleted note alone moves it to
  // excludedDeleted.
  EXPECT_EQ(paths(documents::refresh(project)["excludedDeleted"]), (Paths{"a.md"}));
  // New content has a new digest and so a new id, which the deletion does not cover.
  write(project / "a.md", "alpha two");
  EXPECT_EQ(paths(documents::refresh(project)["updated"]), (Paths{"a.md"}));
  EXPECT_EQ(record(deleted)["status"], "deleted");
  // The old content leads back to the deleted id, so the file is excluded again and no row may
  // name that note.
  write(project / "a.md", "alpha");
  Json back = documents::refresh(project);
  EXPECT_EQ(paths(back["excludedDeleted"]), (Paths{"a.md"}));
  EXPECT_NE(row_of("a.md")["record_id"], deleted);
}

TEST_F(DocumentsTest, AnEmptyFolderRemovesEveryRow) {
  documents::refresh(project);
  fs::remove(project / "a.md");
  fs::remove_all(project / "src");
  Json result = documents::refresh(project);
  // Both files are reported as removed, in path order, and the state is an empty array, not null.
  EXPECT_EQ(paths(result["removedFiles"]), (Paths{"a.md", "src/b.py"}));
  EXPECT_EQ(documents::state(project), Json::array());
}

TEST_F(DocumentsTest, LongPathsAreCutInTheTitleOnly) {
  // The name has 193 characters, so the title keeps 180 of the p's and loses the extension, while
  // the source keeps the whole path. The file is empty and still gets a note, with an empty body.
  std::string name = std::string(190, 'p') + ".md";
  write(project / name, "");
  documents::refresh(project);
  Json note = record(row_of(name)["record_id"]);
  EXPECT_EQ(note["title"], "Document: " + name.substr(0, 180));
  EXPECT_EQ(note["source"], "project-file:" + name);
  EXPECT_EQ(note["body"], "");
}

}  // namespace
}  // namespace quorvel::vault::testing

// The owner's hash-checked save of one working-copy file: what it writes, what it
// refuses, and what it leaves when another program changes the file meanwhile.
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto.h"
#include "platform/files.h"
#include "sessions/agent_editor.h"
#include "sessions/hub_fixture.h"
#include "support/project_seed.h"
#include "support/temp_folder.h"

namespace quorvel::testing {
namespace {

namespace agent_editor = sessions::agent_editor;
using platform::crypto::sha256_hex;

// STALE answers a hash that is wrong or absent from the start. RACED answers a file that changed
// after the save had already viewed it.
constexpr const char* STALE = "This file changed. Reload it before saving.";
constexpr const char* RACED = "This file changed in another editor. Reload before saving.";
constexpr const char* TOO_LONG = "Use a text file up to 150 KB.";

// Gives each test a session with a working copy holding one script, and runs `agent_editor::save`
// on it. The members at the end are initialised before the constructor body, which relies on
// `work` and `sid`.
class EditorSave : public Hub {
 protected:
  EditorSave() {
    fs::create_directories(work / "src");
    write_text(work / ".quorvel-baseline.json", "{}");
    // These bytes must stay the same as those hashed into `loaded`, or a save with the default
    // hash would be refused as stale.
    write_text(work / "src" / "run.py", "#!/bin/sh\r\necho old\r\n");
    ::chmod((work / "src" / "run.py").c_str(), 0750);
    add_session(sid);
  }

  Json session() { return session_row(sid); }
  Json view(const std::string& path) { return road().files(project_.string(), sid, path); }

  // The save of `body` (without a path: "src/run.py" and, unless given, its loaded
  // hash), with `meanwhile` run after the first file view, as another program would.
  Json save(Json body, const std::function<void()>& meanwhile = nullptr) {
    // The hash is filled in only when the path is missing too. A body that names its path is
    // passed on as written, so a test can leave the hash out on purpose.
    if (!body.contains("path")) {
      body["path"] = "src/run.py";
      if (!body.contains("sha256")) body["sha256"] = loaded;
    }
    int views = 0;
    return agent_editor::save(hub(), session(), body, [&](const std::string& path) {
      auto found = view(path);
      // Runs after `found` has been read, so the save receives the old content while the disk
      // already holds the change. Later views see the changed file.
      if (++views == 1 && meanwhile) meanwhile();
      return found;
    });
  }

  std::string refusal(const Json& body, const std::function<void()>& meanwhile = nullptr) {
    try {
      save(body, meanwhile);
    } catch (const Failure& failure) {
      return failure.sentence;
    }
    // Stands for success, so one comparison covers both outcomes. Exceptions other than Failure
    // pass through and fail the test.
    return "saved";
  }

  std::vector<Json> edits() {
    // Before the first record the vault database may not exist, which counts as no edits.
    if (!fs::exists(project_ / ".quorvel" / "vault" / "vault.sqlite3")) return {};
    // Ordering by rowid returns the records as they were written, the planned edit before the
    // saved one.
    return vault_rows("SELECT kind, title, body, run_id FROM records WHERE title LIKE '%working-copy edit%' ORDER BY rowid");
  }

  bool temporary_left() {
    // The whole root is searched, not just the file's folder, so a temporary file left anywhere
    // below it is found.
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      if (entry.path().filename().string().starts_with(".quorvel-edit-")) return true;
    return false;
  }

  mode_t mode(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    return info.st_mode & 07777;
  }

  std::string sid = uuid(7);
  fs::path work = root_ / "ws";
  fs::path script = work / "src" / "run.py";
  std::string loaded = sha256_hex("#!/bin/sh\r\necho old\r\n");
};

TEST_F(EditorSave, SavesTheBytesAsSentKeepsThePermissionBitsAndJournalsBothSteps) {
  const std::string content = "#!/bin/sh\necho new \u00e9\n";
  auto result = save({{"content", content}});
  EXPECT_EQ(platform::files::read_file(script), content) << "line ends are written as sent";
  EXPECT_EQ(result["sha256"], sha256_hex(content));
  EXPECT_EQ(result["content"], content);
  EXPECT_EQ(result["editor"]["editor"], "Visual Studio Code");
  EXPECT_EQ(mode(script), 0750u) << "a script keeps its execute bit";
  EXPECT_EQ(session()["status"], "idle");
  EXPECT_FALSE(temporary_left());

  auto journal = edits();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["title"], "Planned working-copy edit: src/run.py");
  // The planned record carries the full new content and the previous hash, while the saved record
  // below holds only the path and the new hash.
  EXPECT_EQ(platform::parse_json(journal[0]["body"].get<std::string>()),
            (Json{{"path", "src/run.py"}, {"previousSha256", loaded}, {"sha256", sha256_hex(content)}, {"content", content}}));
  EXPECT_EQ(journal[1]["title"], "Saved working-copy edit: src/run.py");
  EXPECT_EQ(platform::parse_json(journal[1]["body"].get<std::string>()),
            (Json{{"path", "src/run.py"}, {"sha256", sha256_hex(content)}}));
  for (const auto& record : journal) {
    EXPECT_EQ(record["kind"], "artifact");
    EXPECT_EQ(record["run_id"], sid);
  }
  EXPECT_EQ(vault_rows("SELECT operation FROM reads WHERE operation='edit-working-copy'").size(), 1u);
}

TEST_F(EditorSave, EveryPermissionIsKeptAndNothingIsWidened) {
  for (const mode_t bits : {0600u, 0640u, 0755u, 0700u}) {
    ::chmod(script.c_str(), bits);
    // Each save changes the file, so the hash has to be loaded again or the next round would be
    // stale.
    loaded = view("src/run.py")["sha256"];
    // The number is printed in decimal, so 0600 writes "echo 384"; each round therefore has
    // different content.
    save({{"content", "echo " + std::to_string(bits) + "\n"}});
    EXPECT_EQ(mode(script), bits);
  }
}

// The euro sign takes three bytes: 50,000 of them make exactly 150,000 bytes and are saved, while
// 50,001 make 150,003 and are refused, though both are far below 150,000 characters. Empty content
// is allowed.
TEST_F(EditorSave, TheContentLimitCountsUtf8Bytes) {
  const struct {
    std::string content;
    bool saved;
  } cases[] = {
      {std::string(150'000, 'a'), true},  {std::string(150'001, 'a'), false},
      {[] { std::string s; for (int i = 0; i < 50'000; ++i) s += "\u20ac"; return s; }(), true},
      {[] { std::string s; for (int i = 0; i < 50'001; ++i) s += "\u20ac"; return s; }(), false},
      {"", true},
  };
  for (const auto& c : cases) {
    loaded = view("src/run.py")["sha256"];
    const auto before = platform::files::read_file(script);
    EXPECT_EQ(refusal({{"content", c.content}}), c.saved ? "saved" : TOO_LONG) << c.content.size();
    EXPECT_EQ(platform::files::read_file(script), c.saved ? c.content : before);
  }
}

TEST_F(EditorSave, RefusalsLeaveFileStatusAndJournalAsTheyWere) {
  write_text(work / "other.txt", "x");
  const struct {
    Json body;
    std::string sentence;
  } cases[] = {
      {{{"sha256", sha256_hex("something else")}, {"content", "a"}}, STALE},
      {{{"sha256", nullptr}, {"content", "a"}}, STALE},
      {{{"content", "a"}, {"path", "src/run.py"}}, STALE},
      {{{"path", "src/run.py"}, {"sha256", sha256_hex("#!/bin/sh\r\necho old\r\n")}}, TOO_LONG},
      {{{"content", 5}}, TOO_LONG},
      {{{"content", Json::array({"a"})}}, TOO_LONG},
      {{{"path", "missing.txt"}, {"sha256", "x"}, {"content", "a"}}, "This file is unavailable."},
      {{{"path", "../outside.txt"}, {"sha256", "x"}, {"content", "a"}}, "This file is unavailable."},
      {{{"path", 7}, {"sha256", "x"}, {"content", "a"}}, "This file is unavailable."},
      {{{"path", ".quorvel-baseline.json"}, {"sha256", sha256_hex("{}")}, {"content", "a"}}, "This file is unavailable."},
  };
  // An edit is possible in each of these statuses, so the refusals come from the request itself.
  // The status must come out unchanged, not reset to "idle".
  for (const std::string status : {"idle", "closed", "interrupted"}) {
    sql("UPDATE sessions SET status=? WHERE id=?", {status, sid});
    for (const auto& c : cases) {
      EXPECT_EQ(refusal(c.body), c.sentence) << c.body.dump();
      EXPECT_EQ(session()["status"], status);
    }
  }
  // Called directly because the fixture's `save` would fill in the missing path.
  EXPECT_THROW(agent_editor::save(hub(), session(), Json{{"sha256", loaded}, {"content", "a"}},
                                  [&](const std::string& path) { return view(path); }),
               NotFound);
  EXPECT_EQ(platform::files::read_file(script), "#!/bin/sh\r\necho old\r\n");
  EXPECT_TRUE(edits().empty());
}

// The request is otherwise valid, with the right path and hash, so only the status can cause the
// refusal.
TEST_F(EditorSave, ASessionAtWorkIsNeverEdited) {
  for (const std::string status : {"working", "starting", "maintenance", "failed"}) {
    sql("UPDATE sessions SET status=? WHERE id=?", {status, sid});
    EXPECT_EQ(refusal({{"content", "a"}}), "Wait for the agent before editing this working copy.");
    EXPECT_EQ(session()["status"], status);
  }
  EXPECT_EQ(platform::files::read_file(script), "#!/bin/sh\r\necho old\r\n");
  EXPECT_TRUE(edits().empty());
}

TEST_F(EditorSave, TheStatusIsMaintenanceWhileTheFileIsReplaced) {
  std::string during;
  // The callback runs during the first view, so the status must already have changed before the
  // save looks at the file.
  save({{"content", "a"}}, [&] { during = session()["status"]; });
  EXPECT_EQ(during, "maintenance");
  EXPECT_EQ(session()["status"], "idle");
}

// What another program may put in the file's place between the owner's view and the
// replace: the save writes nothing there, and never through it.
TEST_F(EditorSave, AFileChangedMeanwhileIsNeverOverwritten) {
  TempFolder elsewhere;
  const auto outside = elsewhere / "outside.txt";
  const struct {
    // The second case keeps the bytes the same, so comparing hashes is not enough to notice it:
    // the path now leads to a file that is also linked from outside the copy.
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"new content", [&] { write_text(script, "the other editor\n"); }},
      {"same bytes behind a second link",
       [&] {
         write_text(outside, "#!/bin/sh\r\necho old\r\n");
         fs::remove(script);
         fs::create_hard_link(outside, script);
       }},
      {"a named pipe",
       [&] {
         fs::remove(script);
         ASSERT_EQ(::mkfifo(script.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    write_text(script, "#!/bin/sh\r\necho old\r\n");
    // The journal keeps growing across the cases, so each one is measured against the count before
    // it.
    const auto before = edits().size();
    EXPECT_EQ(refusal({{"content", "mine\n"}}, c.change), RACED) << c.what;
    EXPECT_EQ(session()["status"], "idle");
    EXPECT_FALSE(temporary_left()) << c.what;
    auto journal = edits();
    ASSERT_EQ(journal.size(), before + 1) << "the planned edit stays without a saved one: " << c.what;
    EXPECT_EQ(journal.back()["title"], "Planned working-copy edit: src/run.py");
    // Removes the hard link or pipe before the next round writes the script again. Otherwise that
    // write could reach the outside file or wait on the pipe.
    fs::remove(script);
  }
  EXPECT_EQ(platform::files::read_file(outside), "#!/bin/sh\r\necho old\r\n");
  write_text(script, "#!/bin/sh\r\necho old\r\n");
  // Repeats the first case because the loop deletes the script before anyone can check that the
  // other editor's text survived.
  refusal({{"content", "mine\n"}}, [&] { write_text(script, "the other editor\n"); });
  EXPECT_EQ(platform::files::read_file(script), "the other editor\n");
}

TEST_F(EditorSave, LinksOnTheWayOutOfTheCopyAreRefused) {
  TempFolder elsewhere;
  fs::create_directories(elsewhere / "src");
  write_text(elsewhere / "src" / "run.py", "#!/bin/sh\r\necho old\r\n");
  EXPECT_EQ(refusal({{"content", "mine\n"}},
                    [&] {
                      fs::remove(script);
                      fs::create_symlink(elsewhere / "src" / "run.py", script);
                    }),
            "A project path now points outside the connected folder.");
  // Removed first, so that the write below creates a real file instead of following the link to
  // the outside one.
  fs::remove(script);
  write_text(script, "#!/bin/sh\r\necho old\r\n");
  EXPECT_EQ(refusal({{"content", "mine\n"}},
                    [&] {
                      // The folder now reached through the link lies inside the copy and holds the
                      // same bytes, and the save is still refused.
                      fs::rename(work / "src", work / "moved");
                      fs::create_directory_symlink(work / "moved", work / "src");
                    }),
            "A project directory was replaced by a link.");
  EXPECT_EQ(platform::files::read_file(elsewhere / "src" / "run.py"), "#!/bin/sh\r\necho old\r\n");
  EXPECT_EQ(platform::files::read_file(work / "moved" / "run.py"), "#!/bin/sh\r\necho old\r\n");
  // These refusals come before the planned record is written, unlike the changed files in the
  // previous test.
  EXPECT_TRUE(edits().empty());
  EXPECT_EQ(session()["status"], "idle");
}

TEST_F(EditorSave, ATitleTheVaultRefusesLeavesTheFileUntouched) {
  // The name has 184 characters, and "Planned working-copy edit: " adds 27, which makes a title of
  // 211. The planned record is written before the file is replaced, so its refusal stops the save
  // in time.
  const std::string name = std::string(180, 'n') + ".txt";
  write_text(work / name, "long\n");
  EXPECT_EQ(refusal({{"path", name}, {"sha256", sha256_hex("long\n")}, {"content", "short\n"}}),
            "A vault title must contain 1\u2013200 characters.");
  EXPECT_EQ(platform::files::read_file(work / name), "long\n");
  EXPECT_EQ(session()["status"], "idle");
}

}  // namespace
}  // namespace quorvel::testing

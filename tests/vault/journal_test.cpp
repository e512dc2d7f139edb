// The vault's folder, database, journal write, saved states and mirrored run files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "vault/project_vault.h"
#include "vault_fixture.h"

namespace quorvel::vault::testing {
namespace {

using platform::sqlite::Connection;


TEST_F(VaultTest, FirstOpenCreatesTheDatabaseAndSchemaRow) {
  // The callback does nothing, so whatever is found afterwards was created by opening alone.
  database(project, [](Connection&) {});
  Connection connection(vault_folder() / "vault.sqlite3");
  // SQLite lists indexes as well as tables in sqlite_master, so one lookup serves all five names.
  for (const char* name : {"metadata", "records", "reads", "vault_principals", "records_kind"})
    EXPECT_TRUE(connection.query_one("SELECT 1 FROM sqlite_master WHERE name=?", {name})) << name;
  EXPECT_EQ(connection.query_one("SELECT value FROM metadata WHERE key='schema'")->text("value"), "2");
  EXPECT_EQ(connection.columns("records").back(), "scope_key");
}

// The old table lacks both scope columns, and its schema row says 3, a higher number than the
// current 2. The row is still rewritten to 2, so the stored number does not stop the upgrade.
TEST_F(VaultTest, AnOlderVaultGainsScopesAndTheSchemaRowIsRewritten) {
  // SQLite creates a missing database file but not its folder.
  fs::create_directories(vault_folder());
  {
    Connection old(vault_folder() / "vault.sqlite3");
    old.script(
        "CREATE TABLE records(seq INTEGER PRIMARY KEY AUTOINCREMENT,id TEXT UNIQUE NOT NULL,kind TEXT NOT NULL,"
        "agent TEXT NOT NULL,run_id TEXT,title TEXT NOT NULL,body TEXT NOT NULL,status TEXT NOT NULL,created TEXT NOT "
        "NULL,source TEXT,digest TEXT NOT NULL);"
        "INSERT INTO records(id,kind,agent,title,body,status,created,digest) VALUES('old','note','user','t','b',"
        "'recorded','2020-01-01T00:00:00+00:00','d');"
        "CREATE TABLE metadata(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
        "INSERT INTO metadata VALUES('schema','3');");
  }
  database(project, [](Connection&) {});
  Json old = record("old");
  // A record from before scopes existed becomes visible to the whole project, with an empty owner.
  EXPECT_EQ(old["scope"], "project");
  EXPECT_EQ(old["scope_key"], "");
  Connection connection(vault_folder() / "vault.sqlite3");
  EXPECT_EQ(connection.query_one("SELECT value FROM metadata WHERE key='schema'")->text("value"), "2");
}

TEST_F(VaultTest, OpeningAnUpToDateVaultCommitsNothing) {
  database(project, [](Connection&) {});
  Connection watcher(vault_folder() / "vault.sqlite3");
  auto version = [&] { return watcher.query_one("PRAGMA data_version")->at(0); };
  auto before_reads = version();
  database(project, [](Connection&) {});
  context(project, "coder");
  EXPECT_EQ(version(), before_reads);
}

TEST_F(VaultTest, UncommittedWorkOfAUseIsRolledBack) {
  database(project, [](Connection& connection) {
    // The transaction is opened and left without a COMMIT. The row exists inside this use and must
    // be gone in the next, so a callback that wants to keep its writes has to commit them itself.
    connection.script("BEGIN");
    connection.run("INSERT INTO reads VALUES('r','a',NULL,'o',0,'d','t')");
  });
  database(project, [](Connection& connection) { EXPECT_FALSE(connection.query_one("SELECT 1 FROM reads")); });
}

// Each arrangement gets its own folder and is tried through the path lookup, a read and a write,
// since all three must refuse with the same words.
TEST_F(VaultTest, LinkedVaultPathsAreRefusedForReadingAndWriting) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
  };
  std::vector<Case> cases = {
      {".quorvel links inside the project",
       [](const fs::path& root) {
         // The link's target lies inside the project, so the rule is about links as such and not
         // about leaving the project folder.
         fs::create_directories(root / "elsewhere" / "vault");
         fs::create_directory_symlink(root / "elsewhere", root / ".quorvel");
       }},
      {"CURRENT.md is a link",
       [](const fs::path& root) {
         fs::create_directories(root / ".quorvel" / "vault");
         // The target is an ordinary file of the project. Writing the export through the link
         // would reach that file instead of the vault's own.
         write(root / "notes.md", "mine");
         fs::create_symlink(root / "notes.md", root / ".quorvel" / "vault" / "CURRENT.md");
       }},
      {"the database is a dangling link",
       [](const fs::path& root) {
         fs::create_directories(root / ".quorvel" / "vault");
         // A check that follows links would find nothing at this path and take the database as not
         // yet created. The link itself has to be noticed.
         fs::create_symlink("/nonexistent/vault.sqlite3", root / ".quorvel" / "vault" / "vault.sqlite3");
       }},
  };
  for (const auto& test : cases) {
    TempFolder folder;
    // Resolving the temporary folder first removes links on the way to it, so those made by the
    // case are the only ones in play.
    auto root = fs::canonical(folder.path());
    test.arrange(root);
    EXPECT_EQ(refusal([&] { location(root); }), "The project vault cannot use linked paths.") << test.name;
    EXPECT_EQ(refusal([&] { context(root); }), "The project vault cannot use linked paths.") << test.name;
    EXPECT_EQ(refusal([&] { append(root, "note", "user", "t", "b"); }),
              "The project vault cannot use linked paths.")
        << test.name;
  }
  EXPECT_EQ(platform::files::read_file_if_exists(project / "notes.md"), std::nullopt);
}

TEST_F(VaultTest, ProjectFolderRules) {
  write(project / "file.txt", "x");
  EXPECT_EQ(refusal([&] { location(project / "file.txt"); }), "The project folder is unavailable.");
  // A missing project folder is a distinct error type, and the lookup must not create the folder
  // while failing.
  EXPECT_THROW(location(project / "missing", true), FolderUnavailable);
  EXPECT_FALSE(fs::exists(project / "missing"));

  // Without the second argument the lookup only works out the path and leaves the project
  // untouched.
  location(project);
  EXPECT_FALSE(fs::exists(project / ".quorvel"));

  // A link to the project folder itself is accepted, unlike links inside it, and resolves to the
  // same vault. It lies beside the project folder, so the test has to remove it.
  auto link = project.parent_path() / (project.filename().string() + "-link");
  fs::create_directory_symlink(project, link);
  EXPECT_EQ(location(link, true), vault_folder());
  fs::remove(link);
}

TEST_F(VaultTest, ClockTextEndsInUtcOffset) {
  auto text = now();
  EXPECT_TRUE(text.ends_with("+00:00")) << text;
  // A date such as 2020-01-01 fills positions 0 to 9, so the separator sits at index 10.
  EXPECT_EQ(text[10], 'T');
}

TEST_F(VaultTest, RefusedWritesLeaveNoTrace) {
  struct Case {
    std::string kind, title;
    // Only the size is kept here; the body is built when the case runs, so the table does not hold
    // a 4 MB text.
    std::size_t body_bytes;
    AppendOptions options;
    std::string refusal;
  };
  const std::string scope_refusal = "Choose project, department, agent or session visibility with a valid owner.";
  // Kinds are matched with their case, and deleted is not a status that a new record can start
  // with. Project scope must have no owner, while the other scopes need one of at most 100
  // characters. The 199 letters with two trailing spaces show that title length is measured before
  // trimming: 201 characters are refused although 199 would remain. A title of spaces alone counts
  // as empty.
  std::vector<Case> cases = {
      {"Decision", "t", 1, {}, "Unknown vault record type."},
      {"note", "t", 1, [] { AppendOptions o; o.status = "deleted"; return o; }(), "Invalid vault status."},
      {"note", "t", 1, scoped("project", "x"), scope_refusal},
      {"note", "t", 1, scoped("agent", ""), scope_refusal},
      {"note", "t", 1, scoped("team", "x"), scope_refusal},
      {"note", "t", 1, scoped("agent", std::string(101, 'a')), scope_refusal},
      {"note", "t", 1, scoped("department", "d", "active"),
       "Governing decisions must be shared with the project. Share and adopt this record explicitly."},
      {"note", "   ", 1, {}, "A vault title must contain 1\u2013200 characters."},
      {"note", std::string(199, 'a') + "  ", 1, {}, "A vault title must contain 1\u2013200 characters."},
      {"note", "t", 4'000'001, {}, "This vault entry exceeds 4 MB; attach a separate artifact."},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(refusal([&] { add(test.kind, test.title, std::string(test.body_bytes, 'b'), test.options); }),
              test.refusal)
        << test.kind << " " << test.options.status << " " << test.options.scope;
  }
  // Even the vault folder is absent, so the checks have to come before anything is created on
  // disk.
  EXPECT_FALSE(fs::exists(project / ".quorvel"));
}

// Body, title and run id are each checked. The body ends in the first byte of a two-byte
// character, and the byte 0xff does not occur in UTF-8 at all.
TEST_F(VaultTest, TextThatIsNotUtf8IsRefusedSoReadersKeepWorking) {
  AppendOptions from_a_run;
  from_a_run.run_id = "run-\xff";
  for (const auto& write : std::vector<std::function<void()>>{
           [&] { add("result", "output", "half a character: \xc3"); },
           [&] { add("result", "\xff title", "b"); },
           [&] { add("result", "t", "b", from_a_run); },
       })
    EXPECT_EQ(refusal(write), "A vault entry must be UTF-8 text.");
  // Both calls gather vault content into text, so they show that none of the refused bytes reached
  // a row.
  EXPECT_NO_THROW(before(project, "alice", std::nullopt, "after a refused write"));
  EXPECT_NO_THROW(platform::json_text(state(project)));
}

// These values sit exactly on the limits that the refused cases overstep by one.
TEST_F(VaultTest, LimitsAreCountedInCodePointsAndBytes) {
  std::string two_byte_body;
  // Two million characters of two bytes each make 4,000,000 bytes, so the body limit is counted in
  // bytes.
  for (int i = 0; i < 2'000'000; ++i) two_byte_body += "\u00e9";
  EXPECT_NO_THROW(add("note", std::string(200, 'a'), std::string(4'000'000, 'b')));
  EXPECT_NO_THROW(add("note", "t", two_byte_body));
  EXPECT_NO_THROW(add("note", "t", "b", scoped("agent", std::string(100, 'a'))));
  std::string title;
  // This title takes 400 bytes but has 200 code points, and it is accepted, so titles are counted
  // in code points.
  for (int i = 0; i < 200; ++i) title += "\u00e9";
  EXPECT_NO_THROW(add("note", title, "b"));
  EXPECT_EQ(add("plan", " plan ", "b")["title"], "plan");
}

// Indentation makes the text of a small nested value many times its size; such a body
// is refused as soon as its text passes the limit, before the title is even trimmed.
TEST_F(VaultTest, AStructuredBodyPastTheLimitIsRefusedInTheStepsOrder) {
  Json deep = Json::array();
  for (int i = 0; i < 2500; ++i) deep.push_back(i);
  // Each level indents the numbers by two more spaces. They end up 1,802 spaces deep, and 2,500
  // such lines hold 4,505,000 bytes of indentation alone, while the compact text stays in the tens
  // of kilobytes.
  for (int level = 0; level < 900; ++level) deep = Json::array({std::move(deep)});
  const std::string too_large = "This vault entry exceeds 4 MB; attach a separate artifact.";
  EXPECT_EQ(refusal([&] { add("note", "deep", deep); }), too_large);
  // With two faults at once the message shows which check answers first: a blank title, like an
  // unknown kind in the next case, is reported ahead of the oversized body.
  EXPECT_EQ(refusal([&] { add("note", "   ", deep); }), "A vault title must contain 1\u2013200 characters.");
  EXPECT_EQ(refusal([&] { add("Note", "deep", deep); }), "Unknown vault record type.");
  EXPECT_FALSE(fs::exists(project / ".quorvel"));
  Json fits = Json::array({std::string(3'999'992, 'x')});  // "[\n  \"" + text + "\"\n]" is 4,000,000 bytes
  EXPECT_EQ(add("note", "fits", fits)["body"].get<std::string>().size(), 4'000'000u);
  // The brackets, line breaks, indentation and quotes add 8 bytes, so one more letter gives
  // 4,000,001 and is refused.
  fits[0] = std::string(3'999'993, 'x');
  EXPECT_EQ(refusal([&] { add("note", "fits", fits); }), too_large);
}

TEST_F(VaultTest, StructuredBodiesAreStoredIndentedInTheirOwnOrder) {
  // Members stay in the order given, the accented letter stays as UTF-8, the line break inside the
  // string is escaped and an empty array takes no extra lines.
  Json stored = add("note", "t", Json{{"b", 1}, {"a", Json{{"c", "\u00e9\n"}}}, {"e", Json::array()}});
  std::string expected = "{\n  \"b\": 1,\n  \"a\": {\n    \"c\": \"\u00e9\\n\"\n  },\n  \"e\": []\n}";
  EXPECT_EQ(stored["body"], expected);
  // The digest column covers the indented body exactly as stored, unlike the ids of saved states,
  // which digest sorted text.
  EXPECT_EQ(stored["digest"], platform::crypto::sha256_hex(expected));
  EXPECT_EQ(stored["status"], "recorded");
  EXPECT_EQ(stored["scope"], "project");
  // An entry without a given id gets a generated one of 36 characters, the length of a UUID with
  // hyphens.
  EXPECT_EQ(stored["id"].get<std::string>().size(), 36u);
}

// A repeated id counts as a replay when body and visibility match. Kind, agent, title and status
// are not compared, and the stored record comes back unchanged whatever the replay says about
// them.
TEST_F(VaultTest, AppendIsIdempotentByEntryId) {
  Json first = add("note", "first", "same body", with_id("entry-1"));
  // With the export removed, a rewrite during the replay would show as the file coming back.
  fs::remove(vault_folder() / "CURRENT.md");
  AppendOptions replay = with_id("entry-1");
  replay.status = "proposed";
  Json second = append(project, "decision", "agent-x", "other title", "same body", replay);
  EXPECT_EQ(second, first);
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(fs::exists(vault_folder() / "CURRENT.md")) << "a replay must not rewrite the export";

  const std::string reused = "This vault request ID already contains different data or visibility.";
  EXPECT_EQ(refusal([&] { add("note", "first", "other body", with_id("entry-1")); }), reused);
  // The body is the same here and only the visibility differs, which is enough to refuse the id.
  AppendOptions agent_scope = scoped("agent", "a1");
  agent_scope.entry_id = "entry-1";
  EXPECT_EQ(refusal([&] { add("note", "first", "same body", agent_scope); }), reused);

  // An empty id is treated as none given, so a fresh one is generated. Otherwise unrelated entries
  // would meet under the same empty id.
  AppendOptions empty_id = with_id("");
  EXPECT_NE(add("note", "t", "x", empty_id)["id"], "");
}

// The revision is the seq of the newest record. After the first entry it is 1, so a writer
// expecting 1 succeeds and moves it to 2, and the next writer still expecting 1 is refused.
TEST_F(VaultTest, ExpectedRevisionGuardsNewRecordsButNotReplays) {
  add("note", "t", "one", with_id("one"));
  AppendOptions fresh;
  fresh.expected_revision = 1;
  EXPECT_EQ(add("note", "t", "two", fresh)["seq"], 2);
  AppendOptions stale;
  stale.expected_revision = 1;
  EXPECT_EQ(refusal([&] { add("note", "t", "three", stale); }), "The vault changed. Refresh before saving.");
  // The same stale revision passes once the id names a stored entry, so replays are recognised
  // before the revision is compared. A caller can therefore repeat a request whose answer was
  // lost.
  stale.entry_id = "one";
  EXPECT_EQ(add("note", "t", "one", stale)["seq"], 1);
  EXPECT_EQ(count(), 2);
}

TEST_F(VaultTest, ExportRendersGoverningRecordsInJournalOrder) {
  // Opening creates an empty vault, whose export is the fixed header and nothing more.
  database(project, [](Connection&) {});
  export_current(project);
  const std::string header =
      "# Project vault\n\nThe database is authoritative. Use Quorvel Vault to adopt or supersede decisions. This file "
      "is a readable export.\n\n";
  EXPECT_EQ(current_md(), header);

  // Only the two records saved as active appear in the export. The other two take the default
  // status, whatever their titles say, and a body that contains its own heading is carried over as
  // it stands.
  add("decision", "Use SQLite", "Because.", scoped("project", "", "active"));
  add("note", "Recorded only", "history");
  add("result", "Active result", "not governing");
  add("plan", "Plan B", "## Step one", scoped("project", "", "active"));
  EXPECT_EQ(current_md(), header + "## Use SQLite\n\nBecause.\n\n## Plan B\n\n## Step one\n\n");

  Json late = add("decision", "Late", "x", scoped("project", "", "active"));
  EXPECT_NE(current_md().find("## Late"), std::string::npos);
  // The status is changed directly in the database, so the export has to be asked for before the
  // file can follow.
  set_status(late["id"], "superseded");
  export_current(project);
  EXPECT_EQ(current_md().find("Late"), std::string::npos);
  // No working file with either ending may remain beside the finished export.
  for (const auto& entry : fs::directory_iterator(vault_folder()))
    EXPECT_FALSE(entry.path().extension() == ".export" || entry.path().extension() == ".tmp") << entry.path();
}

// The file CURRENT.md is now, by inode and modification time: a rewrite changes both.
std::pair<ino_t, std::int64_t> identity(const fs::path& file) {
  // The word struct is required because a function named stat exists as well.
  struct stat status {};
  EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
  // Seconds are scaled to nanoseconds in 64 bits, so two writes within the same second can still
  // be told apart.
  return {status.st_ino, status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec};
}

TEST_F(VaultTest, TheExportIsRewrittenOnlyWhenItsTextWouldChange) {
  add("decision", "Use SQLite", "Because.", scoped("project", "", "active"));
  const auto written = identity(vault_folder() / "CURRENT.md");
  // A recorded note, a proposed decision and an agent's own note are all outside the export.
  // Neither these writes nor the explicit export may touch the file, while the active plan further
  // down must.
  add("note", "Recorded only", "history");
  add("decision", "Proposed", "later", scoped("project", "", "proposed"));
  add("note", "Agent note", "mine", scoped("agent", "a1"));
  export_current(project);
  EXPECT_EQ(identity(vault_folder() / "CURRENT.md"), written);
  add("plan", "Plan B", "steps", scoped("project", "", "active"));
  EXPECT_NE(identity(vault_folder() / "CURRENT.md"), written);
  EXPECT_NE(current_md().find("## Plan B"), std::string::npos);
}

// A failed export after a committed record: the record is answered and kept, the
// failure goes to standard error, and the next write, governing or not, catches up.
TEST_F(VaultTest, AnExportThatFailsNeitherFailsNorLosesTheWrite) {
  add("decision", "First", "one", scoped("project", "", "active"));
  fs::remove(vault_folder() / "CURRENT.md");
  // A rename cannot put a file in place of a directory, least of all one that has content, so the
  // export step fails while the database remains writable.
  fs::create_directories(vault_folder() / "CURRENT.md" / "blocked");  // no file can be renamed over it
  ::testing::internal::CaptureStderr();
  Json stored = add("decision", "Second", "two", scoped("project", "", "active"));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stored["title"], "Second");
  // Reading the row back shows the record was committed and not merely returned to the caller.
  EXPECT_EQ(record(stored["id"])["status"], "active");
  EXPECT_NE(errors.find("could not be written"), std::string::npos) << errors;
  fs::remove_all(vault_folder() / "CURRENT.md");
  // This note does not belong in the export, yet its write restores the file. What counts is
  // whether the file has the right text, not the kind of record just added.
  add("note", "Recorded only", "history");
  EXPECT_NE(current_md().find("## Second\n\ntwo"), std::string::npos);
}

// Eight writers add six active notes each, so 48 must be stored. The last export must include them
// all, which fails if a writer replaces a newer export with text it gathered earlier.
TEST_F(VaultTest, ConcurrentWritersAllLandAndTheExportEndsWithEveryOne) {
  constexpr int writers = 8, each = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (int n = 0; n < each; ++n) {
        // An exception leaving a thread function would end the whole test program, so failures are
        // counted and checked after the join.
        try {
          add("note", "Note " + std::to_string(w) + "-" + std::to_string(n), "x", scoped("project", "", "active"));
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(count("status='active'"), writers * each);
  const std::string text = current_md();
  for (int w = 0; w < writers; ++w)
    for (int n = 0; n < each; ++n)
      EXPECT_NE(text.find("## Note " + std::to_string(w) + "-" + std::to_string(n) + "\n"), std::string::npos);
}

// Reordered members give the same id and no second record, while a changed value gives a new id.
// The body is kept as first written.
TEST_F(VaultTest, ArchivedStatesAreStoredOncePerContentWhateverTheMemberOrder) {
  Json state = {{"b", 1}, {"a", 2}};
  archive_state(project, "plan", "missions.json:m1", state);
  archive_state(project, "plan", "missions.json:m1", Json{{"a", 2}, {"b", 1}});
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(count("body LIKE '{\n  \"b\": 1,%'"), 1) << "the first order written is kept";
  archive_state(project, "plan", "missions.json:m1", Json{{"a", 3}, {"b", 1}});
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(count("id LIKE 'state:missions.json:m1:%' AND agent='harness' AND kind='plan'"), 2);

  // An empty project path and a missing folder are passed over quietly. Saving a state must not
  // fail for lack of a vault, nor create the project folder.
  archive_state("", "plan", "t", state);
  archive_state(project / "missing", "plan", "t", state);
  EXPECT_FALSE(fs::exists(project / "missing"));
}

// The ids digest the compact sorted text (", " and ": ", members sorted, UTF-8 kept)
// and the record keeps the value in its own member order, so a vault journaled that
// way elsewhere finds every state it already holds.
TEST_F(VaultTest, ASavedStateIsNamedByItsCompactSortedTextAndKeepsItsOwnOrder) {
  // Two digests are involved: the id comes from the compact text with a before b, and the digest
  // column from the indented body with b before a.
  archive_state(project, "plan", "missions.json:m1", Json{{"b", 1}, {"a", "\u00e9"}});
  // sha256 of {"a": "\u00e9", "b": 1} in UTF-8.
  Json stored = record("state:missions.json:m1:799d49d45db67c58d990c30f098c2001fcd16c2a1c9072d6653fd86b0d7e8a2d");
  // The checks below read members of the record, so the test stops here when the id was not found.
  ASSERT_FALSE(stored.is_null());
  EXPECT_EQ(stored["body"], "{\n  \"b\": 1,\n  \"a\": \"\u00e9\"\n}");
  // sha256 of the body above.
  EXPECT_EQ(stored["digest"], "9cd28c12d2a3cdcdab1cab3a3ba45a46e954e6e8f59ba1f4e3645f0f04e9ce2e");
  EXPECT_EQ(stored["agent"], "harness");
  EXPECT_EQ(stored["kind"], "plan");
  EXPECT_EQ(stored["status"], "recorded");
}

// Builds run folders under a data folder separate from the project. The caller picks which file
// names the project, since several file names can do so.
class MirrorTest : public VaultTest {
 protected:
  fs::path run(const std::string& id, const std::string& project_file, const Json& content) {
    auto folder = data / "runs" / id;
    write(folder / project_file, platform::json_text(content));
    return folder;
  }
  TempFolder data_folder;
  fs::path data = data_folder.path();
};

TEST_F(MirrorTest, RunFilesBecomeArtifactsOncePerContent) {
  const std::string id = "0b8e2f58-4a55-4c2b-9d36-6b1f7f0a3a11";
  auto folder = run(id, "project.json", Json{{"path", project.string()}});
  // The file mixes a CRLF and a lone CR. Both are stored as a single LF, and the digest in the id
  // is taken from that normalised text.
  write(folder / "result.json", "{\r\n\"ok\": true\r}");
  mirror_artifact(folder / "result.json");
  // Mirroring the same content again finds the id already present and adds nothing.
  mirror_artifact(folder / "result.json");
  EXPECT_EQ(count("kind='artifact'"), 1);
  std::string text = "{\n\"ok\": true\n}";
  Json stored = record("artifact:" + id + ":result.json:" + platform::crypto::sha256_hex(text));
  ASSERT_FALSE(stored.is_null());
  EXPECT_EQ(stored["title"], "result.json");
  EXPECT_EQ(stored["run_id"], id);
  EXPECT_EQ(stored["source"], (folder / "result.json").string());
  EXPECT_EQ(stored["body"], text);
}

// Three conditions fail one at a time: the folder name is not a UUID, the parent folder is not
// runs, and no file in the folder names a project. In each case no vault may appear.
TEST_F(MirrorTest, FilesOutsideProjectRunsAreLeftAlone) {
  auto not_uuid = run("abc", "project.json", Json{{"path", project.string()}});
  write(not_uuid / "result.json", "{}");
  mirror_artifact(not_uuid / "result.json");
  auto not_runs = data / "other" / "0b8e2f58-4a55-4c2b-9d36-6b1f7f0a3a11";
  write(not_runs / "project.json", platform::json_text(Json{{"path", project.string()}}));
  mirror_artifact(not_runs / "project.json");
  auto no_project = data / "runs" / "1b8e2f58-4a55-4c2b-9d36-6b1f7f0a3a11";
  write(no_project / "result.json", "{}");
  mirror_artifact(no_project / "result.json");
  EXPECT_FALSE(fs::exists(project / ".quorvel"));
}

TEST_F(MirrorTest, TheFirstProjectFileDecides) {
  // This project.json exists but gives no path, and that ends the search. The valid path in the
  // second file is not used as a fallback.
  auto folder = run("2b8e2f58-4a55-4c2b-9d36-6b1f7f0a3a11", "project.json", Json{{"name", "no path"}});
  write(folder / "agent-chat-input.json", platform::json_text(Json{{"project", {{"path", project.string()}}}}));
  EXPECT_EQ(project_for_run(folder), std::nullopt);
  auto planning = run("3b8e2f58-4a55-4c2b-9d36-6b1f7f0a3a11", "planning-input.json",
                      Json{{"conversation", {{"project", {{"path", "/somewhere"}}}}}});
  // The project can also sit inside a conversation member, and its path is returned as written.
  EXPECT_EQ(project_for_run(planning), "/somewhere");
  // Here the project is text where an object is expected. That is an error, unlike a path that is
  // merely absent.
  auto broken = run("4b8e2f58-4a55-4c2b-9d36-6b1f7f0a3a11", "agent-chat-input.json", Json{{"project", "text"}});
  EXPECT_THROW(project_for_run(broken), UserError);
}

TEST_F(VaultTest, AForgottenStateIsNotWrittenBackNorRefused) {
  Json state = {{"a", 1}};
  archive_state(project, "plan", "missions.json:m1", state);
  // Removal is imitated by blanking the row while its id stays. The explicit transaction is needed
  // because work left uncommitted in a use is rolled back.
  database(project, [](Connection& connection) {
    connection.script("BEGIN");
    connection.run(
        "UPDATE records SET status='deleted',title='Deleted vault entry',body='',source=NULL,digest=? WHERE kind='plan'",
        {platform::crypto::sha256_hex("")});
    connection.script("COMMIT");
  });
  // The row is found by its id although body and digest no longer fit. The state must neither be
  // refused as a conflicting reuse nor come back as a second record.
  EXPECT_NO_THROW(archive_state(project, "plan", "missions.json:m1", state));
  EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace quorvel::vault::testing

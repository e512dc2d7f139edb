// The project vault through the running service: owner notes, status revisions,
// file indexing and the start-up initialisation.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

#include "e2e/service_fixture.h"
#include "platform/files.h"
#include "platform/sqlite.h"
#include "platform/uuid.h"

namespace quorvel::testing {
namespace {

// Opens the project's database file directly instead of asking the service, so it also works while
// the service is stopped or killed. An empty `id` counts the whole table. COUNT yields a row even
// for an empty table, so `row` can be dereferenced unchecked.
std::int64_t records(const fs::path& project, const std::string& id = "") {
  platform::sqlite::Connection connection(project / ".quorvel" / "vault" / "vault.sqlite3");
  auto row = id.empty() ? connection.query_one("SELECT COUNT(*) AS n FROM records")
                        : connection.query_one("SELECT COUNT(*) AS n FROM records WHERE id=?", {id});
  return row->integer("n");
}

std::string current_md(const fs::path& project) {
  return platform::files::read_file(project / ".quorvel" / "vault" / "CURRENT.md");
}

TEST(VaultService, WithoutAConnectedProjectTheVaultIsNotTouched) {
  ServiceProcess service;
  service.sign_in();
  auto view = service.get("/api/vault?q=x");
  EXPECT_EQ(view.status, 200);
  // The whole object is compared, so an additional field in the answer fails the test as well.
  EXPECT_EQ(view.json(), (Json{{"available", false}, {"entries", Json::array()}, {"revision", 0}}));
  auto refused = service.post("/api/vault", Json{{"projectPath", "/tmp"}, {"action", "append"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "The selected project changed.");
  auto browse = service.get("/api/vault/browse?projectPath=%2Ftmp");
  EXPECT_EQ(browse.status, 409);
  EXPECT_EQ(browse.json()["error"], "Reopen this page from the selected project.");
}

TEST(VaultService, OwnerNotesStatusChangesIndexingAndRestart) {
  ServiceProcess service;
  service.sign_in();
  TempFolder folder;
  auto project = fs::canonical(folder.path());
  platform::files::atomic_write(project / "README.md", "# Demo\n");
  platform::files::atomic_write(project / "app.js", "console.log(1);\n");
  auto connected = service.post("/api/project/connect", Json{{"path", project.string()}});
  ASSERT_EQ(connected.status, 200) << connected.body;
  // Later requests send the path as the service spelled it in its answer, because a `projectPath`
  // that is not the selected project is refused with 409.
  const std::string path = connected.json()["path"];

  std::int64_t revision = service.get("/api/vault").json()["revision"];
  // A search past the database's bound on pattern length is refused in a sentence.
  auto searched = service.get("/api/vault?q=" + std::string(49999, 'x'));
  // The query is 49,999 bytes, one more than the bound named in the message.
  EXPECT_EQ(searched.status, 409);
  EXPECT_EQ(searched.json()["error"], "Search for at most 49,998 bytes of text.");
  auto note = service.post("/api/vault", Json{{"projectPath", path},
                                              {"action", "append"},
                                              {"title", "Ship weekly"},
                                              {"body", "Releases go out on Fridays."},
                                              {"commandId", platform::uuid::v4()},
                                              {"revision", revision}});
  ASSERT_EQ(note.status, 200) << note.body;
  Json entry = note.json()["entries"][0];
  EXPECT_EQ(entry["title"], "Ship weekly");
  EXPECT_EQ(entry["status"], "active");
  EXPECT_EQ(entry["kind"], "decision");
  EXPECT_NE(current_md(project).find("## Ship weekly\n\nReleases go out on Fridays."), std::string::npos);

  // The revision comes from the append's own answer, not from `revision`, which was read before
  // the note existed.
  auto changed = service.post("/api/vault", Json{{"projectPath", path},
                                                 {"action", "status"},
                                                 {"entryId", entry["id"]},
                                                 {"status", "superseded"},
                                                 {"revision", note.json()["revision"]}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The change of status is recorded as an entry of its own and listed first, so `entries[0]` is
  // no longer the note here.
  EXPECT_EQ(changed.json()["entries"][0]["title"], "Vault decision status changed");
  // The search covers the whole export, so the title may not turn up in the text of another entry
  // either.
  EXPECT_EQ(current_md(project).find("Ship weekly"), std::string::npos);

  auto first = service.post("/api/vault", Json{{"projectPath", path}, {"action", "index-documents"}});
  ASSERT_EQ(first.status, 200) << first.body;
  // JSON arrays compare in order, so this fixes the sequence of the names as well as the set.
  EXPECT_EQ(first.json()["change"]["updated"], Json::array({"README.md", "app.js"}));
  auto second = service.post("/api/vault", Json{{"projectPath", path}, {"action", "index-documents"}});
  EXPECT_EQ(second.json()["change"]["unchanged"], Json::array({"README.md", "app.js"}));
  EXPECT_EQ(second.json()["change"]["updated"], Json::array());

  ASSERT_EQ(service.post("/api/service/shutdown", Json::object()).status, 200);
  // Waiting for the exit makes sure that the old process adds no more records after the count
  // below and is gone before the next one starts.
  ASSERT_EQ(service.wait(), 0);
  std::int64_t before_restart = records(project);
  service.start();
  // The second start runs the initialisation on a vault that already has this record. One row here
  // and an unchanged total below show that it adds nothing twice.
  EXPECT_EQ(records(project, "quorvel-vault-policy-v1"), 1);
  EXPECT_EQ(records(project), before_restart);
}

// A small file system of its own, unmounted at the end; none where this process may
// not mount one.
class SmallDisk {
 public:
  // A refused mount is not an error here: `mounted_` stays false, the folder remains an ordinary
  // one, and the caller has to ask `mounted()` before using it as a small disk.
  explicit SmallDisk(const fs::path& where) : path_(where) {
    fs::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~SmallDisk() {
    // MNT_DETACH lets the unmount succeed even if a file on the disk is still open.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills the disk with one file until `left` bytes are free.
  void fill_until(std::uintmax_t left) {
    struct statvfs disk {};
    // An ASSERT in a helper leaves only the helper; the calling test records the failure and runs
    // on.
    ASSERT_EQ(::statvfs(path_.c_str(), &disk), 0);
    // Blocks available to this process times the block size: 150 blocks of 4,096 bytes are 614,400
    // bytes, so with `left` at 60,000 the filler gets 554,400.
    const std::uintmax_t free = disk.f_bavail * disk.f_frsize;
    // Both values are unsigned, so without this check `free - left` could wrap round to an
    // enormous length.
    ASSERT_GT(free, left);
    std::ofstream(path_ / "filler", std::ios::binary) << std::string(free - left, 'f');
  }
  void empty() { fs::remove(path_ / "filler"); }

 private:
  fs::path path_;
  bool mounted_ = false;
};

// An owner note of the connected project: the answer of POST /api/vault.
HttpAnswer add_note(const ServiceProcess& service, const std::string& path, const std::string& title,
                    const std::string& body, const std::string& command = platform::uuid::v4()) {
  // The null revision lets owners write at the same time without knowing the current one. The
  // default `command` is evaluated anew for each call, and the record is stored under that id,
  // which lets a test look it up.
  return service.post("/api/vault", Json{{"projectPath", path},
                                         {"action", "append"},
                                         {"title", title},
                                         {"body", body},
                                         {"commandId", command},
                                         {"revision", nullptr}});
}

TEST(VaultService, ANoteStoredOnAFullDiskIsAnsweredAndItsExportCatchesUpLater) {
  TempFolder folder;
  // Declared after the folder and before the service, so that destruction ends the service first,
  // then unmounts, then removes the folder.
  SmallDisk disk(folder.path() / "disk");
  // Without the skip, `fill_until` would fill the file system that holds the temporary folder.
  if (!disk.mounted()) GTEST_SKIP() << "this process may not mount a file system";
  ServiceProcess service;
  service.sign_in();
  const fs::path project = folder.path() / "disk" / "project";
  fs::create_directories(project);
  platform::files::atomic_write(project / "README.md", "# Demo\n");
  auto connected = service.post("/api/project/connect", Json{{"path", project.string()}});
  ASSERT_EQ(connected.status, 200) << connected.body;
  const std::string path = connected.json()["path"];
  // Four notes stay within the active context's limit.
  const std::string body(15'000, 'n');
  for (const char* title : {"One", "Two", "Three"}) ASSERT_EQ(add_note(service, path, title, body).status, 200);

  // Room for the record in the database, none for the export of four notes.
  disk.fill_until(60'000);
  auto stored = add_note(service, path, "Four", body);
  // Once the record is in the database the request succeeds; the failed export shows only in the
  // service's error output.
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.json()["entries"][0]["title"], "Four");
  EXPECT_NE(service.errors().find("No space left on device"), std::string::npos) << service.errors();
  EXPECT_EQ(current_md(project).find("## Four"), std::string::npos);

  disk.empty();
  auto indexed = service.post("/api/vault", Json{{"projectPath", path}, {"action", "index-documents"}});
  ASSERT_EQ(indexed.status, 200) << indexed.body;
  // Matching the heading together with the full body also rules out an export that was cut short.
  EXPECT_NE(current_md(project).find("## Four\n\n" + body), std::string::npos);
}

// Owners adding notes at once while the service is killed: every note it answered is
// in the vault, no answer before the kill was a failure, and the next start goes on.
TEST(VaultService, EveryAnsweredNoteSurvivesAKillDuringABurst) {
  ServiceProcess service;
  service.sign_in();
  TempFolder folder;
  const auto project = fs::canonical(folder.path());
  platform::files::atomic_write(project / "README.md", "# Demo\n");
  auto connected = service.post("/api/project/connect", Json{{"path", project.string()}});
  ASSERT_EQ(connected.status, 200) << connected.body;
  const std::string path = connected.json()["path"];

  std::mutex mutex;
  std::set<std::string> answered;
  std::atomic<bool> killed{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> owners;
  for (int owner = 0; owner < 12; ++owner)
    owners.emplace_back([&, owner] {
      for (int n = 0; !killed; ++n) {
        auto command = platform::uuid::v4();
        HttpAnswer answer;
        try {
          answer = add_note(service, path, "Note " + std::to_string(owner) + "-" + std::to_string(n), "x", command);
        } catch (const std::runtime_error&) {
          // A connection cut by the kill; before it, a failure like any other.
        }
        // Checked before the status, because a request cut by the kill must not count as a
        // failure. `killed` is set before the signal is sent, so any thread that sees the cut also
        // sees the flag.
        if (killed) return;
        if (answer.status != 200) {
          ++failures;
          return;
        }
        std::lock_guard guard(mutex);
        answered.insert(command);
      }
    });
  // Waits at most 3,000 × 10 ms, about 30 seconds. Running out of time is not reported here but by
  // the size check after the joins.
  for (int waited = 0; waited < 3000; ++waited) {
    {
      std::lock_guard guard(mutex);
      if (answered.size() >= 120) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::set<std::string> before_kill;
  {
    std::lock_guard guard(mutex);
    // The copy holds only notes answered before the signal; threads may still add to `answered`
    // afterwards.
    before_kill = answered;
    killed = true;
  }
  // SIGKILL cannot be caught, so the service gets no chance to finish or flush anything.
  service.process().signal(SIGKILL);
  // The joins come before the next ASSERT, since returning from the test with a joinable thread
  // would terminate the program.
  for (auto& owner : owners) owner.join();
  EXPECT_EQ(failures, 0);
  ASSERT_GE(before_kill.size(), 120u);
  // Exactly one row for each command: an answered note is neither lost nor stored twice.
  for (const auto& command : before_kill) EXPECT_EQ(records(project, command), 1) << command;

  service.start();
  service.sign_in();
  ASSERT_EQ(add_note(service, path, "After the restart", "y").status, 200);
  const std::string text = current_md(project);
  EXPECT_NE(text.find("## After the restart"), std::string::npos);
  std::int64_t exported = 0;
  // The leading newline limits matches to headings such as "## Note 3-7" at the start of a line;
  // the note added after the restart does not match.
  for (auto at = text.find("\n## Note "); at != std::string::npos; at = text.find("\n## Note ", at + 1)) ++exported;
  platform::sqlite::Connection vault(project / ".quorvel" / "vault" / "vault.sqlite3");
  // Compared with the database rather than `before_kill`, because a note may be stored although
  // the kill cut off its answer: with 120 answered and 5 more stored, both sides must be 125.
  EXPECT_EQ(exported, vault.query_one("SELECT COUNT(*) AS n FROM records WHERE title LIKE 'Note %'")->integer("n"))
      << "the export renders every stored note, those of the killed service too";
}

}  // namespace
}  // namespace quorvel::testing

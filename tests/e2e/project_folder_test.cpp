// The connected project folder through the running service: connect, settings with
// their fingerprint, apply of a reviewed task, the newer-edits refusal and rollback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "e2e/service_fixture.h"
#include "service/connected_project.h"
#include "support/project_seed.h"
#include "support/temp_folder.h"
#include "platform/http.h"
#include "platform/uuid.h"
#include "platform/zip.h"
#include "work/local_alpha.h"

namespace quorvel::testing {
namespace {

// A signed-in service and a small project folder of two source files.
class ProjectFolder : public ::testing::Test {
 protected:
  ProjectFolder() {
    service.sign_in();
    write_text(project / "index.html", "<h1>Home</h1>\n");
    write_text(project / "notes.md", "# Notes\n");
  }

  // Connects the project, seeds a task and leaves, with the service killed, the state an
  // apply leaves when killed after its first file: journal "writing", status applying.
  std::string killed_after_first_file() {
    EXPECT_EQ(service.post("/api/project/connect", Json{{"path", project.string()}}).status, 200);
    auto rid = seed_task(service.data(), project, {{"index.html", "<h1>New</h1>\n"}, {"notes.md", "# More\n"}});
    service.process().signal(SIGKILL);
    service.wait();
    auto folder = service.data() / "runs" / rid;
    write_text(folder / "project-write.json", R"({"phase": "writing", "rollback": false, "started": "then"})");
    write_text(project / "index.html", read_text(folder / "candidate" / "index.html"));
    platform::sqlite::Connection(service.data() / "quorvel.sqlite3")
        .run("UPDATE runs SET status='applying' WHERE id=?", {rid});
    return rid;
  }

  TempFolder site;
  ServiceProcess service;
  fs::path project = fs::canonical(site.path());
};

TEST_F(ProjectFolder, ConnectConfigureApplyAndRollBack) {
  auto connected = service.post("/api/project/connect", Json{{"path", project.string()}});
  ASSERT_EQ(connected.status, 200) << connected.body;
  auto stored = platform::parse_json(read_text(service.data() / "project.json"));
  EXPECT_EQ(stored["path"], project.string());
  EXPECT_EQ(stored["workflowHash"].get<std::string>().size(), 64u);
  auto key = service::key(project);
  EXPECT_EQ(platform::parse_json(read_text(service.data() / "library.json"))[key]["path"], project.string());
  EXPECT_TRUE(fs::is_regular_file(service.data() / "organizations" / (key + ".json")));
  platform::sqlite::Connection vault(project / ".quorvel" / "vault" / "vault.sqlite3");
  auto note = vault.query_one("SELECT kind, agent, title, status FROM records WHERE id = 'quorvel-vault-policy-v1'");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->json(), (Json{{"kind", "note"}, {"agent", "harness"}, {"title", "Project vault policy"}, {"status", "active"}}));

  Json settings = {{"projectPath", stored["path"]}, {"workflowHash", stored["workflowHash"]},
                   {"workflow", {{"reviewer", {{"name", "Second pair of eyes"}}}}}};
  auto saved = service.post("/api/project/settings", settings);
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto stale = service.post("/api/project/settings", settings);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["error"], "Workflow settings changed. Refresh before saving.");

  auto first = seed_task(service.data(), project, {{"index.html", "<h1>New home</h1>\n"}});
  auto applied = service.post("/api/project/tasks/" + first + "/apply", Json::object());
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.json(), (Json{{"status", "applied"}, {"duplicate", false}}));
  EXPECT_EQ(read_text(project / "index.html"), "<h1>New home</h1>\n");
  EXPECT_EQ(platform::parse_json(read_text(service.data() / "runs" / first / "project-write.json"))["phase"], "committed");
  EXPECT_EQ(run_status(service.data(), first), "applied");

  auto second = seed_task(service.data(), project, {{"notes.md", "# Notes\n\nMore.\n"}});
  write_text(project / "notes.md", "# Owner's notes\n");
  auto refused = service.post("/api/project/tasks/" + second + "/apply", Json::object());
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"],
            "The project has newer edits. Nothing was overwritten; review those changes before applying or rolling back.");
  EXPECT_EQ(read_text(project / "notes.md"), "# Owner's notes\n");
  write_text(project / "notes.md", "# Notes\n");  // the owner undoes the edit; the rollback may proceed

  auto rolled = service.post("/api/project/tasks/" + first + "/rollback", Json::object());
  ASSERT_EQ(rolled.status, 200) << rolled.body;
  EXPECT_EQ(read_text(project / "index.html"), "<h1>Home</h1>\n");

  auto view = service.get("/api/project");
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(view.json()["project"]["path"], project.string());
  EXPECT_EQ(view.json()["project"]["previewPath"], "/project/index.html");
  EXPECT_EQ(view.json()["tasks"].size(), 2u);
  EXPECT_EQ(service.post("/api/project/tasks/" + first + "/other", Json::object()).status, 404);
}

// A write cut short by a crash is undone at the next start of the executable.
TEST_F(ProjectFolder, StartUpUndoesAnUnfinishedApply) {
  auto rid = killed_after_first_file();
  service.start();
  EXPECT_EQ(read_text(project / "index.html"), "<h1>Home</h1>\n");
  EXPECT_EQ(read_text(project / "notes.md"), "# Notes\n");
  EXPECT_EQ(run_status(service.data(), rid), "interrupted");
  platform::sqlite::Connection store(service.data() / "quorvel.sqlite3");
  auto event = store.query_one("SELECT type FROM events WHERE run_id = ? ORDER BY rowid DESC LIMIT 1", {rid});
  EXPECT_EQ(event->text("type"), "project.recovered");
}

// A file of the interrupted write became a named pipe: the executable still starts, puts
// back what it safely can, says which file waits, and settles the run once it is fixed.
TEST_F(ProjectFolder, StartUpWithANamedPipeWhereAFileWasStillStarts) {
  auto rid = killed_after_first_file();
  fs::remove(project / "notes.md");
  ASSERT_EQ(::mkfifo((project / "notes.md").c_str(), 0600), 0);
  write_text(project / ("index.html.quorvel-" + platform::uuid::v4() + ".tmp"), "<h1>Ne");

  service.start();  // waits for the start line: recovery did not hang
  EXPECT_EQ(read_text(project / "index.html"), "<h1>Home</h1>\n");
  EXPECT_EQ(run_status(service.data(), rid), "applying");
  EXPECT_NE(service.errors().find("notes.md (" + (project / "notes.md").string() + ": not a regular file)"),
            std::string::npos)
      << service.errors();
  std::size_t left = 0;
  for (const auto& entry : fs::directory_iterator(project)) left += entry.path().extension() == ".tmp";
  EXPECT_EQ(left, 0u);
  auto busy = service.post("/api/project/tasks/" + rid + "/rollback", Json::object());
  EXPECT_EQ(busy.status, 409);

  service.process().signal(SIGINT);
  service.wait();
  fs::remove(project / "notes.md");
  write_text(project / "notes.md", "# Notes\n");
  service.start();
  EXPECT_EQ(run_status(service.data(), rid), "interrupted");
}

// A tree deeper than the system's path limit connects: what lies beyond it is passed over.
TEST_F(ProjectFolder, ConnectsATreeDeeperThanThePathLimit) {
  int level = ::open(project.c_str(), O_RDONLY | O_DIRECTORY);
  for (std::size_t depth = project.native().size(); depth < PATH_MAX + 100; depth += 11) {
    ASSERT_EQ(::mkdirat(level, "abcdefghij", 0700), 0);
    const int deeper = ::openat(level, "abcdefghij", O_RDONLY | O_DIRECTORY);
    if (depth > PATH_MAX - 100) ::close(::openat(level, "a.txt", O_WRONLY | O_CREAT, 0600));
    ::close(level);
    level = deeper;
  }
  ::close(level);
  auto connected = service.post("/api/project/connect", Json{{"path", project.string()}});
  ASSERT_EQ(connected.status, 200) << connected.body.substr(0, 300);
  EXPECT_GT(connected.json()["sourceFiles"].get<int>(), 2);
}

// The folders the service keeps (the data folder, the project's own .quorvel) and every
// file in them are its account's alone, whatever the umask: the session database holds
// the agents' bearer tokens and the vault the owner's decisions.
// File names on disk need not be UTF-8: the project view, the file listing and the
// archive still answer, showing such bytes replaced and archiving them as they are.
TEST_F(ProjectFolder, ANameThatIsNotUtf8LeavesTheViewAndTheDownloadsWorking) {
  write_text(project / "p\xFE.md", "# P\n");
  write_text(project / "notes\xFF.docx", "binary");
  service.connect(project);
  const std::string replaced = "\xEF\xBF\xBD";

  const auto view = service.get("/api/project");
  ASSERT_EQ(view.status, 200) << view.body;
  const Json ignored = view.json()["project"]["capabilities"]["ignored"];
  EXPECT_NE(std::find(ignored.begin(), ignored.end(), "notes" + replaced + ".docx"), ignored.end()) << ignored;

  const std::string query = "?projectPath=" + platform::http::percent_encode(project.string());
  const auto files = service.get("/api/project/files" + query);
  ASSERT_EQ(files.status, 200) << files.body;
  std::vector<std::string> names;
  const Json listed = files.json();
  for (const auto& entry : listed["files"]) names.push_back(entry["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"index.html", "notes.md", "p" + replaced + ".md"}));

  const auto archive = service.get("/api/project/download" + query);
  ASSERT_EQ(archive.status, 200) << archive.body;
  const auto entries = platform::zip::read(archive.body);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].name, "p\xFE.md");
  EXPECT_EQ(entries[2].flags & 0x800, 0u);
}

TEST(PrivateFolders, DataAndProjectFoldersAreTheOwnersAlone) {
  struct OpenUmask {
    mode_t before = ::umask(0);
    ~OpenUmask() { ::umask(before); }
  } open_umask;
  TempFolder site;
  const fs::path project = fs::canonical(site.path());
  write_text(project / "index.html", "<h1>Home</h1>\n");
  {
    ServiceProcess service;
    service.sign_in();
    ASSERT_EQ(service.post("/api/project/connect", Json{{"path", project.string()}}).status, 200);
    const auto revision = service.get("/api/vault").json()["revision"];
    const auto note = service.post("/api/vault", Json{{"projectPath", project.string()}, {"action", "append"},
                                                      {"title", "Ship weekly"}, {"body", "On Fridays."},
                                                      {"commandId", platform::uuid::v4()}, {"revision", revision}});
    ASSERT_EQ(note.status, 200) << note.body;
    ASSERT_TRUE(fs::exists(project / ".quorvel" / "vault" / "CURRENT.md"));
    ASSERT_TRUE(fs::exists(service.data() / "agent-sessions.sqlite3"));
    for (const fs::path& top : {service.data(), project / ".quorvel"}) {
      std::vector<fs::path> everything{top};
      for (const auto& entry : fs::recursive_directory_iterator(top)) everything.push_back(entry.path());
      for (const auto& path : everything) {
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 077, 0u) << path << " has mode " << std::oct << (info.st_mode & 07777);
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::testing

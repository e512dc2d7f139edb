// The project vault through the running service: owner notes, status revisions,
// file indexing and the start-up initialisation.
#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "platform/files.h"
#include "platform/sqlite.h"
#include "platform/uuid.h"

namespace quorvel::testing {
namespace {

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
  const std::string path = connected.json()["path"];

  std::int64_t revision = service.get("/api/vault").json()["revision"];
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

  auto changed = service.post("/api/vault", Json{{"projectPath", path},
                                                 {"action", "status"},
                                                 {"entryId", entry["id"]},
                                                 {"status", "superseded"},
                                                 {"revision", note.json()["revision"]}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["entries"][0]["title"], "Vault decision status changed");
  EXPECT_EQ(current_md(project).find("Ship weekly"), std::string::npos);

  auto first = service.post("/api/vault", Json{{"projectPath", path}, {"action", "index-documents"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["change"]["updated"], Json::array({"README.md", "app.js"}));
  auto second = service.post("/api/vault", Json{{"projectPath", path}, {"action", "index-documents"}});
  EXPECT_EQ(second.json()["change"]["unchanged"], Json::array({"README.md", "app.js"}));
  EXPECT_EQ(second.json()["change"]["updated"], Json::array());

  ASSERT_EQ(service.post("/api/service/shutdown", Json::object()).status, 200);
  ASSERT_EQ(service.wait(), 0);
  std::int64_t before_restart = records(project);
  service.start();
  EXPECT_EQ(records(project, "quorvel-vault-policy-v1"), 1);
  EXPECT_EQ(records(project), before_restart);
}

}  // namespace
}  // namespace quorvel::testing

// The team registry through the running service: start-up recovery, the team view
// and the role-pack import, across a restart.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "service/connected_project.h"
#include "service_fixture.h"
#include "support/temp_folder.h"
#include "work/local_alpha.h"

namespace quorvel::testing {
namespace {

Json read_json(const fs::path& path) { return platform::parse_json(platform::files::read_file(path)); }

// Two counters are followed throughout: the document version goes from 2 to 3 with the import, and
// the registrations go from 1 to 2 with the import and to 3 with the restart.
TEST(OrganizationEndToEnd, StartUpViewImportAndRestart) {
  TempFolder seed;
  auto data = seed / "data";
  auto project = seed / "project";
  fs::create_directories(data / "organizations");
  fs::create_directories(project);
  // Written before the service is constructed, because the constructor already starts it on this
  // folder.
  platform::files::atomic_write(data / "project.json",
                                platform::json_text(Json{{"path", project.string()}, {"name", "Demo"}}));
  // Another project's damaged document must not keep the service from starting.
  platform::files::atomic_write(data / "organizations" / "other.json", "{damaged");

  ServiceProcess service({}, data);
  service.sign_in();
  // The damaged document is renamed, not deleted, and the error output must name the new file.
  EXPECT_TRUE(fs::exists(data / "organizations" / "other.json.damaged"));
  EXPECT_FALSE(fs::exists(data / "organizations" / "other.json"));
  EXPECT_NE(service.errors().find("other.json.damaged"), std::string::npos) << service.errors();

  auto view = service.get("/api/organization");
  ASSERT_EQ(view.status, 200) << view.body << service.errors();
  // The same key names the team document and is the project id in the view.
  const auto key = service::key(project);
  const auto document_path = data / "organizations" / (key + ".json");
  auto document = read_json(document_path);
  EXPECT_EQ(document["version"], 2);
  EXPECT_EQ(document["defaultCarRevision"], 45);
  auto hive = read_json(data / "pallow-home" / "hive.json");
  EXPECT_EQ(hive["agents"].size(), 7u);
  EXPECT_EQ(hive["registrations"], 1);  // start-up announced the team exactly once

  auto team = view.json();
  EXPECT_EQ(team["project"]["id"], key);
  EXPECT_EQ(team["version"], 2);
  EXPECT_EQ(team["agents"].size(), 7u);
  EXPECT_EQ(team["departments"].size(), 24u);
  EXPECT_EQ(team["assignment"]["authorAgentId"], "quorvel-coding-ada");

  // The version must be the document's current one. The extra pair of braces around the role makes
  // `roles` an array of one object; without it, `roles` would be the object itself.
  Json import = {{"projectPath", project.string()},
                 {"action", "import-roles"},
                 {"version", 2},
                 {"commandId", "0b5e8f9c-8d0e-4f57-9a42-4d7bbd0f3c11"},
                 {"pack", {{"schema", 1}, {"roles", {{{"name", " Writer "}, {"role", "Writes the docs."},
                                                       {"departmentId", "content"}, {"droneType", "message"}}}}}}};
  auto imported = service.post("/api/agents", import);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json()["version"], 3);
  import["version"] = 3;
  // The repeat carries the current version 3, so the 409 comes from the pack being known already
  // and not from a stale version.
  auto repeated = service.post("/api/agents", import);
  EXPECT_EQ(repeated.status, 409);
  EXPECT_EQ(repeated.json()["error"], "This role pack was already imported. Refresh to see its workers.");
  hive = read_json(data / "pallow-home" / "hive.json");
  // The seven agents from start-up plus the imported one.
  EXPECT_EQ(hive["agents"].size(), 8u);
  EXPECT_EQ(hive["registrations"], 2);  // the import, not its refused repeat

  // A chat turn cut short by a restart.
  ASSERT_EQ(service.post("/api/service/shutdown", Json::object()).status, 200) << service.errors();
  // The service must have ended before its document is edited, or the edit could race with its own
  // writes.
  EXPECT_EQ(service.wait(), 0);
  document = read_json(document_path);
  // Puts the chat in the state of a turn in progress, with a made-up run id, for the next start to
  // find.
  document["chats"]["quorvel-coding-ada"]["status"] = "thinking";
  document["chats"]["quorvel-coding-ada"]["runId"] = "chat-run";
  platform::files::atomic_write(document_path, platform::json_text(document, platform::Style::indented()));
  service.start();
  service.sign_in();
  auto after = service.get("/api/organization").json();
  // Picked by position: the edited chat's agent is expected fourth in the view, so a change in the
  // team's order moves this index.
  const auto& chat = after["agents"][3]["chat"];
  EXPECT_EQ(chat["status"], "interrupted");
  // A chat counts its own versions, apart from the document's, which had already reached 3.
  EXPECT_EQ(chat["version"], 1);
  EXPECT_EQ(chat["error"], "The runner restarted. Send a message to continue; no work was dispatched.");
  EXPECT_EQ(after["agents"].size(), 8u);
  EXPECT_EQ(read_json(data / "pallow-home" / "hive.json")["registrations"], 3);
}

// A team document damaged while the service runs: the read route leaves the request
// unanswered, the action route answers the mapped kinds, and no answer quotes the JSON library.
TEST(OrganizationEndToEnd, DamagedDocumentNeverShowsLibraryTexts) {
  TempFolder seed;
  auto data = seed / "data";
  auto project = seed / "project";
  fs::create_directories(project);
  fs::create_directories(data);
  platform::files::atomic_write(data / "project.json", platform::json_text(Json{{"path", project.string()}}));
  // The service starts without a team document and creates a sound one. The damage comes
  // afterwards, so start-up recovery cannot set it aside.
  ServiceProcess service({}, data);
  service.sign_in();
  const auto document_path = data / "organizations" / (service::key(project) + ".json");
  ASSERT_TRUE(fs::exists(document_path));
  const Json export_roles = {{"projectPath", project.string()}, {"action", "export-roles"}};
  // `status` and `error` are what the action route must answer; the read route gives the same
  // result in both cases.
  const struct {
    Json document;
    int status;
    std::string error;
  } cases[] = {
      {Json{{"version", 2}}, 404, "agents"},  // a missing member is answered by its key
      {Json{{"version", 2}, {"agents", Json::array({5})}}, 409,
       "A value in the request or in the stored data has the wrong type."},
  };
  for (const auto& item : cases) {
    // The service is not restarted between cases, so the differing answers also show that it reads
    // the document anew for a request.
    platform::files::atomic_write(document_path, platform::json_text(item.document));
    const auto view = service.get("/api/organization");
    EXPECT_EQ(view.status, 0) << view.body;  // no mapping: the connection closes unanswered
    const auto acted = service.post("/api/agents", export_roles);
    EXPECT_EQ(acted.status, item.status) << acted.body;
    EXPECT_EQ(acted.json()["error"], item.error);
  }
  EXPECT_EQ(service.errors().find("json.exception"), std::string::npos) << service.errors();
  // Shows that the failures did reach the error output, so the check above does not pass merely
  // because nothing was written.
  EXPECT_NE(service.errors().find("closed without an answer"), std::string::npos) << service.errors();
}

}  // namespace
}  // namespace quorvel::testing

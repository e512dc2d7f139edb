
/*
 * Connects a folder, saves its workflow settings and reads the workspace state, using a real store
 * and real files in a fresh temporary folder for each test. `connect` writes `project.json` and
 * the library entry; `configure` then accepts a change only with the path and workflow hash from
 * that answer, writes the folder's profile and so makes the old hash stale. Tests read the files
 * back, or check that a refusal did not create them. `state` is read with and without a connected
 * folder, because finding a mission depends on it.
 */
#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/sqlite.h"
#include "project/project_jobs.h"
#include "project/project_profiles.h"
#include "project_fixture.h"
#include "service/connected_project.h"
#include "work/local_alpha.h"

namespace quorvel::project {
namespace {

using testing::read_text;
using testing::write_text;

// Turns a refusal into its sentence so that it can be compared as text. An exception that is not a
// `UserError` passes through and fails the test. A call that succeeds gives "accepted", which none
// of the expected sentences equals.
template <class Call>
std::string refusal(Call&& call) {
  try {
    call();
  } catch (const UserError& error) {
    return error.what();
  }
  return "accepted";
}

using Connection = ProjectFixture;

TEST_F(Connection, ConnectWritesTheConfigurationAndLibraryEntry) {
  EXPECT_FALSE(configuration(*runner));
  // The extra "." shows that the path is resolved before it is stored: the configuration names the
  // plain root, which is also what the library key is made from.
  auto config = connect(*runner, (folder / "." / "site").string());
  EXPECT_EQ(config["path"], root.string());
  EXPECT_EQ(config["name"], "site");
  // The two files are `index.html` and `src/app.js`, written by the fixture.
  EXPECT_EQ(config["sourceFiles"], 2);
  EXPECT_EQ(config["provider"], "Claude Code");
  EXPECT_EQ(config["workflowHash"], fingerprint());
  auto stored = platform::parse_json(read_text(data / "project.json"));
  EXPECT_EQ(stored, config);
  auto entry = platform::parse_json(read_text(data / "library.json"))[service::key(root)];
  EXPECT_EQ(entry["id"], service::key(root));
  auto again = connect(*runner, root.string());
  EXPECT_EQ(again.begin().key(), "name");  // library details first, with the key order they were saved in
  EXPECT_EQ(again["id"], service::key(root));
}

// The settings file is written after `connect` and changed again without reconnecting, so the
// label must be worked out when the configuration is read. A provider id that is not known gives a
// label, not an exception.
TEST_F(Connection, ProviderLabelIsReadAtEveryRead) {
  connect(*runner, root.string());
  write_text(data / "provider-settings.json", R"({"provider":"codex"})");
  EXPECT_EQ((*configuration(*runner))["provider"], "Codex · ChatGPT");
  write_text(data / "provider-settings.json", R"({"provider":"other"})");
  EXPECT_EQ((*configuration(*runner))["provider"], "Unknown provider");
}

TEST_F(Connection, Refusals) {
  write_text(folder / "file.txt", "x");
  EXPECT_EQ(refusal([&] { connect(*runner, (folder / "file.txt").string()); }), "Choose a project folder.");
  EXPECT_THROW(connect(*runner, (folder / "missing").string()), FolderUnavailable);
  fs::create_directories(folder / "empty");
  EXPECT_EQ(refusal([&] { connect(*runner, (folder / "empty").string()); }),
            "This folder contains no supported source files.");
  // The new run counts as an active task. The root itself is a valid folder, so the refusal below
  // comes from that run alone.
  store->create(std::nullopt, "Planning turn", "", "chief");
  EXPECT_EQ(refusal([&] { connect(*runner, root.string()); }), "Wait for the active task before changing folders.");
  // None of the four refused calls left a configuration behind.
  EXPECT_FALSE(fs::exists(data / "project.json"));
}

// A NUL would cut the name short for the system, which would then connect the folder before it.
TEST_F(Connection, APathWithANulIsRefusedInsteadOfCutShort) {
  // The explicit lengths are needed because a string built from a plain character pointer ends at
  // the first NUL, which would leave both tails empty. The second length is 11: one NUL and the
  // ten characters of "/elsewhere".
  for (const std::string& tail : {std::string("\0", 1), std::string("\0/elsewhere", 11)})
    EXPECT_EQ(refusal([&] { connect(*runner, root.string() + tail); }), "Choose a project folder.");
  EXPECT_FALSE(fs::exists(data / "project.json"));
}

TEST_F(Connection, SettingsAreSavedOnlyWithTheCurrentFingerprints) {
  auto config = connect(*runner, root.string());
  Json body = {{"projectPath", config["path"]}, {"workflowHash", config["workflowHash"]}};
  body["workflow"] = {{"author", {{"name", "Writer"}}}};
  // Each of these two requests has one stale value and one current value, so each sentence can be
  // tied to its own check.
  EXPECT_EQ(refusal([&] { configure(*runner, Json{{"projectPath", "/elsewhere"}, {"workflowHash", config["workflowHash"]}}); }),
            "The selected project changed. Refresh before saving settings.");
  EXPECT_EQ(refusal([&] { configure(*runner, Json{{"projectPath", config["path"]}, {"workflowHash", "stale"}}); }),
            "Workflow settings changed. Refresh before saving.");
  Json with_package = body;
  with_package["packageHash"] = std::string(64, 'a');
  EXPECT_EQ(refusal([&] { configure(*runner, with_package); }),
            "Package commands changed. Refresh before selecting scripts again.");
  with_package["packageHash"] = nullptr;  // no package.json: null matches
  auto saved = configure(*runner, with_package);
  EXPECT_EQ(saved["workflow"]["author"]["name"], "Writer");
  EXPECT_EQ(saved["workflowHash"], fingerprint(saved["workflow"]));
  EXPECT_EQ(platform::parse_json(read_text(profile_path(*runner, root))), saved["workflow"]);
  // The body still carries the hash from `connect`. The save above changed the workflow and with
  // it the hash, so sending the old one again is refused.
  EXPECT_EQ(refusal([&] { configure(*runner, body); }), "Workflow settings changed. Refresh before saving.");
  // A folder connected again takes its saved profile back.
  EXPECT_EQ(connect(*runner, root.string())["workflow"]["author"]["name"], "Writer");
}

// Saving looks up each selected script in `package.json` and stores its command text and a
// 64-character package hash in the profile. A name that is not found is refused before the profile
// file is written.
TEST_F(Connection, SealingPinsSelectedScripts) {
  write_text(root / "package.json", R"({"scripts":{"test":"node --test"}})");
  auto config = connect(*runner, root.string());
  // No `packageHash` is sent, and the save with a valid script still succeeds although a
  // `package.json` exists: the hash is compared only when the request has one.
  Json body = {{"projectPath", config["path"]}, {"workflowHash", config["workflowHash"]}};
  // The third pair of braces makes `npmScripts` a list holding one object; with two it would be a
  // plain object and the index 0 used below would not fit.
  body["workflow"] = {{"checks", {{"npmScripts", {{{"name", "absent"}}}}}}};
  EXPECT_EQ(refusal([&] { configure(*runner, body); }), "Package script is unavailable: absent");
  EXPECT_FALSE(fs::exists(profile_path(*runner, root)));
  body["workflow"]["checks"]["npmScripts"][0]["name"] = "test";
  auto saved = configure(*runner, body);
  EXPECT_EQ(saved["workflow"]["checks"]["npmScripts"][0]["command"], "node --test");
  EXPECT_EQ(saved["workflow"]["checks"]["npmPackageHash"].get<std::string>().size(), 64u);
}

using WorkspaceView = ProjectFixture;

// Tasks of a queue mission read their mission item; a task without project.json keeps no
// `project` key of its own while no folder is connected.
TEST_F(WorkspaceView, MissionItemsMarkOlderAttemptsSuperseded) {
  auto older = testing::seed_task(data, root, {{"index.html", "<h1>One</h1>\n"}});
  auto latest = testing::seed_task(data, root, {{"index.html", "<h1>Two</h1>\n"}});
  auto bare = testing::seed_task(data, root, {{"index.html", "<h1>Three</h1>\n"}});
  fs::remove(data / "runs" / bare / "project.json");
  // Attempts in a mission refer to a run by its command id, while the tasks and run folders go by
  // run id, so the test has to look one up from the other.
  auto command_of = [&](const std::string& rid) {
    return store->db([&](platform::sqlite::Connection& c) {
      return c.query_one("SELECT command_id FROM runs WHERE id = ?", {rid})->text("command_id");
    });
  };
  for (const auto& rid : {older, latest}) {
    Json meta = {{"path", root.string()}, {"missionId", "m1"}, {"missionItemId", "i1"}};
    write_text(data / "runs" / rid / "project.json", platform::json_text(meta));
  }
  // Both attempts belong to item i1, the older one first. Once the mission is found, the older
  // task is superseded and the last attempt is not.
  Json item = {{"id", "i1"}, {"attempts", Json::array({{{"commandId", command_of(older)}}, {{"commandId", command_of(latest)}}})}};
  Json queue = {{"m1", {{"id", "m1"}, {"project", {{"path", root.string()}}}, {"items", Json::array({item})}}}};
  write_text(data / "missions.json", platform::json_text(queue));
  connect(*runner, root.string());
  // Removing the configuration after `connect` leaves no folder connected, while the other files
  // that `connect` wrote stay in place.
  fs::remove(data / "project.json");
  Json superseded = Json::object();
  // The state is held in a variable because, before C++23, a loop over a member of a temporary
  // would go on reading it after it was destroyed.
  const Json unconnected = state(*runner);
  for (const auto& task : unconnected["tasks"]) {
    if (task["id"] == bare) EXPECT_FALSE(task.contains("project")) << task.dump();
    else superseded[task["id"].get<std::string>()] = task["superseded"];
  }
  EXPECT_EQ(superseded[older], false);  // no folder connected: no mission is found
  connect(*runner, root.string());
  superseded = Json::object();
  const Json connected = state(*runner);
  for (const auto& task : connected["tasks"]) superseded[task["id"].get<std::string>()] = task["superseded"];
  EXPECT_EQ(superseded[older], true);
  EXPECT_EQ(superseded[latest], false);
}

TEST_F(Connection, AForgottenPolicyNoteDoesNotStopAReconnect) {
  connect(*runner, root.string());
  {
    // The inner block ends this connection before `connect` runs on the same vault.
    platform::sqlite::Connection vault(root / ".quorvel" / "vault" / "vault.sqlite3");
    // Status, title, body and digest change together, and the digest is that of an empty text, so
    // it agrees with the emptied body.
    vault.run("UPDATE records SET status='deleted',title='Deleted vault entry',body='',digest=? WHERE id=?",
              {platform::crypto::sha256_hex(""), "quorvel-vault-policy-v1"});
  }
  EXPECT_NO_THROW(connect(*runner, root.string()));
  platform::sqlite::Connection vault(root / ".quorvel" / "vault" / "vault.sqlite3");
  // The reconnect must succeed without writing the policy note back: a deleted entry stays
  // deleted.
  EXPECT_EQ(vault.query_one("SELECT status FROM records WHERE id='quorvel-vault-policy-v1'")->text("status"),
            "deleted");
}

}  // namespace
}  // namespace quorvel::project

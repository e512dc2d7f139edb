// Start-up initialisation: the policy note and the history kept outside the vault.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/crypto.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "service/store.h"
#include "team/organization.h"
#include "vault/project_vault.h"
#include "vault_fixture.h"
#include "work/local_alpha.h"

namespace quorvel::vault::testing {
namespace {

// Keeps the harness data in a temporary folder apart from the project, because the tests compare
// what lies in the first with what reaches the vault in the second. A test writes team chats, run
// folders or state files, starts the vault with initialize, then reads the database directly.
// Starting twice is the usual check: ids derived from content must make the second start add only
// what is new.
class InitializeTest : public VaultTest {
 protected:
  void SetUp() override { save_team(Json::object()); }
  // A real team document whose chats hold the given messages.
  void save_team(const Json& chats) {
    // The registry's own document is the base, so the file written below holds its other members
    // too. A second call replaces a chat of the same id whole and does not merge its messages.
    auto document = team::registry(runner, config);
    for (const auto& [id, chat] : chats.items()) {
      Json full = {{"version", 0}, {"status", "idle"}};
      // The caller's members are merged last, so a test can override version or status as well as
      // add messages.
      full.update(chat);
      document["chats"][id] = full;
    }
    write(data / "organizations" / (service::key(project) + ".json"), platform::json_text(document));
  }
  fs::path run_folder(const std::string& id, const std::string& path) {
    // This project.json ties the run to a project, and it is itself a JSON file of the run, so it
    // is journaled as an artifact too.
    write(data / "runs" / id / "project.json", platform::json_text(Json{{"path", path}}));
    return data / "runs" / id;
  }

  // The order of these members matters: the path comes from the folder, the store opens inside the
  // path and the runner refers to the store. Destruction runs backwards, so the store is gone
  // before its folder.
  TempFolder data_folder;
  fs::path data = data_folder.path();
  service::Store store{data / "quorvel.sqlite3"};
  service::Runner runner{store, data, "node", data};
  Json config = {{"path", project.string()}, {"name", "demo"}};
};

TEST_F(InitializeTest, NoConnectedProjectWritesNothing) {
  initialize_connected(runner, team::registry(runner, nullptr));
  EXPECT_FALSE(fs::exists(project / ".quorvel"));
}

// Six records are expected: the policy note, two run files, one chat message, one mission and one
// conversation. Everything else written here must be passed over.
TEST_F(InitializeTest, HistoryIsJournaledOnceInOrder) {
  auto own = run_folder("0b8e2f58-4a55-4c2b-9d36-6b1f7f0a3a11", project.string());
  write(own / "result.json", "{}");
  // Neither a file without the .json ending nor a JSON file in a subfolder becomes a record; only
  // the two JSON files directly in the run folder do.
  write(own / "notes.txt", "not json");
  write(own / "nested" / "deep.json", "{}");
  auto other = run_folder("1b8e2f58-4a55-4c2b-9d36-6b1f7f0a3a11", "/another/project");
  write(other / "result.json", "{}");
  // The two messages differ only in member order. Ids digest sorted text, so both get the same id
  // and one record results.
  save_team(Json{{"quorvel-god", {{"messages", Json::array({{{"role", "user"}, {"text", "hi"}},
                                                            {{"text", "hi"}, {"role", "user"}}})}}}});
  // Only m1 names this project. m2 points elsewhere and m3 has no project at all, which must be
  // skipped without an error.
  write(data / "missions.json",
        platform::json_text(Json{{"m1", {{"project", {{"path", project.string()}}}, {"title", "ship"}}},
                                 {"m2", {{"project", {{"path", "/elsewhere"}}}}},
                                 {"m3", {{"title", "no project"}}}}));
  // An empty projectPath does not settle the matter: the nested project path is still consulted,
  // and it matches.
  write(data / "orchestrator.json",
        platform::json_text(Json{{"c1", {{"projectPath", ""}, {"project", {{"path", project.string()}}}}}}));

  initialize(runner, config, team::registry(runner, config));
  platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
  std::vector<std::string> order;
  for (const auto& row : connection.query("SELECT kind,agent,title FROM records ORDER BY seq"))
    order.push_back(row.text("kind") + "|" + row.text("agent") + "|" + row.text("title"));
  // This must stop the test on a wrong count, since the sort below reaches up to the third
  // element.
  ASSERT_EQ(order.size(), 6u);
  std::sort(order.begin() + 1, order.begin() + 3);  // files of one run folder come in listing order
  EXPECT_EQ(order, (std::vector<std::string>{"note|harness|Project vault policy",
                                             "artifact|harness|project.json",
                                             "artifact|harness|result.json",
                                             "conversation|quorvel-god|Saved conversation history",
                                             "plan|harness|missions.json:m1",
                                             "conversation|harness|orchestrator.json:c1"}));
  EXPECT_EQ(record("quorvel-vault-policy-v1")["status"], "active");
  EXPECT_NE(current_md().find("## Project vault policy"), std::string::npos);

  // A second start over unchanged data must leave both the record count and the export's text as
  // they were.
  auto before_restart = platform::files::read_file(vault_folder() / "CURRENT.md");
  initialize(runner, config, team::registry(runner, config));
  EXPECT_EQ(count(), 6);
  EXPECT_EQ(platform::files::read_file(vault_folder() / "CURRENT.md"), before_restart);
}

TEST_F(InitializeTest, NewChatMessagesAddOneRecordEach) {
  Json messages = Json::array({{{"text", "one"}}});
  save_team(Json{{"alice", {{"messages", messages}}}});
  initialize(runner, config, team::registry(runner, config));
  // The list grows from one message to three, and the second start adds two records, one for each
  // new message. The first message keeps its id and is not written again.
  messages.push_back({{"text", "two"}});
  messages.push_back({{"text", "three"}});
  save_team(Json{{"alice", {{"messages", messages}}}});
  initialize(runner, config, team::registry(runner, config));
  EXPECT_EQ(count("kind='conversation' AND agent='alice'"), 3);
}

// Ids digest the compact sorted text, written out here by hand; bodies keep each
// value's own member order. A vault journaled that way gains nothing at the next start.
TEST_F(InitializeTest, AVaultJournaledWithTheSameIdsIsNotMigratedTwice) {
  const std::string path = project.string();
  Json message = {{"text", "hi"}, {"role", "user"}};
  save_team(Json{{"quorvel-god", {{"messages", Json::array({message})}}}});
  Json mission = {{"title", "ship"}, {"project", {{"path", path}}}};
  write(data / "missions.json", platform::json_text(Json{{"m1", mission}}));
  Json conversation = {{"projectPath", path}, {"turns", Json::array({"\u00e9"})}};
  write(data / "orchestrator.json", platform::json_text(Json{{"c1", conversation}}));

  auto digest = [](const std::string& text) { return platform::crypto::sha256_hex(text); };
  // sha256 of {"role": "user", "text": "hi"}.
  const std::string history = "history:quorvel-god:86904e4c6a95f6ab7753b0056f601b7aa06580a1538876c46edfa6fcf7ce4deb";
  // The mission above lists title first, but the digested text has project first because members
  // are sorted. The path is pasted in unescaped, which works as long as it holds no quote or
  // backslash.
  const std::string plan =
      "state:missions.json:m1:" + digest(R"({"project": {"path": ")" + path + R"("}, "title": "ship"})");
  const std::string chief =
      "state:orchestrator.json:c1:" + digest(R"({"projectPath": ")" + path + "\", \"turns\": [\"\u00e9\"]}");
  // These three writes create the vault before its first start, with the ids that initialize has
  // to arrive at by itself.
  append(project, "conversation", "quorvel-god", "Saved conversation history", message, with_id(history));
  append(project, "plan", "harness", "missions.json:m1", mission, with_id(plan));
  append(project, "conversation", "harness", "orchestrator.json:c1", conversation, with_id(chief));

  initialize(runner, config, team::registry(runner, config));
  EXPECT_EQ(count(), 4) << "only the policy note is new";
  EXPECT_EQ(record(history)["body"], "{\n  \"text\": \"hi\",\n  \"role\": \"user\"\n}");
}

TEST_F(InitializeTest, AForgottenPolicyNoteDoesNotStopTheStart) {
  initialize(runner, config, team::registry(runner, config));
  set_status("quorvel-vault-policy-v1", "deleted");
  {
    // The inner block closes this connection before the next start. Emptying the body along with
    // its digest leaves the row as a forgotten entry, with only its id to recognise it by.
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    connection.run("UPDATE records SET body='',digest=? WHERE id='quorvel-vault-policy-v1'",
                   {platform::crypto::sha256_hex("")});
  }
  // The stored digest no longer matches the policy text, a mismatch that a plain append under the
  // same id refuses. The start has to accept the deleted row and neither revive nor duplicate it.
  EXPECT_NO_THROW(initialize(runner, config, team::registry(runner, config)));
  EXPECT_EQ(record("quorvel-vault-policy-v1")["status"], "deleted");
  EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace quorvel::vault::testing

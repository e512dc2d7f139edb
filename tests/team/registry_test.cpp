// The built-in team, the registry document's making, upgrades and recovery.
#include <gtest/gtest.h>

#include "entry/vehicle_catalog.h"
#include "platform/crypto.h"
#include "team_fixture.h"

namespace quorvel::testing {
namespace {

using team::registry;

// Agents and departments are compared by position as well as content, because later tests reach
// them by index: agents[3] is Ada, agents[4] is Byte, and departments[1] is coding.
TEST(BuiltInTeam, AgentsDepartmentsAndAssignment) {
  const auto& agents = team::AGENTS();
  ASSERT_EQ(agents.size(), 7u);
  const std::vector<std::vector<std::string>> expected = {
      {"quorvel-god", "Tolvane Chief", "chief", "command", "reroute"},
      {"quorvel-coding-head", "Coding Head", "head", "coding", "message"},
      {"quorvel-testing-head", "Testing Head", "head", "testing", "approval"},
      {"quorvel-coding-ada", "Ada", "specialist", "coding", "task"},
      {"quorvel-coding-byte", "Byte", "specialist", "coding", "cargo"},
      {"quorvel-testing-scout", "Scout", "specialist", "testing", "bug"},
      {"quorvel-testing-vera", "Vera", "specialist", "testing", "approval"},
  };
  int in_catalogue = 0;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const auto& a = agents[i];
    std::vector<std::string> keys;
    // The expected key order is not alphabetical, so this check depends on Json keeping members in
    // the order they were inserted.
    for (const auto& [key, value] : a.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "departmentId", "droneType", "role", "vehicleType"}));
    EXPECT_EQ((std::vector<std::string>{a["id"], a["name"], a["kind"], a["departmentId"], a["droneType"]}), expected[i]);
    EXPECT_EQ(a["vehicleType"], team::DEFAULT_CARS()[expected[i][0]]);
    // Catalogue ids are distinct, so an agent adds at most one to the count. Seven agents less the
    // two testing specialists gives 5.
    for (const auto& vehicle : entry::VEHICLE_TYPES()) in_catalogue += vehicle["id"] == a["vehicleType"];
  }
  EXPECT_EQ(in_catalogue, 5);  // the testing specialists drive assets that are not offered
  EXPECT_EQ(team::AGENTS()[0]["role"], "Clarify goals, plan missions and coordinate department heads.");
  EXPECT_EQ(team::BY_ID().size(), 7u);

  const auto& departments = team::DEPARTMENTS();
  ASSERT_EQ(departments.size(), 24u);
  // The command department lists its own head among its agents, while coding lists just its two
  // specialists. Code that gathers a department's people has to look at headAgentId as well as
  // agentIds.
  EXPECT_EQ(departments[0], (Json{{"id", "command"}, {"name", "Command Tolvane"}, {"headAgentId", "quorvel-god"},
                                  {"agentIds", {"quorvel-god"}}}));
  EXPECT_EQ(departments[1]["agentIds"], (Json{"quorvel-coding-ada", "quorvel-coding-byte"}));
  EXPECT_EQ(departments[2]["headAgentId"], "quorvel-testing-head");
  // A department without staff still carries both members, as null and an empty array, so readers
  // need not test whether they exist.
  EXPECT_EQ(departments[3], (Json{{"id", "mission"}, {"name", "Ruvovoz Azorara"}, {"headAgentId", nullptr},
                                  {"agentIds", Json::array()}}));
  EXPECT_EQ(departments[23]["id"], "academy");
  EXPECT_EQ(team::DEPARTMENT_IDS().size(), 24u);
  EXPECT_EQ(team::DEFAULT_ASSIGNMENT(),
            (Json{{"authorAgentId", "quorvel-coding-ada"}, {"reviewerAgentId", "quorvel-testing-scout"}}));
}

TEST(VehicleCatalogue, TwentyTwoDistinctRows) {
  const auto& rows = entry::VEHICLE_TYPES();
  ASSERT_EQ(rows.size(), 22u);
  // The pack is filled in from the row itself, so this fixes the other four members and the set of
  // keys but not the pack's value.
  EXPECT_EQ(rows[0], (Json{{"id", "car-1"}, {"label", "City car 1"}, {"mesh", "SM_car_001"}, {"portrait", "car_001"},
                           {"pack", rows[0]["pack"]}}));
  // Sets drop duplicates, so a repeated id or label would leave fewer than 22 members.
  std::set<std::string> ids, labels;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ids.insert(rows[i]["id"]);
    labels.insert(rows[i]["label"]);
    // The equality must be false for the first three rows and true for the rest. Row 0 has id
    // car-1 but portrait car_001, so a portrait cannot be derived from the id in general.
    EXPECT_EQ(rows[i]["portrait"] == rows[i]["id"], i >= 3) << rows[i]["id"];
  }
  EXPECT_EQ(ids.size(), 22u);
  EXPECT_EQ(labels.size(), 22u);
  EXPECT_EQ(rows[3]["label"], "Porsche \u00b7 Purple");
}

TEST(BlankChat, EachCallIsItsOwn) {
  auto one = team::blank_chat();
  auto two = team::blank_chat();
  // If blank_chat handed out one shared object, this message would show up in the second chat too.
  one["messages"].push_back("x");
  EXPECT_TRUE(two["messages"].empty());
  // Comparing text rather than values also pins the member order, and that runId and error are
  // present as null.
  EXPECT_EQ(platform::json_text(two), R"({"version": 0, "status": "idle", "runId": null, "messages": [], "commands": [], "error": null})");
}

using Registry = TeamTest;

TEST_F(Registry, LoadingWithoutPersistingWritesNothing) {
  // The second pass must build the same document from nothing again. A version above 2 here would
  // mean that the first pass had left something behind.
  for (int i = 0; i < 2; ++i) {
    auto value = registry(*runner, config);
    EXPECT_EQ(value["version"], 2);
    EXPECT_EQ(value["defaultCarRevision"], 45);
    EXPECT_EQ(value["departments"].size(), 24u);
    EXPECT_EQ(value["departments"][5]["responsibilities"], "");
    EXPECT_EQ(value["chats"].size(), 7u);
    EXPECT_EQ(value["assignment"], team::DEFAULT_ASSIGNMENT());
  }
  // Even the folder must be absent, so a plain read leaves no trace in the data directory.
  EXPECT_FALSE(fs::exists(data / "organizations"));
}

// A new document is made at version 1 and upgraded to 2 in the same call. The journal keeps both
// states, while the file is read back at version 2.
TEST_F(Registry, PersistingWritesTheUpgradedDocumentOnce) {
  auto value = registry(*runner, config, true);
  EXPECT_EQ(value["departments"].size(), 24u);
  auto saved = document();
  EXPECT_EQ(saved["version"], 2);
  EXPECT_EQ(saved["defaultCarRevision"], 45);
  // The returned value has 24 departments but the file has none, because they are filled in on
  // loading. Anything that needs departments has to go through registry() instead of reading the
  // file.
  EXPECT_FALSE(saved.contains("departments"));
  EXPECT_EQ(saved["projectPath"], project.string());
  auto text = platform::files::read_file(team::location(*runner, config));
  // Parsing the file and writing it again in the indented style gives the same bytes, so the
  // file's layout and member order are fixed.
  EXPECT_EQ(text, platform::json_text(saved, platform::Style::indented()));
  // The vault is opened anew for each call and read in seq order, so index 0 is the earlier state
  // and index 1 the later.
  auto journaled = [&] {
    platform::sqlite::Connection vault(project / ".quorvel" / "vault" / "vault.sqlite3");
    return vault.query("SELECT id,body FROM records WHERE kind='artifact' AND title=? ORDER BY seq",
                       {"Organization and agent conversations"});
  };
  auto states = journaled();
  ASSERT_EQ(states.size(), 2u);  // the made document and its upgrade
  // Named by the compact sorted text, stored in the document's own member order.
  EXPECT_EQ(states[1].text("id"),
            "state:Organization and agent conversations:" +
                platform::crypto::sha256_hex(platform::json_text(saved, platform::Style::sorted_compact_raw())));
  EXPECT_EQ(states[1].text("body"), platform::json_text(saved, platform::Style::indented_raw()));
  EXPECT_EQ(platform::parse_json(states[0].text("body"))["version"], 1);
  EXPECT_EQ(platform::parse_json(states[1].text("body"))["version"], 2);
  // A second persisting load finds nothing to upgrade, so neither the file's write time nor the
  // number of journal states may change.
  auto before = fs::last_write_time(team::location(*runner, config));
  registry(*runner, config, true);
  EXPECT_EQ(fs::last_write_time(team::location(*runner, config)), before);
  EXPECT_EQ(journaled().size(), 2u);
}

TEST_F(Registry, LocationFollowsTheResolvedFolder) {
  // The same folder reached through a symbolic link must lead to the same document; otherwise one
  // project would have two teams.
  fs::create_directory_symlink(project, root / "link");
  auto one = team::location(*runner, config);
  EXPECT_EQ(team::location(*runner, {{"path", (root / "link").string()}}), one);
  EXPECT_EQ(one.parent_path(), data / "organizations");
  EXPECT_NE(team::location(*runner, {{"path", root.string()}}), one);
}

TEST_F(Registry, OlderDocumentIsUpgraded) {
  auto value = registry(*runner, config);
  // Without this member the document counts as one from before the default cars, which makes the
  // upgrade set vehicles even where one was already chosen.
  value.erase("defaultCarRevision");
  value["version"] = 5;
  value["agents"][1]["role"] = "Old head role.";                  // built-in, not customized: re-synced
  value["agents"][4]["role"] = "Owner's Byte.";                   // customized: kept
  value["agents"][4]["customized"] = true;
  value["agents"][3]["vehicleType"] = "car-2";                    // owner's choice before the default cars
  value["departments"] = Json::array({{{"id", "coding"}, {"name", "Builders"}, {"headAgentId", "quorvel-coding-head"},
                                       {"agentIds", Json::array()}, {"responsibilities", "Ship it."}},
                                      {{"id", "extra"}, {"name", "Extra"}, {"headAgentId", nullptr}, {"agentIds", Json::array()}}});
  write_document(value);

  auto loaded = registry(*runner, config, true);
  // The version goes from 5 to 7, one step for each of the two changes named. Completing the
  // department list in the same load adds no step of its own.
  EXPECT_EQ(loaded["version"], 7);  // role re-sync and default vehicles
  EXPECT_EQ(loaded["agents"][1]["role"], team::AGENTS()[1]["role"]);
  EXPECT_EQ(loaded["agents"][4]["role"], "Owner's Byte.");
  EXPECT_EQ(loaded["agents"][3]["vehicleType"], team::DEFAULT_CARS()["quorvel-coding-ada"]);
  const auto& departments = loaded["departments"];
  // Two saved departments plus the 23 built-in ones not yet listed make 25. Saved coding replaces
  // the built-in coding instead of standing beside it.
  ASSERT_EQ(departments.size(), 25u);
  EXPECT_EQ(departments[0]["name"], "Builders");
  EXPECT_EQ(departments[0]["responsibilities"], "Ship it.");
  EXPECT_EQ(departments[1]["id"], "extra");
  EXPECT_EQ(departments[1]["responsibilities"], "");
  // Saved departments keep their places, and the missing built-in ones follow in their own order,
  // so command comes at index 2 here.
  EXPECT_EQ(departments[2]["id"], "command");
  EXPECT_EQ(document()["version"], 7);

  // Once the default cars were applied, the owner's later choice stays.
  auto again = document();
  again["agents"][3]["vehicleType"] = "car-3";
  write_document(again);
  EXPECT_EQ(registry(*runner, config)["agents"][3]["vehicleType"], "car-3");
}

TEST_F(Registry, ThinkingChatsFollowTheirEndedRuns) {
  struct Case {
    std::string agent;
    Json run_id;
    // Without a value no run is added, which covers both a run id that matches no run and a chat
    // with no run id at all.
    std::optional<std::string> run_status;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"quorvel-coding-ada", "r-cancelled", "cancelled", "cancelled"},
      {"quorvel-coding-byte", "r-failed", "failed", "failed"},
      {"quorvel-testing-scout", "r-preparing", "preparing", "thinking"},
      {"quorvel-testing-vera", "r-missing", std::nullopt, "thinking"},
      {"quorvel-god", nullptr, std::nullopt, "thinking"},
  };
  auto value = registry(*runner, config, true);
  for (const auto& c : cases) {
    if (c.run_status) add_run(c.run_id, "agent_chat", *c.run_status);
    value["chats"][c.agent]["status"] = "thinking";
    value["chats"][c.agent]["runId"] = c.run_id;
  }
  write_document(value);
  auto loaded = registry(*runner, config);
  for (const auto& c : cases) {
    const auto& chat = loaded["chats"][c.agent];
    EXPECT_EQ(chat["status"], c.expected) << c.agent;
    // The chat's own version rises from 0 to 1 only when its status is settled. A chat that stays
    // thinking keeps version 0, so a client holding that version is still current.
    EXPECT_EQ(chat["version"], c.expected == "thinking" ? 0 : 1) << c.agent;
  }
  EXPECT_EQ(loaded["chats"]["quorvel-coding-ada"]["error"], "Conversation stopped. Send a new message to continue.");
  // Settling a chat does not count as a change of the team, so the document's version stays as it
  // was.
  EXPECT_EQ(loaded["version"], value["version"]);
  EXPECT_EQ(document()["chats"]["quorvel-coding-ada"]["status"], "thinking");  // not persisted
  registry(*runner, config, true);
  EXPECT_EQ(document()["chats"]["quorvel-coding-ada"]["status"], "cancelled");
}

TEST_F(Registry, BrokenDocumentFailsWithoutWriting) {
  // This text is valid JSON but has no agents or assignment, so the failure is about content
  // rather than parsing.
  write_document(Json{{"version", 1}, {"chats", Json::object()}});
  auto text = platform::files::read_file(team::location(*runner, config));
  EXPECT_ANY_THROW(registry(*runner, config, true));
  // The file must hold the same bytes after the failure, even though the call was asked to
  // persist.
  EXPECT_EQ(platform::files::read_file(team::location(*runner, config)), text);
}

TEST_F(Registry, RecoverInterruptsThinkingChatsAndSetsDamagedDocumentsAside) {
  auto value = registry(*runner, config, true);
  value["chats"]["quorvel-coding-ada"]["status"] = "thinking";
  write_document(value);
  // The root folder stands in as a second project whose chats are all idle, to show that recovery
  // leaves such a document untouched.
  registry(*runner, {{"path", root.string()}}, true);
  auto other_text = platform::files::read_file(team::location(*runner, {{"path", root.string()}}));
  auto damaged = data / "organizations" / "damaged.json";
  platform::files::atomic_write(damaged, "{not json");

  team::recover(*runner);

  auto recovered = document();
  EXPECT_EQ(recovered["chats"]["quorvel-coding-ada"]["status"], "interrupted");
  EXPECT_EQ(recovered["chats"]["quorvel-coding-ada"]["version"], 1);
  EXPECT_EQ(recovered["chats"]["quorvel-coding-ada"]["error"],
            "The runner restarted. Send a message to continue; no work was dispatched.");
  // Only the chat's version moves, as when a thinking chat follows its ended run. The team's
  // version stays.
  EXPECT_EQ(recovered["version"], value["version"]);
  EXPECT_EQ(platform::files::read_file(team::location(*runner, {{"path", root.string()}})), other_text);
  EXPECT_FALSE(fs::exists(damaged));
  // The unreadable file is kept byte for byte under its old name with .damaged added, so its
  // content can still be examined.
  EXPECT_EQ(platform::files::read_file(data / "organizations" / "damaged.json.damaged"), "{not json");
}

TEST_F(Registry, RecoverFailsLoudlyOnTheConnectedProjectsDamagedDocument) {
  // Naming this project in project.json is what makes its document the connected one. Damage there
  // must stop recovery, while another damaged document is moved aside.
  platform::files::atomic_write(data / "project.json", platform::json_text(config));
  // Nothing has been persisted in this test, so the organizations folder does not exist yet.
  fs::create_directories(data / "organizations");
  const auto own = team::location(*runner, config);
  platform::files::atomic_write(own, "{not json");
  EXPECT_ANY_THROW(team::recover(*runner));
  EXPECT_EQ(platform::files::read_file(own), "{not json");
  EXPECT_FALSE(fs::exists(own.string() + ".damaged"));
}

TEST_F(Registry, HiveRegistrationListsEveryAgent) {
  with_hive();
  auto value = registry(*runner, config);
  // The retired worker exists only in this value and is not saved, because register_hive works
  // from the value it is given.
  value["agents"].push_back({{"id", "quorvel-worker-1"}, {"name", "Old"}, {"kind", "specialist"},
                             {"departmentId", "coding"}, {"droneType", "task"}, {"role", "Gone."}, {"retired", true}});
  team::register_hive(*runner, value);
  auto agents = hive_state()["agents"];
  // Seven built-in agents and the retired worker make 8: retirement does not take an agent off the
  // hive's list.
  EXPECT_EQ(agents.size(), 8u);
  // Only id, name and role reach the hive; kind, department and the retired flag are left out.
  EXPECT_EQ(agents["quorvel-worker-1"], (Json{{"id", "quorvel-worker-1"}, {"name", "Old"}, {"role", "Gone."}}));
}

}  // namespace
}  // namespace quorvel::testing

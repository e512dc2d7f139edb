// Role packs: checking, exporting and importing.
#include <gtest/gtest.h>

#include <limits>

#include "platform/errors.h"
#include "team/role_templates.h"
#include "team_fixture.h"

namespace quorvel::testing {
namespace {

namespace roles = team::role_templates;

// The defaults form an entry that passes every check, so a test can spoil one member and know
// which rule answered.
Json entry(const std::string& name = "Writer", const std::string& role = "Writes docs.") {
  return {{"name", name}, {"role", role}, {"departmentId", "content"}, {"droneType", "message"}};
}

// Names are numbered from 0, and pack(41) is one entry above the import limit.
Json pack(std::size_t count) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(entry("Worker " + std::to_string(i)));
  return {{"schema", 1}, {"roles", list}};
}

// Only UserError is turned into text. Any other exception escapes and fails the test, so a crash
// cannot pass for a refusal.
std::string refusal(const Json& value) {
  try {
    roles::normalize(value);
  } catch (const UserError& error) {
    return error.what();
  }
  return "accepted";
}

TEST(RolePack, NormalizeChecksInOrder) {
  const std::string schema = "Use a Quorvel role pack with schema 1 and roles.";
  const std::string count = "Import 1\u201340 specialist roles at a time, within the project identity limit.";
  const std::string shape = "Role packs contain only a name, role description, department and approved drone design.";
  const std::string text = "Invalid role name or description.";
  const std::string place = "Choose an existing department and approved drone design.";
  // The entry is taken by value, so the caller's copy stays intact. The result is a whole pack,
  // which is why changing two members means taking roles[0] out of the first result.
  auto with = [](Json e, const std::string& key, const Json& value) {
    e[key] = value;
    return Json{{"schema", 1}, {"roles", {e}}};
  };
  auto extra = entry();
  extra["tools"] = Json::array();
  auto missing = entry();
  missing.erase("droneType");
  // Limits are tried on both sides, such as 60 and 61 characters for a name. An entry with a
  // 61-character name and an unknown department gets the text sentence, which shows that text is
  // checked before place.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"schema", "1"}, {"roles", {entry()}}}, schema},
      {{{"schema", 1}, {"roles", {entry()}}, {"more", 1}}, schema},
      {{{"schema", 1}, {"roles", Json::array()}}, count},
      {pack(41), count},
      {{{"schema", 1}, {"roles", {extra}}}, shape},
      {{{"schema", 1}, {"roles", {missing}}}, shape},
      {with(entry(), "name", std::string(60, 'n')), "accepted"},
      {with(entry(), "name", std::string(61, 'n')), text},
      {with(entry(), "name", "   "), text},
      {with(entry(), "role", std::string(2000, 'r')), "accepted"},
      {with(entry(), "role", std::string(2001, 'r')), text},
      {with(with(entry(), "name", std::string(61, 'n'))["roles"][0], "departmentId", "nowhere"), text},
      {with(entry(), "departmentId", "nowhere"), place},
      {with(entry(), "droneType", "tank"), place},
  };
  for (const auto& [value, sentence] : cases) {
    EXPECT_EQ(refusal(value), sentence) << platform::json_text(value);
  }
  // Sixty characters outside ASCII are sixty, not their byte count.
  std::string accents;
  // Each of these letters takes two bytes in UTF-8, so the name is 120 bytes long and a byte count
  // would refuse it.
  for (int i = 0; i < 60; ++i) accents += "\u00e9";
  EXPECT_EQ(refusal(with(entry(), "name", accents)), "accepted");
  // Trimming must know the no-break space as well as ASCII blanks. The trimmed name is in the
  // returned pack, so callers should use that result and not their input.
  EXPECT_EQ(roles::normalize(with(entry(), "name", "\u00a0 Ada \t"))["roles"][0]["name"], "Ada");
}

// The fixture keeps the registry in memory as value, and apply updates it along with the saved
// document. After an import, body() therefore sends the new version.
class Import : public TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    value = team::registry(*runner, config, true);
  }
  Json body(const Json& p, const std::string& command = "6f1c2c56-0a7e-4c1b-9d55-0a3f0c1e2b10") const {
    return {{"pack", p}, {"version", value["version"]}, {"commandId", command}};
  }
  // Success gives "imported", so one comparison covers both outcomes. Exceptions other than
  // UserError still escape.
  std::string refused(const Json& request) {
    try {
      roles::apply(*runner, config, value, request);
    } catch (const UserError& error) {
      return error.what();
    }
    return "imported";
  }
  Json value;
};

TEST_F(Import, AddsWorkersOnceAndRefusesARepeat) {
  auto p = pack(2);
  // Both names are equal once trimmed. Names may repeat within a pack; the workers are told apart
  // by their ids.
  p["roles"][0]["name"] = "  Same  ";
  p["roles"][1]["name"] = "Same";
  auto result = roles::apply(*runner, config, value, body(p));
  ASSERT_EQ(result["agentIds"].size(), 2u);
  EXPECT_NE(result["agentIds"][0], result["agentIds"][1]);
  EXPECT_EQ(result["started"], false);
  // The whole pack counts as one change: two workers take the version from 2 to 3, not to 4.
  EXPECT_EQ(result["version"], 3);
  auto saved = document();
  EXPECT_EQ(saved["version"], 3);
  // The seven built-in agents fill indexes 0 to 6, so the first imported worker is at 7.
  const auto& worker = saved["agents"][7];
  EXPECT_EQ(platform::json_text(worker),
            "{\"id\": " + platform::json_text(result["agentIds"][0]) +
                ", \"kind\": \"specialist\", \"customized\": true, \"retired\": false, \"name\": \"Same\", "
                "\"role\": \"Writes docs.\", \"departmentId\": \"content\", \"droneType\": \"message\"}");
  EXPECT_EQ(saved["chats"][result["agentIds"][1].get<std::string>()], team::blank_chat());
  // Name-based (SHA-1) UUIDs of the command id and each entry's position.
  EXPECT_EQ(result["agentIds"], (Json{"quorvel-worker-b3e5f81b-66e4-5575-8427-318fb0fabe8a",
                                      "quorvel-worker-47271318-7a7d-5641-806d-302619b7b903"}));
  platform::sqlite::Connection vault(project / ".quorvel" / "vault" / "vault.sqlite3");
  auto journal = vault.query("SELECT agent,body FROM records WHERE kind='control' AND title=?",
                             {"Imported specialist role pack"});
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].text("agent"), "user");
  // The journal holds the normalized pack, with the blanks around the name already gone.
  EXPECT_EQ(platform::parse_json(journal[0].text("body"))["roles"][0]["name"], "Same");

  // The same command id in another spelling finds the workers it made.
  EXPECT_EQ(refused(body(p, "{6F1C2C560A7E4C1B9D550A3F0C1E2B10}")),
            "This role pack was already imported. Refresh to see its workers.");
  // This command id has already made its workers, yet the version sentence comes back, so the
  // version is checked before the repeat.
  EXPECT_EQ(refused({{"pack", p}, {"version", 2}, {"commandId", "6f1c2c56-0a7e-4c1b-9d55-0a3f0c1e2b10"}}),
            "The team changed. Preview the pack against the latest team first.");
  EXPECT_EQ(refused({{"pack", p}, {"version", "3"}, {"commandId", "6f1c2c56-0a7e-4c1b-9d55-0a3f0c1e2b10"}}),
            "The team changed. Preview the pack against the latest team first.");
  // NaN equals no number, itself included, so the version check has to refuse it instead of merely
  // failing to find a difference.
  const Json nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(refused({{"pack", p}, {"version", nan}, {"commandId", "6f1c2c56-0a7e-4c1b-9d55-0a3f0c1e2b10"}}),
            "The team changed. Preview the pack against the latest team first.");
  EXPECT_EQ(document()["version"], 3);
}

TEST_F(Import, FortyIdentitiesAtMost) {
  // Seven agents plus 34 would be 41, one too many, while 33 more make exactly 40. The refused
  // attempt must leave value unchanged for the second sum to hold.
  EXPECT_EQ(refused(body(pack(34))), "This pack would exceed 40 project identities.");
  EXPECT_EQ(refused(body(pack(33), "00000000-0000-0000-0000-000000000001")), "imported");
  EXPECT_EQ(value["agents"].size(), 40u);
}

TEST_F(Import, ExportListsCurrentSpecialists) {
  value["agents"][3]["retired"] = true;
  auto exported = roles::export_pack(value);
  // Of the four built-in specialists Ada is now retired, which leaves three. The chief and the
  // heads are not exported, so Byte comes first.
  ASSERT_EQ(exported["roles"].size(), 3u);
  EXPECT_EQ(exported["roles"][0]["name"], "Byte");
  EXPECT_EQ(exported["schema"], 1);
}

}  // namespace
}  // namespace quorvel::testing

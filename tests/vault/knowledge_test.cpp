// Project skills, knowledge links, the agents' skill lookup and the knowledge graph
// query: every refusal stores nothing, visibility never leaks another agent's record.
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/uuid.h"
#include "vault/project_knowledge.h"
#include "vault/vault_graph.h"
#include "vault_fixture.h"

namespace quorvel::vault::testing {
namespace {

namespace knowledge = project_knowledge;
using vault_graph::query;

// The lower-case form with hyphens, which is how a skill id is stored whatever form the request
// used.
constexpr const char* SKILL_ID = "1b4e28ba-2d11-4b2c-9e34-0c8a5e1f6d77";

// Every test starts with three agents: ada in build, bo in design and the retired old in gone. The
// department gone has no active agent left, so neither it nor old can be given a skill. The
// helpers fill in the members a request needs, so a case states only what it varies.
class KnowledgeTest : public VaultTest {
 protected:
  void SetUp() override {
    sync_principals(project, Json::array({{{"id", "ada"}, {"departmentId", "build"}},
                                          {{"id", "bo"}, {"departmentId", "design"}},
                                          {{"id", "old"}, {"departmentId", "gone"}, {"retired", true}}}));
  }

  std::int64_t rows_of(const std::string& table) const {
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    // A table name cannot be bound as an SQL parameter, so it is joined to the text. The callers
    // pass fixed names.
    return connection.query_one("SELECT COUNT(*) AS n FROM " + table)->integer("n");
  }

  Json save(Json body) const {
    body["action"] = "save-skill";
    // The default id is set only when the case has none, which lets a case send a malformed or
    // differently written id.
    if (!body.contains("id")) body["id"] = SKILL_ID;
    return knowledge::action(project, body);
  }

  // The returned id is what links and walks refer to.
  std::string put(const std::string& title, const std::string& scope = "project", const std::string& key = "",
                  const std::string& body = "text") const {
    return add("note", title, body, scoped(scope, key))["id"].get<std::string>();
  }

  Json link(const std::string& source, const std::string& target, Json extra = Json::object()) const {
    extra["action"] = "link";
    extra["source"] = source;
    extra["target"] = target;
    // Each link gets a fresh command id unless the test supplies one. Two calls with the same id
    // count as one command.
    if (!extra.contains("commandId")) extra["commandId"] = platform::uuid::v4();
    return knowledge::action(project, extra);
  }
};

TEST_F(KnowledgeTest, SetupGivesSevenColumnsAndUpgradesAnOlderTable) {
  {
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    // This is the five-column form of the table with one row in it, so the upgrade has to extend
    // it and keep the data.
    connection.script(
        "CREATE TABLE skills(id TEXT PRIMARY KEY,name TEXT,instructions TEXT,enabled INTEGER,version INTEGER);"
        "INSERT INTO skills VALUES('a','old','text',1,3)");
  }
  knowledge::setup(project);
  // The second call meets the upgraded table and must not try to add the columns again.
  knowledge::setup(project);
  platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
  EXPECT_EQ(connection.columns("skills"),
            (std::vector<std::string>{"id", "name", "instructions", "enabled", "version", "scope", "scope_key"}));
  auto row = connection.query_one("SELECT scope, scope_key FROM skills");
  // The old skill becomes a project skill with an empty owner, matching how older records are
  // treated.
  EXPECT_EQ(row->text("scope"), "project");
  EXPECT_EQ(row->text("scope_key"), "");
  EXPECT_EQ(connection.columns("links"), (std::vector<std::string>{"id", "source", "target", "relation", "created"}));
}

TEST_F(KnowledgeTest, EveryRefusedSaveStoresNothing) {
  const std::string name_or_text = "Use a short skill name and instructions up to 30,000 characters.";
  const std::string assignment = "Choose a project, department or agent skill assignment.";
  const std::string principal = "Choose an active project agent or department.";
  // The cases cover a bad id, name and text limits overstepped by one, scopes without a fitting
  // owner, and owners that are retired, departed or written in another case. Version 0 for an id
  // that is not stored is reported as a removed skill, since a version implies the caller saw one
  // earlier.
  struct Case {
    Json body;
    std::string refusal;
  } cases[] = {
      {{{"name", "n"}, {"instructions", "i"}, {"id", "not a uuid"}}, platform::uuid::malformed},
      {{{"name", "n"}, {"instructions", "i"}, {"id", 12}}, platform::uuid::malformed},
      {{{"instructions", "i"}}, name_or_text},
      {{{"name", "n"}}, name_or_text},
      {{{"name", std::string(101, 'n')}, {"instructions", "i"}}, name_or_text},
      {{{"name", "n"}, {"instructions", std::string(30001, 'i')}}, name_or_text},
      {{{"name", 5}, {"instructions", "i"}}, name_or_text},
      {{{"name", "n"}, {"instructions", "i"}, {"scope", "project"}, {"scopeKey", "ada"}}, assignment},
      {{{"name", "n"}, {"instructions", "i"}, {"scope", "agent"}}, assignment},
      {{{"name", "n"}, {"instructions", "i"}, {"scope", "department"}, {"scopeKey", ""}}, assignment},
      {{{"name", "n"}, {"instructions", "i"}, {"scope", "session"}, {"scopeKey", "s"}}, assignment},
      {{{"name", "n"}, {"instructions", "i"}, {"scope", "agent"}, {"scopeKey", 7}}, assignment},
      {{{"name", "n"}, {"instructions", "i"}, {"scope", "agent"}, {"scopeKey", "old"}}, principal},
      {{{"name", "n"}, {"instructions", "i"}, {"scope", "department"}, {"scopeKey", "gone"}}, principal},
      {{{"name", "n"}, {"instructions", "i"}, {"scope", "agent"}, {"scopeKey", "ADA"}}, principal},
      {{{"name", "n"}, {"instructions", "i"}, {"version", 0}},
       "This skill was removed. Refresh before creating another skill."},
      {{{"name", "n"}, {"instructions", "i"}, {"enabled", "yes"}},
       "Use true or false for whether the skill is enabled."},
  };
  // The journal is compared as well as the skill table, because a successful save also adds a
  // record.
  const auto records = count();
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(refusal([&] { save(body); }), expected) << body.dump();
    // Counting inside the loop pins a stray row to the case that caused it.
    EXPECT_EQ(rows_of("skills"), 0) << body.dump();
  }
  EXPECT_EQ(count(), records);
  // A missing member is answered differently from a malformed one. The calls go straight to action
  // because the save helper would fill in the id.
  EXPECT_THROW(knowledge::action(project, {{"action", "save-skill"}}), NotFound);
  EXPECT_THROW(knowledge::action(project, Json::object()), NotFound);
  EXPECT_EQ(refusal([&] { knowledge::action(project, {{"action", "drop"}}); }), "Unknown knowledge action.");
}

TEST_F(KnowledgeTest, OneUuidInTwoFormsNamesOneSkillAndVersionsGuardEverySave) {
  // An upper-case id with hyphens, a name of 100 characters and 30,000 characters of instructions
  // are all still accepted.
  auto view = save({{"id", "1B4E28BA-2D11-4B2C-9E34-0C8A5E1F6D77"},
                    {"name", std::string(100, 'n')},
                    {"instructions", std::string(30000, 'i')},
                    {"enabled", true},
                    {"scope", "department"},
                    {"scopeKey", "build"}});
  ASSERT_EQ(view["skills"].size(), 1u);
  EXPECT_EQ(view["skills"][0]["id"], SKILL_ID);
  EXPECT_EQ(view["skills"][0]["version"], 1);
  EXPECT_EQ(view["skills"][0]["enabled"], 1);
  // The same id without hyphens finds the stored skill. Giving no version is refused for an
  // existing skill, so a caller unaware of it cannot overwrite it.
  EXPECT_EQ(refusal([&] { save({{"id", "1b4e28ba2d114b2c9e340c8a5e1f6d77"}, {"name", "n"}, {"instructions", "i"}}); }),
            "This skill changed. Refresh first.");
  EXPECT_EQ(refusal([&] { save({{"name", "n"}, {"instructions", "i"}, {"version", 2}}); }),
            "This skill changed. Refresh first.");
  // Version 1 matches the stored one, so the save goes through and the version becomes 2. The list
  // still holds one skill.
  view = save({{"id", "1b4e28ba2d114b2c9e340c8a5e1f6d77"}, {"name", "n"}, {"instructions", "i"}, {"version", 1}});
  ASSERT_EQ(view["skills"].size(), 1u);
  // A save sets every field: without enabled and scope the skill is a disabled project skill.
  EXPECT_EQ(view["skills"][0],
            Json({{"id", SKILL_ID}, {"name", "n"}, {"instructions", "i"}, {"enabled", 0}, {"version", 2},
                  {"scope", "project"}, {"scope_key", ""}}));
  // Each save is journaled once, with the skill's own visibility.
  EXPECT_EQ(count("kind='skill' AND title='Project skill saved'"), 2);
  // The first save was for a department and the second for the project, so only one of the two
  // journal entries carries the department scope.
  EXPECT_EQ(count("kind='skill' AND scope='department' AND scope_key='build'"), 1);
}

TEST_F(KnowledgeTest, LinksJoinRecordsThatExistAndRepeatNothing) {
  const auto a = put("a");
  const auto b = put("b");
  const auto gone = put("gone");
  // A deleted record can no longer be linked, while the superseded one below still can.
  set_status(gone, "deleted");
  const auto superseded = put("old");
  set_status(superseded, "superseded");
  const std::string choose = "Choose two records from this project vault.";
  const std::string relation = "Use a short relationship description.";
  // The first two cases fail on the records, the next three on the relation (81 characters, empty,
  // not text) and the last on the command id.
  struct Case {
    std::string source, target;
    Json extra;
    std::string refusal;
  } cases[] = {
      {a, "missing", {}, choose},
      {gone, a, {}, choose},
      {a, b, {{"relation", std::string(81, 'r')}}, relation},
      {a, b, {{"relation", ""}}, relation},
      {a, b, {{"relation", 3}}, relation},
      {a, b, {{"commandId", "x"}}, platform::uuid::malformed},
  };
  const auto records = count();
  for (const auto& [source, target, extra, expected] : cases) {
    // Braces with nothing in them leave extra as null, which is turned into an empty object so the
    // helper can tell that no command id was given.
    EXPECT_EQ(refusal([&] { link(source, target, extra.is_null() ? Json::object() : extra); }), expected);
    EXPECT_EQ(rows_of("links"), 0);
  }
  EXPECT_EQ(count(), records);
  // Called directly because the link helper would supply the command id whose absence is tested
  // here.
  EXPECT_THROW(knowledge::action(project, {{"action", "link"}, {"source", a}, {"target", b}}), NotFound);

  const std::string command = platform::uuid::v4();
  link(a, superseded, {{"commandId", command}, {"relation", std::string(80, 'r')}});
  // The command id was already used, so this call adds no link even though it names other records.
  // The view still shows the first link alone.
  auto view = link(b, b, {{"commandId", command}});
  ASSERT_EQ(view["links"].size(), 1u);
  EXPECT_EQ(view["links"][0]["source"], a);
  // A record may be linked to itself, and without a given relation the default text is stored. The
  // newer link comes first in the view.
  view = link(a, a);
  EXPECT_EQ(view["links"][0]["relation"], "related to");
  // Three successful calls leave three journal entries, although the repeated command added no
  // link.
  EXPECT_EQ(count("kind='control' AND title='Knowledge relationship added'"), 3);
  // The owner's nodes leave out deleted records only.
  for (const auto& node : view["nodes"]) EXPECT_NE(node["id"], gone);
  // The three are a, b and the superseded record. The control entries journaled by the links are
  // not among the nodes.
  EXPECT_EQ(view["nodes"].size(), 3u);
}

TEST_F(KnowledgeTest, AgentsSeeTheirOwnEnabledSkillsOnly) {
  const std::string project_skill = platform::uuid::v4(), ada_skill = platform::uuid::v4(),
                    bo_skill = platform::uuid::v4(), build_skill = platform::uuid::v4(),
                    design_skill = platform::uuid::v4(), off_skill = platform::uuid::v4();
  save({{"id", project_skill}, {"name", "shared"}, {"instructions", "i"}, {"enabled", true}});
  // Two skills share the name mine, one for each agent, so a lookup by name has to take the asker
  // into account.
  save({{"id", ada_skill}, {"name", "mine"}, {"instructions", "i"}, {"enabled", true}, {"scope", "agent"}, {"scopeKey", "ada"}});
  save({{"id", bo_skill}, {"name", "mine"}, {"instructions", "i"}, {"enabled", true}, {"scope", "agent"}, {"scopeKey", "bo"}});
  save({{"id", build_skill}, {"name", "team"}, {"instructions", "i"}, {"enabled", true}, {"scope", "department"}, {"scopeKey", "build"}});
  save({{"id", design_skill}, {"name", "art"}, {"instructions", "i"}, {"enabled", true}, {"scope", "department"}, {"scopeKey", "design"}});
  // Enabled is left out, so this skill is saved disabled.
  save({{"id", off_skill}, {"name", "off"}, {"instructions", "i"}});
  auto ids = [](const Json& listing) {
    // A set makes the comparison independent of the order in which the skills are listed.
    std::set<std::string> seen;
    for (const auto& entry : listing) {
      EXPECT_EQ(entry.size(), 3u);
      seen.insert(entry["id"].get<std::string>());
    }
    return seen;
  };
  // Ada gets the project skill, her own and that of her department. With an empty department in
  // the next call, the department skill drops out.
  EXPECT_EQ(ids(knowledge::skill(project, std::nullopt, "ada", "build", false)),
            (std::set<std::string>{project_skill, ada_skill, build_skill}));
  EXPECT_EQ(ids(knowledge::skill(project, std::nullopt, "ada", "", false)), (std::set<std::string>{project_skill, ada_skill}));
  // With the defaults the listing is not narrowed to one agent and returns all five enabled
  // skills. The disabled one stays out even here.
  EXPECT_EQ(ids(knowledge::skill(project)).size(), 5u);
  // The shared name resolves to the skill that belongs to bo, since ada's is not visible to him.
  EXPECT_EQ(knowledge::skill(project, "mine", "bo", "design", false)["id"], bo_skill);
  EXPECT_EQ(knowledge::skill(project, ada_skill, "ada", "build", false)["instructions"], "i");
  const std::string unavailable = "This skill is unavailable or disabled.";
  // Disabled, foreign, unknown and empty requests get one and the same answer, so the reply does
  // not tell whether such a skill exists. Names must match exactly, including case and spaces.
  for (const std::string& asked : {off_skill, std::string("off"), bo_skill, design_skill, std::string(""),
                                   std::string("Mine"), std::string(" mine"), platform::uuid::v4()})
    EXPECT_EQ(refusal([&] { knowledge::skill(project, asked, "ada", "build", false); }), unavailable) << asked;
}

TEST_F(KnowledgeTest, GraphQueryRefusesOutOfFormRequests) {
  const std::string refused = "Use a short query, up to 100 results and 0–3 relationship levels.";
  // A boolean, a text and a fraction-typed 2.0 do not pass as whole numbers. The last value is the
  // largest unsigned 64-bit number, which does not fit a signed one. The query length is checked
  // even when an entry id is given.
  for (const Json& body : {Json{{"limit", true}}, Json{{"limit", 0}}, Json{{"limit", 101}}, Json{{"after", -1}},
                           Json{{"depth", 4}}, Json{{"depth", "1"}}, Json{{"limit", 2.0}}, Json{{"after", 1e300}},
                           Json{{"query", std::string(301, 'q')}}, Json{{"query", 3}},
                           Json{{"entryId", "x"}, {"query", std::string(301, 'q')}},
                           Json{{"after", 18446744073709551615ull}}})
    EXPECT_EQ(refusal([&] { query(project, body, {}, {}, {}, true); }), refused) << body.dump();
  // A query of exactly 300 characters is within the limit, so no refusal text comes back.
  EXPECT_EQ(refusal([&] { query(project, {{"query", std::string(300, 'q')}}, {}, {}, {}, true); }), "");
}

TEST_F(KnowledgeTest, TextSearchPagesWithACursorAndMatchesWildcardsLiterally) {
  for (int i = 0; i < 120; ++i) put("match " + std::to_string(i));
  put("other", "project", "", "50% off_price");
  // This record contains the word too but belongs to bo, so the pages for ada must not count it.
  put("private", "agent", "bo", "match");
  std::vector<std::size_t> pages;
  Json cursor = 0;
  do {
    // No limit is given, so pages hold 50 nodes and the 120 matches arrive as 50, 50 and 20. The
    // upper-case query shows that case is ignored.
    auto page = query(project, {{"query", "MATCH"}, {"after", cursor}}, "ada", "build", "s1");
    pages.push_back(page["nodes"].size());
    EXPECT_EQ(page["links"], Json::array());
    if (!page["nextCursor"].is_null()) {
      // The cursor is the seq of the last node on the page, so the next page starts right after
      // it.
      EXPECT_EQ(page["nextCursor"], page["nodes"].back()["seq"]);
    }
    cursor = page["nextCursor"];
  } while (!cursor.is_null() && pages.size() < 5);
  EXPECT_EQ(pages, (std::vector<std::size_t>{50, 50, 20}));
  // As a wildcard, the percent sign would match every record. Taken literally it occurs in one
  // body only, which also shows that bodies are searched.
  EXPECT_EQ(query(project, {{"query", "%"}}, {}, {}, {}, true)["nodes"].size(), 1u);
  EXPECT_EQ(query(project, {{"query", "f_p"}}, {}, {}, {}, true)["nodes"].size(), 1u);
  auto node = query(project, {{"query", "other"}}, {}, {}, {}, true)["nodes"][0];
  std::vector<std::string> keys;
  for (auto& [key, value] : node.items()) keys.push_back(key);
  // The body is not among the members, although the search looks into it.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "seq", "title", "kind", "status", "scope", "scope_key", "source"}));
}

// The graph runs from entry to a and on to b, with a private record pointing at entry, a link to a
// deleted record and a link from entry to itself. Ada's walk must show no trace of the private
// one.
TEST_F(KnowledgeTest, WalksNeverNameAnotherAgentsPrivateRecord) {
  const auto entry = put("entry");
  const auto a = put("a");
  const auto b = put("b");
  const auto secret = put("secret", "agent", "bo");
  const auto gone = put("gone");
  // Fixed command ids let the checks below name a particular link.
  link(entry, a, {{"commandId", "00000000-0000-4000-8000-000000000001"}});
  link(a, b, {{"commandId", "00000000-0000-4000-8000-000000000002"}});
  link(secret, entry, {{"commandId", "00000000-0000-4000-8000-000000000003"}});
  link(entry, gone, {{"commandId", "00000000-0000-4000-8000-000000000004"}});
  link(entry, entry, {{"commandId", "00000000-0000-4000-8000-000000000005"}});
  // The deletion has to follow the linking, since a link to a deleted record is refused.
  set_status(gone, "deleted");
  auto ids = [](const Json& list, const char* key) {
    std::vector<std::string> seen;
    for (const auto& item : list) seen.push_back(item[key].get<std::string>());
    return seen;
  };

  auto walked = query(project, {{"entryId", entry}, {"depth", 2}}, "ada", "build");
  // Nodes come by distance: entry at level 0, a at level 1 and b at level 2. The three links are
  // those between them plus entry's link to itself.
  EXPECT_EQ(ids(walked["nodes"], "id"), (std::vector<std::string>{entry, a, b}));
  EXPECT_EQ(walked["links"].size(), 3u);
  // Searching the whole answer also catches a link that would give the private id as one of its
  // ends.
  EXPECT_EQ(walked.dump().find(secret), std::string::npos);
  EXPECT_EQ(walked["truncated"], false);
  EXPECT_EQ(walked["depth"], 2);

  auto owner = query(project, {{"entryId", entry}}, {}, {}, {}, true);
  // The depth defaults to one level, so b is not reached. The private record is found although its
  // link points towards entry, so links are followed both ways.
  EXPECT_EQ(ids(owner["nodes"], "id"), (std::vector<std::string>{entry, a, secret}));
  EXPECT_EQ(owner.dump().find(gone), std::string::npos);

  // One result leaves room for entry alone. Only its link to itself has both ends among the nodes,
  // so it is the only link returned, and truncated reports that more was reachable.
  auto narrow = query(project, {{"entryId", entry}, {"limit", 1}}, {}, {}, {}, true);
  EXPECT_EQ(narrow["nodes"].size(), 1u);
  EXPECT_EQ(ids(narrow["links"], "id"), (std::vector<std::string>{"00000000-0000-4000-8000-000000000005"}));
  EXPECT_EQ(narrow["truncated"], true);

  EXPECT_EQ(query(project, {{"entryId", entry}, {"depth", 0}}, {}, {}, {}, true)["nodes"].size(), 1u);
  // A private, a deleted, an unknown and a wrongly typed id get the same words, so a caller cannot
  // learn from them that a record exists.
  for (const Json& asked : {Json(secret), Json(gone), Json("missing"), Json(5)})
    EXPECT_EQ(refusal([&] { query(project, {{"entryId", asked}}, "ada", "build"); }),
              "This knowledge record is unavailable.");
}

}  // namespace
}  // namespace quorvel::vault::testing

// Project skills and knowledge links through the running service: the owner's
// /api/knowledge with its refusals, and an agent's `skills` and `knowledge` tools,
// which never show another agent's private skill, record or link.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "e2e/agent_fixture.h"
#include "e2e/service_fixture.h"
#include "platform/crypto.h"
#include "platform/sqlite.h"
#include "platform/uuid.h"

namespace quorvel::testing {
namespace {

using platform::sqlite::Connection;

// Requests reach the service by two roads: knowledge() speaks as the owner over HTTP,
// tool_answer() as the agent of a session. A third way, put() and count(), opens the vault's
// database file directly beside the running service, to set up records and to check what was
// stored. The helpers that throw are for steps that must succeed; refusals are read from the plain
// answers.
class KnowledgeService : public AgentRoad {
 protected:
  fs::path vault_file() const { return project_ / ".quorvel" / "vault" / "vault.sqlite3"; }

  // Takes the body by value and adds the project path, so the tables of cases can leave it out.
  HttpAnswer knowledge(Json body) {
    body["projectPath"] = path_;
    return service_->post("/api/knowledge", body);
  }

  // Throws with the service's text when the save is refused, so a failed preparation ends the test
  // at its cause. The answer is the knowledge view after the save, with its `skills`.
  Json saved(Json body) {
    body["action"] = "save-skill";
    auto answer = knowledge(body);
    if (answer.status != 200) throw std::runtime_error(answer.body);
    return answer.json();
  }

  // Expects a statement whose first column is an integer, such as COUNT(*); std::get throws on
  // another type. The connection is closed again on return.
  std::int64_t count(const std::string& sql) {
    Connection c(vault_file());
    return std::get<std::int64_t>(c.query_one(sql)->at(0));
  }

  // A note written straight into the journal, as an agent's vault write leaves it.
  std::string put(const std::string& title, const std::string& scope = "project", const std::string& key = "") {
    const std::string id = platform::uuid::v4();
    Connection c(vault_file());
    // The digest is taken over the same text that the statement stores as the body, so the two
    // literals must change together. Scope `agent` with an agent's name as key makes the note
    // private to that agent.
    c.run("INSERT INTO records(id,kind,agent,title,body,status,created,digest,scope,scope_key) "
          "VALUES(?,'note','user',?,'body','recorded','2026-01-01T00:00:00+00:00',?,?,?)",
          {id, title, platform::crypto::sha256_hex("body"), scope, key});
    return id;
  }

  // For calls that must succeed. Where a refusal is expected, the tests call tool() and look at
  // its answer.
  Json tool_answer(const std::string& sid, const std::string& name, const Json& arguments) {
    auto answer = tool(sid, name, arguments);
    if (answer.status != 200) throw std::runtime_error(answer.body);
    return answer.json();
  }
};

TEST_F(KnowledgeService, RefusalsStoreNothingAndOneUuidNamesOneSkill) {
  ASSERT_EQ(service_->get("/api/knowledge").status, 200);
  // Counted before the note below is written, which is why the refusals must leave exactly one
  // record more than this.
  const auto records = count("SELECT COUNT(*) FROM records");
  const std::string id = platform::uuid::v4();
  const std::string record = put("linkable");
  // A request that lacks a needed key is answered 404 with the key's name, a wrong value 409 with
  // a sentence. Several rows share one new id, so a row that stored its skill by mistake would
  // show in the view afterwards. The 81 letters of the relation are refused as too long.
  struct Case {
    Json body;
    int status;
    std::string error;
  } cases[] = {
      {{{"action", "save-skill"}}, 404, "id"},
      {{{"action", "save-skill"}, {"id", "nope"}, {"name", "n"}, {"instructions", "i"}}, 409,
       platform::uuid::malformed},
      {{{"action", "save-skill"}, {"id", id}, {"name", ""}, {"instructions", "i"}}, 409,
       "Use a short skill name and instructions up to 30,000 characters."},
      {{{"action", "save-skill"}, {"id", id}, {"name", "n"}, {"instructions", "i"}, {"scope", "agent"}}, 409,
       "Choose a project, department or agent skill assignment."},
      {{{"action", "save-skill"}, {"id", id}, {"name", "n"}, {"instructions", "i"}, {"scope", "agent"},
        {"scopeKey", "nobody"}},
       409, "Choose an active project agent or department."},
      {{{"action", "save-skill"}, {"id", id}, {"name", "n"}, {"instructions", "i"}, {"version", 3}}, 409,
       "This skill was removed. Refresh before creating another skill."},
      {{{"action", "link"}, {"source", record}}, 404, "target"},
      {{{"action", "link"}, {"source", record}, {"target", "missing"}, {"commandId", platform::uuid::v4()}}, 409,
       "Choose two records from this project vault."},
      {{{"action", "link"}, {"source", record}, {"target", record}, {"relation", std::string(81, 'r')},
        {"commandId", platform::uuid::v4()}},
       409, "Use a short relationship description."},
      {{{"action", "link"}, {"source", record}, {"target", record}, {"commandId", "x"}}, 409,
       platform::uuid::malformed},
      {{{"action", "forget"}}, 409, "Unknown knowledge action."},
  };
  for (const auto& [body, status, error] : cases) {
    auto answer = knowledge(body);
    EXPECT_EQ(answer.status, status) << body.dump() << answer.body;
    // Looks for the text within the message, so a row may give only the part that matters, such as
    // the missing key's name.
    EXPECT_NE(answer.json()["error"].get<std::string>().find(error), std::string::npos) << answer.body;
  }
  auto view = service_->get("/api/knowledge").json();
  EXPECT_EQ(view["skills"], Json::array());
  EXPECT_EQ(view["links"], Json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM records"), records + 1);

  std::string upper = id;
  // std::toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  saved({{"id", upper}, {"name", "Style"}, {"instructions", "Write short functions."}});
  std::string bare = id;
  bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
  // The id without hyphens meets the skill saved under capitals. The first save made version 1;
  // this one names 1 as the version it read and makes 2. The view still holds one skill, under the
  // lower-case id with hyphens.
  view = saved({{"id", bare}, {"name", "Style"}, {"instructions", "Two."}, {"version", 1}});
  ASSERT_EQ(view["skills"].size(), 1u);
  EXPECT_EQ(view["skills"][0]["id"], id);
  EXPECT_EQ(view["skills"][0]["version"], 2);
  // Version 1 was current for the save before and is out of date now that the skill is at 2, so a
  // second writer cannot overwrite what it has not seen.
  auto stale = knowledge({{"action", "save-skill"}, {"id", id}, {"name", "n"}, {"instructions", "i"}, {"version", 1}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["error"], "This skill changed. Refresh first.");
}

TEST_F(KnowledgeService, AgentsReadTheirSkillsAndWalkOnlyWhatTheyMaySee) {
  // Five skills, of which the agent may see three: the project's, its own and its department's.
  // `other` is assigned to a different agent, and `off` is saved without `enabled`.
  const std::string shared = platform::uuid::v4(), own = platform::uuid::v4(), team = platform::uuid::v4(),
                    other = platform::uuid::v4(), off = platform::uuid::v4();
  saved({{"id", shared}, {"name", "shared"}, {"instructions", "i"}, {"enabled", true}});
  saved({{"id", own}, {"name", "own"}, {"instructions", "i"}, {"enabled", true}, {"scope", "agent"},
         {"scopeKey", "quorvel-coding-ada"}});
  saved({{"id", team}, {"name", "team"}, {"instructions", "i"}, {"enabled", true}, {"scope", "department"},
         {"scopeKey", "coding"}});
  saved({{"id", other}, {"name", "other"}, {"instructions", "i"}, {"enabled", true}, {"scope", "agent"},
         {"scopeKey", "quorvel-testing-scout"}});
  saved({{"id", off}, {"name", "off"}, {"instructions", "i"}});

  const std::string sid = start();
  std::set<std::string> listed;
  // Collected into a set because the order of the list is not part of the expectation.
  for (const auto& entry : tool_answer(sid, "skills", Json::object())) listed.insert(entry["id"].get<std::string>());
  EXPECT_EQ(listed, (std::set<std::string>{shared, own, team}));
  EXPECT_EQ(tool_answer(sid, "skills", {{"name", "own"}})["id"], own);
  // The `name` argument carries the skill's id here. Knowing the id does not help: the refusal
  // says unavailable or disabled and so does not reveal that the skill exists.
  auto refused = tool(sid, "skills", {{"name", other}});
  EXPECT_NE(refused.body.find("This skill is unavailable or disabled."), std::string::npos) << refused.body;

  for (int i = 0; i < 120; ++i) put("plan step " + std::to_string(i));
  std::vector<std::size_t> pages;
  Json cursor = 0;
  // Follows the cursor until it is null. The limit of five pages ends the loop if the cursor
  // should never run out; 120 matching notes fill pages of 50, 50 and 20.
  do {
    auto page = tool_answer(sid, "knowledge", {{"query", "plan step"}, {"after", cursor}});
    pages.push_back(page["nodes"].size());
    cursor = page["nextCursor"];
  } while (!cursor.is_null() && pages.size() < 5);
  EXPECT_EQ(pages, (std::vector<std::size_t>{50, 50, 20}));

  const std::string entry = put("entry"), open = put("open"), secret = put("secret", "agent", "quorvel-testing-scout");
  for (const auto& target : {open, secret}) {
    auto linked = knowledge({{"action", "link"}, {"source", entry}, {"target", target}, {"commandId", platform::uuid::v4()}});
    ASSERT_EQ(linked.status, 200) << linked.body;
  }
  // The agent gets the entry and the open note with the one link between them. The search through
  // the whole answer also rules out that the private record's id shows up as the end of a link.
  auto walked = tool_answer(sid, "knowledge", {{"entryId", entry}});
  EXPECT_EQ(walked["nodes"].size(), 2u);
  EXPECT_EQ(walked["links"].size(), 1u);
  EXPECT_EQ(walked.dump().find(secret), std::string::npos);
  // The same walk by the owner is the counter-check: three nodes and two links prove that the
  // private note was linked and merely withheld from the agent.
  auto owner = knowledge({{"action", "query"}, {"entryId", entry}});
  ASSERT_EQ(owner.status, 200) << owner.body;
  EXPECT_EQ(owner.json()["nodes"].size(), 3u);
  EXPECT_EQ(owner.json()["links"].size(), 2u);

  // Forgetting a record takes its links with it. The running session's own hooks may
  // move the vault on between the owner's read and the forget: the owner then refreshes.
  HttpAnswer forgotten;
  // The revision is read afresh on each attempt, since repeating the old one would fail again. Any
  // answer other than the changed-vault refusal ends the loop, and the check after it judges that
  // answer.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::int64_t revision = service_->get("/api/vault").json()["revision"];
    forgotten = service_->post("/api/vault", {{"projectPath", path_}, {"action", "forget"}, {"entryId", open},
                                              {"commandId", platform::uuid::v4()}, {"revision", revision}});
    if (forgotten.body.find("The vault changed. Refresh before changing memory.") == std::string::npos) break;
  }
  ASSERT_EQ(forgotten.status, 200) << forgotten.body;
  auto view = service_->get("/api/knowledge").json();
  ASSERT_EQ(view["links"].size(), 1u);
  EXPECT_EQ(view["links"][0]["target"], secret);
}

}  // namespace
}  // namespace quorvel::testing

// The vault tools: an agent reads and searches only what its agent, department and
// session may see, in bounded chunks, and records decisions, plans, notes and
// results that never govern until the owner adopts them.
#include <limits>

#include "platform/text.h"
#include "sessions/tool_fixture.h"

namespace quorvel::testing {
namespace {

// Hidden, deleted and unknown records get the same sentence, so a refusal does not reveal whether
// an id exists.
constexpr const char* UNAVAILABLE = "This vault record is unavailable.";

class VaultTools : public Tools {
 protected:
  // Session s works as ADA; the scope cases below depend on this, since "coding" is the department
  // they expect to be visible.
  VaultTools() { member("s", ADA); }

  std::vector<std::string> titles(const Json& search) {
    std::vector<std::string> found;
    // Keeps the order of the search result, so comparisons also check the newest-first order.
    for (const auto& item : search["records"]) found.push_back(item["title"]);
    return found;
  }
};

TEST_F(VaultTools, ASearchWithoutArgumentsGivesTheSnapshotAndTheTwelveNewestVisibleRecords) {
  // Fourteen records against a limit of twelve: R1 and R2 drop out. The conversation and the
  // operation added next are newer than all of these, so they would head the list if their kinds
  // were not left out.
  for (int i = 1; i <= 14; ++i) record(i % 2 ? "decision" : "result", "x", "R" + std::to_string(i), "body " + std::to_string(i));
  record("conversation", "x", "Chat", "hidden kind");
  record("operation", "x", "Op", "hidden kind");
  auto search = use("s", "vault_read");
  // Must directly follow the search, because the last receipt is taken to be the one that search
  // wrote.
  auto receipt = tool_receipts().back();
  EXPECT_EQ(search["readId"], receipt["id"]);
  EXPECT_EQ(search["revision"], receipt["revision"]);
  // The snapshot arrives as JSON text inside a string, so it has to be parsed a second time.
  EXPECT_TRUE(platform::parse_json(search["latest"].get<std::string>()).contains("active"));
  EXPECT_EQ(titles(search), (std::vector<std::string>{"R14", "R13", "R12", "R11", "R10", "R9", "R8", "R7", "R6", "R5",
                                                      "R4", "R3"}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : search["records"][0].items()) keys.push_back(key);
  // The vector comparison fixes the order of the members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "kind", "status", "agent", "scope", "seq", "preview",
                                            "totalCharacters"}));
  EXPECT_EQ(search["detail"], "Historical previews may be shortened. Use entryId and offset to retrieve a complete record.");
}

TEST_F(VaultTools, QueriesArePatternsWithWildcardsAndNoCase) {
  for (const char* title : {"plans", "planB", "plan1", "plan", "other"}) record("note", "x", title, "text");
  // The underscore stands for exactly one character, so "plan" itself does not match and the other
  // three come newest first.
  EXPECT_EQ(titles(use("s", "vault_read", {{"query", "plan_"}})), (std::vector<std::string>{"plan1", "planB", "plans"}));
  EXPECT_EQ(titles(use("s", "vault_read", {{"query", "PLAN"}})).size(), 4u);
  EXPECT_EQ(titles(use("s", "vault_read", {{"query", "%"}})).size(), 5u);
  // The word occurs in the bodies, not the titles, so bodies are searched too. An empty entryId
  // counts as absent and the call remains a search.
  EXPECT_EQ(titles(use("s", "vault_read", {{"query", "text"}, {"entryId", ""}})).size(), 5u);
  // The database's bound on pattern length is told in a sentence, not as a failed statement.
  EXPECT_EQ(titles(use("s", "vault_read", {{"query", std::string(49998, 'x')}})).size(), 0u);
  // 49,998 is two bytes below 50,000, SQLite's default limit for a LIKE pattern; one byte more has
  // to be refused before the query runs.
  EXPECT_EQ(refused("s", "vault_read", {{"query", std::string(49999, 'x')}}), "Search for at most 49,998 bytes of text.");
}

TEST_F(VaultTools, RecordsOutsideTheAgentsScopeAreNeitherListedNorReadable) {
  struct Case {
    std::string scope, key;
    bool visible;
  } cases[] = {
      {"agent", ADA, true},           {"agent", "quorvel-coding-byte", false}, {"department", "coding", true},
      {"department", "testing", false}, {"session", "s", true},              {"session", "other", false},
      {"project", "", true},
  };
  for (const auto& c : cases) {
    // Scope and key make the title different for each case, so the search can find one record at
    // most.
    auto title = "Note for " + c.scope + ":" + c.key + ".";
    auto id = record("note", "x", title, "secret", c.scope, c.key)["id"].get<std::string>();
    auto listed = titles(use("s", "vault_read", {{"query", title}}));
    EXPECT_EQ(listed.size(), c.visible ? 1u : 0u) << c.scope << " " << c.key;
    // refused() gives empty text when the tool accepts the call, so a single comparison covers
    // both outcomes. Listing and reading by id are checked separately because a record missing
    // from the list could still be readable by its id.
    EXPECT_EQ(refused("s", "vault_read", {{"entryId", id}}), c.visible ? "" : UNAVAILABLE) << c.scope << " " << c.key;
  }
  auto forgotten = record("note", "x", "Forgotten", "gone");
  // Marks the record deleted directly in the project's vault database, so the row still exists
  // when the read is refused.
  Connection(project_ / ".quorvel" / "vault" / "vault.sqlite3")
      .run("UPDATE records SET status='deleted' WHERE id=?", {forgotten["id"].get<std::string>()});
  EXPECT_EQ(refused("s", "vault_read", {{"entryId", forgotten["id"]}}), UNAVAILABLE);
  EXPECT_EQ(refused("s", "vault_read", {{"entryId", "no-such-record"}}), UNAVAILABLE);
  // Searches leave conversations out, yet one can still be read by its id.
  auto conversation = record("conversation", "x", "Chat", "a visible conversation");
  EXPECT_EQ(use("s", "vault_read", {{"entryId", conversation["id"]}})["body"], "a visible conversation");
}

TEST_F(VaultTools, LongRecordsAreReadInChunksOfTwelveThousandCharacters) {
  std::string body;
  // Alternates one-byte and two-byte letters: 25,000 characters take 37,500 bytes. A chunk cut at
  // 12,000 bytes would hold 8,000 characters, so counting bytes instead of characters fails the
  // cases below.
  for (int i = 0; i < 25000; ++i) body += i % 2 ? "\u00e9" : "a";
  auto id = record("plan", "x", "Long", body)["id"];
  struct Case {
    Json offset;
    long long used;
    std::size_t characters;
    Json next;
  } cases[] = {
      {0, 0, 12000, 12000},  {12000, 12000, 12000, 24000}, {24000, 24000, 1000, nullptr}, {-5, 0, 12000, 12000},
      {"  7 ", 7, 12000, 12007}, {3.9, 3, 12000, 12003},     {25000, 25000, 0, nullptr},   {99999, 99999, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto chunk = use("s", "vault_read", {{"entryId", id}, {"offset", c.offset}});
    EXPECT_EQ(chunk["offset"], c.used) << c.offset;
    EXPECT_EQ(platform::text::code_points(chunk["body"].get<std::string>()), c.characters) << c.offset;
    EXPECT_EQ(chunk["nextOffset"], c.next) << c.offset;
    EXPECT_EQ(chunk["totalCharacters"], 25000);
  }
  auto chunk = use("s", "vault_read", {{"entryId", id}});
  std::vector<std::string> keys;
  for (const auto& [key, value] : chunk.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "digest", "status", "title", "scope", "scopeKey", "sharingPolicy",
                                            "body", "offset", "nextOffset", "totalCharacters"}));
  // Leaving offset out starts at 0, but an explicit null is refused. So is the text "1.5",
  // although the number 3.9 is accepted, and so is infinity, which the token counts in the
  // transcript accept and cap.
  for (const Json& offset : {Json("1.5"), Json("x"), Json(nullptr), Json(std::numeric_limits<double>::infinity()),
                            Json::array()})
    EXPECT_EQ(refused("s", "vault_read", {{"entryId", id}, {"offset", offset}}), "Use a whole number for offset.") << offset;
}

TEST_F(VaultTools, AgentRecordsAreProposedOrRecordedUnderTheChosenScope) {
  struct Case {
    std::string kind;
    Json scope;
    std::string status, stored_scope, key;
  } cases[] = {
      {"decision", nullptr, "proposed", "project", ""}, {"plan", "project", "proposed", "project", ""},
      {"note", "agent", "proposed", "agent", ADA},      {"result", "department", "recorded", "department", "coding"},
      {"result", "session", "recorded", "session", "s"},
  };
  for (const auto& c : cases) {
    Json args = {{"kind", c.kind}, {"title", "T " + c.kind}, {"body", "B"}};
    // Null in the table means the argument is left out, which gives project scope. Sending a null
    // scope is refused, as the next test shows.
    if (!c.scope.is_null()) args["scope"] = c.scope;
    auto saved = use("s", "vault_write", args);
    EXPECT_EQ(saved["status"], c.status) << c.kind;
    EXPECT_EQ(saved["scope"], c.stored_scope);
    EXPECT_EQ(saved["scope_key"], c.key);
    EXPECT_EQ(saved["agent"], ADA);
    EXPECT_EQ(saved["run_id"], "s");
  }
}

TEST_F(VaultTools, RefusedWritesAddNothing) {
  const std::string scope = "Choose project, department, agent or session visibility with a valid owner.";
  struct Case {
    Json args;
    std::string refusal;
  } cases[] = {
      {{{"kind", "operation"}, {"title", "T"}, {"body", "B"}}, "Unsupported agent record type."},
      {{{"title", "T"}, {"body", "B"}}, "Unsupported agent record type."},
      {{{"kind", 5}, {"title", "T"}, {"body", "B"}}, "Unsupported agent record type."},
      {{{"kind", "note"}, {"title", "T"}, {"body", "B"}, {"scope", "team"}}, scope},
      {{{"kind", "note"}, {"title", "T"}, {"body", "B"}, {"scope", nullptr}}, scope},
      {{{"kind", "note"}, {"title", ""}, {"body", "B"}}, "A vault title must contain 1\u2013200 characters."},
      {{{"kind", "note"}, {"title", 7}, {"body", "B"}}, "A vault title must contain 1\u2013200 characters."},
      {{{"kind", "note"}, {"body", "B"}}, "title"},
      {{{"kind", "note"}, {"title", "T"}}, "body"},
      {{{"kind", "plan"}, {"title", "T"}, {"body", R"({"quorvelObservation": 1})"}}, "Learning suggestions use note kind."},
      {{{"kind", "note"}, {"title", "T"}, {"body", R"({"quorvelObservation": 1, "commandId": "c"})"}},
       "Use the documented learning suggestion format."},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("s", "vault_write", c.args), c.refusal) << c.args;
  // Agent writes store ADA in the agent column, so an empty result shows that no refused call left
  // a row.
  EXPECT_TRUE(vault_rows("SELECT * FROM records WHERE agent='" + std::string(ADA) + "'").empty());
}

TEST_F(VaultTools, BodiesAreStoredAsGivenAndEveryWriteIsANewRecord) {
  Json args = {{"kind", "note"}, {"title", "Same"}, {"body", R"({"plain": "json"})"}};
  auto first = use("s", "vault_write", args);
  auto second = use("s", "vault_write", args);
  // Equal content is not merged: the same arguments twice give two ids.
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_EQ(first["body"], R"({"plain": "json"})");
  EXPECT_EQ(use("s", "vault_write", {{"kind", "note"}, {"title", "T"}, {"body", "not { json"}})["body"], "not { json");
  // Text bodies keep their spacing, even when they hold JSON or something that only looks like it.
  // A body sent as an object is turned into JSON text indented by two.
  EXPECT_EQ(use("s", "vault_write", {{"kind", "note"}, {"title", "T"}, {"body", {{"a", 1}}}})["body"], "{\n  \"a\": 1\n}");
}

}  // namespace
}  // namespace quorvel::testing

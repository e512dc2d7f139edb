// Visibility scopes, the read-before block and its receipts.
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "vault/project_vault.h"
#include "vault_fixture.h"

namespace quorvel::vault::testing {
namespace {

using platform::sqlite::Connection;

// The text of a block is itself JSON kept in a string, so its lists can be reached only after
// parsing it again.
Json context_of(const Json& block) { return platform::parse_json(block["text"].get<std::string>()); }

std::vector<std::string> recent_titles(const Json& block) {
  std::vector<std::string> titles;
  // The parsed value needs a name: looping straight over a member of the temporary would leave the
  // loop with a reference to a destroyed object.
  Json text = context_of(block);
  for (const auto& entry : text["recentUnapproved"]) titles.push_back(entry["title"]);
  return titles;
}

TEST(Visibility, ClausesAndValuesInFixedOrder) {
  struct Case {
    std::optional<std::string> agent, department, session;
    std::string alias;
    bool owner;
    std::string clause;
    std::vector<std::string> values;
  };
  // Each question mark has one value, in the fixed order agent, department, session. An empty
  // agent or session counts as absent, an owner sees everything and binds no values, and an alias
  // is put before every column.
  std::vector<Case> cases = {
      {"A", "D", "S", "", true, "1=1", {}},
      {{}, {}, {}, "", false, "(scope='project')", {}},
      {"", {}, "", "", false, "(scope='project')", {}},
      {"A", {}, {}, "", false, "(scope='project' OR (scope='agent' AND scope_key=?))", {"A"}},
      {"A", "D", "S", "", false,
       "(scope='project' OR (scope='agent' AND scope_key=?) OR (scope='department' AND scope_key=?) OR "
       "(scope='session' AND scope_key=?))",
       {"A", "D", "S"}},
      {{}, "D", "S", "", false,
       "(scope='project' OR (scope='department' AND scope_key=?) OR (scope='session' AND scope_key=?))", {"D", "S"}},
      {"A", {}, {}, "r", false, "(r.scope='project' OR (r.scope='agent' AND r.scope_key=?))", {"A"}},
  };
  for (const auto& test : cases) {
    // Alias and owner stand between department and session in this call, unlike in the fields of
    // Case.
    auto filter = visible(test.agent, test.department, test.alias, test.owner, test.session);
    EXPECT_EQ(filter.clause, test.clause);
    EXPECT_EQ(filter.values, test.values);
  }
}

TEST_F(VaultTest, AnEmptyVaultGivesEmptyListsAndRevisionZero) {
  Json block = context(project);
  EXPECT_EQ(block["revision"], 0);
  EXPECT_EQ(block["text"], R"({"active": [], "recentUnapproved": []})");
  // This digest covers the active list alone, while the other covers the whole text. A change
  // among recent entries thus alters one and leaves the other as it was.
  EXPECT_EQ(block["activeDigest"], platform::crypto::sha256_hex("[]"));
  EXPECT_EQ(block["digest"], platform::crypto::sha256_hex(block["text"].get<std::string>()));
}

TEST_F(VaultTest, ScopesDecideWhatEachReaderSees) {
  // context is given an agent and a session but no department; the department comes from this
  // list.
  sync_principals(project, Json::array({{{"id", "alice"}, {"departmentId", "design"}},
                                        {{"id", "bob"}, {"departmentId", "build"}},
                                        {{"id", "old"}, {"departmentId", "design"}, {"retired", true}}}));
  add("note", "for everyone", "p");
  add("note", "alice only", "a", scoped("agent", "alice"));
  add("note", "design team", "d", scoped("department", "design"));
  add("note", "session s1", "s", scoped("session", "s1"));
  add("note", "plain note", "i");
  // This entry is a note for the whole project, yet none of the lists below carries it.
  append(project, "note", "document-index", "Document: x", "indexed", {});

  using Titles = std::vector<std::string>;
  // Alice sees the project, her own notes, her department and the session named in the call,
  // newest first.
  EXPECT_EQ(recent_titles(context(project, "alice", "s1")),
            (Titles{"plain note", "session s1", "design team", "alice only", "for everyone"}));
  EXPECT_EQ(recent_titles(context(project, "bob")), (Titles{"plain note", "for everyone"}));
  // A retired principal loses the department's notes, although old still belongs to design.
  // Without an agent, only project notes remain.
  EXPECT_EQ(recent_titles(context(project, "old")), (Titles{"plain note", "for everyone"}));
  EXPECT_EQ(recent_titles(context(project)), (Titles{"plain note", "for everyone"}));

  // No session is named here, so four entries remain: plain note, design team, alice only, for
  // everyone. Index 1 is the department's. The project entry at index 3 carries no scope field,
  // since that scope is the default.
  Json alice = context_of(context(project, "alice"));
  EXPECT_EQ(alice["recentUnapproved"][1]["scope"], "department");
  EXPECT_FALSE(alice["recentUnapproved"][3].contains("scope"));
}

TEST_F(VaultTest, GoverningAndRecentRecordsArePackedApart) {
  // An active decision governs the work and is carried whole, whatever the 3,500 characters
  // allowed to a recent entry.
  add("decision", "adopted", std::string(5000, 'x'), scoped("project", "", "active"));
  // An object is reduced to a few fields, so files is dropped. The array below has no such fields
  // and is written out in full with indentation.
  add("result", "summary object", Json{{"summary", "s"}, {"files", Json::array({1})}, {"reply", "r"}});
  add("result", "array body", Json::array({1, 2}));
  add("result", "exactly 3500", std::string(3500, 'y'));
  // One character over the bound is enough: the first 3,500 are kept, followed by a line naming
  // the entry that holds the rest.
  Json long_entry = add("result", "3501", std::string(3501, 'z'));
  add("conversation", "not a recent kind", "c");

  Json text = context_of(context(project));
  ASSERT_EQ(text["active"].size(), 1u);
  EXPECT_EQ(text["active"][0]["body"].get<std::string>().size(), 5000u);
  EXPECT_EQ(text["active"][0]["revision"], 1);
  // The newest comes first, so index 0 is the entry added last among the recent kinds; the
  // conversation is not carried.
  Json recent = text["recentUnapproved"];
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent[0]["body"], std::string(3500, 'z') +
                                   "\n[Historical summary shortened; complete entry remains in vault " +
                                   long_entry["id"].get<std::string>() + "]");
  EXPECT_EQ(recent[1]["body"], std::string(3500, 'y'));
  EXPECT_EQ(recent[2]["body"], "[\n  1,\n  2\n]");
  EXPECT_EQ(recent[3]["body"], R"({"summary": "s", "reply": "r"})");
  EXPECT_EQ(recent[3].size(), 7u) << "a packed record carries id, revision, kind, agent, status, title, body";
}

// Numbers beyond a double and the words NaN and Infinity are JSON to the reader of the
// Parts' stored files; one such body once made every read-before block fail.
TEST_F(VaultTest, BodiesWithInfiniteOrUndefinedNumbersAreReducedLikeAnyOther) {
  // The NaN goes away with files. Of the kept numbers, 1e400 is too large for a double and becomes
  // Infinity, while 1e-400 is too small and becomes 0.0.
  add("result", "overflow", R"({"files": [NaN], "summary": 1e400, "reply": -Infinity, "plan": 1e-400})");
  add("note", "bare number", "1e400");
  Json block = before(project, "coder", std::nullopt, "message-delivery");
  Json recent = context_of(block)["recentUnapproved"];
  ASSERT_EQ(recent.size(), 2u);
  // A body that is a bare number has no fields to reduce and keeps its spelling.
  EXPECT_EQ(recent[0]["body"], "1e400");
  EXPECT_EQ(recent[1]["body"], R"({"summary": Infinity, "reply": -Infinity, "plan": 0.0})");
  Connection connection(vault_folder() / "vault.sqlite3");
  // The receipt shows that the whole operation was completed, not just the packing of the text.
  EXPECT_TRUE(connection.query_one("SELECT 1 FROM reads WHERE id=?", {block["readId"].get<std::string>()}));
}

TEST_F(VaultTest, ADeeplyNestedHistoryBodyIsCarriedAsText) {
  // Well inside the 4 MB bound, yet copying or writing it level by level would exhaust the stack.
  std::string deep = "{\"summary\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  add("result", "deep", deep);
  Json recent = context_of(context(project))["recentUnapproved"];
  ASSERT_EQ(recent.size(), 1u);
  // Only the start is compared, because a body this long is past the bound for recent entries.
  EXPECT_TRUE(recent[0]["body"].get<std::string>().starts_with("{\"summary\": [[["));
}

TEST_F(VaultTest, OnlyTheEightNewestRecentEntriesAreCarried) {
  // Of plans 0 to 11 the eight newest are 11 down to 4; the older four are dropped without an
  // error.
  for (int i = 0; i < 12; ++i) add("plan", "plan " + std::to_string(i), "p");
  auto titles = recent_titles(context(project));
  ASSERT_EQ(titles.size(), 8u);
  EXPECT_EQ(titles.front(), "plan 11");
  EXPECT_EQ(titles.back(), "plan 4");
}

TEST_F(VaultTest, TheContextLimitStopsTheOperationWithoutAReceipt) {
  // The packing around the body of the one active record is measured, then the body grown to the limit.
  Json probe = add("decision", "big", "", scoped("project", "", "active"));
  std::size_t frame = context(project)["text"].get<std::string>().size();
  set_status(probe["id"], "superseded");
  // The new body fills the room left by the empty probe, and a context of exactly the limit still
  // passes.
  add("decision", "big", std::string(CONTEXT_LIMIT - frame, 'x'), scoped("project", "", "active"));
  EXPECT_EQ(context(project)["text"].get<std::string>().size(), CONTEXT_LIMIT);

  // No bound is requested for this append, so the note is stored although it takes the context
  // over the limit. The refusal comes only when the next operation reads the vault.
  add("note", "one more", "x", scoped("project", "", "active"));
  try {
    before(project, "alice", std::nullopt, "test");
    FAIL() << "the context over the limit was accepted";
  } catch (const UserError& refusal) {
    EXPECT_STREQ(refusal.what(),
                 "Active vault context is too large. Archive superseded plans or decisions before starting another "
                 "operation.");
  }
  Connection connection(vault_folder() / "vault.sqlite3");
  // The size is checked before the receipt is written, so a refused read leaves no trace of having
  // happened.
  EXPECT_FALSE(connection.query_one("SELECT 1 FROM reads"));
}

TEST_F(VaultTest, EveryBlockLeavesItsOwnReceipt) {
  add("decision", "d", "x", scoped("project", "", "active"));
  // Nothing is written to the vault between these two calls, so text and digests agree. The read
  // ids differ because each call records its own receipt.
  Json first = before(project, "alice", "run-1", "message-delivery");
  Json second = before(project, "alice", std::nullopt, "message-delivery");
  EXPECT_EQ(first["text"], second["text"]);
  EXPECT_EQ(first["activeDigest"], second["activeDigest"]);
  EXPECT_NE(first["readId"], second["readId"]);
  EXPECT_EQ(first["prompt"].get<std::string>().find("\nPROJECT VAULT \u2014 latest project context"), 0u);
  // The prompt ends with the very text that was hashed, set between line feeds, so the digest in
  // the receipt vouches for what the agent was given.
  EXPECT_TRUE(first["prompt"].get<std::string>().ends_with("\n" + first["text"].get<std::string>() + "\n"));
  std::vector<std::string> keys;
  for (const auto& [key, _] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"revision", "text", "digest", "activeDigest", "readId", "prompt"}));

  Connection connection(vault_folder() / "vault.sqlite3");
  auto receipts = connection.query("SELECT * FROM reads ORDER BY created");
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[0].text("run_id"), "run-1");
  // An operation without a run is stored as NULL, not as an empty string.
  EXPECT_TRUE(receipts[1].is_null("run_id"));
  EXPECT_EQ(receipts[0].integer("revision"), 1);
  EXPECT_EQ(receipts[0].text("digest"), first["digest"]);
}

TEST_F(VaultTest, PrincipalsAreReplacedWholeOrNotAtAll) {
  sync_principals(project, Json::array({{{"id", "a"}, {"departmentId", "d"}}}));
  // The repeated id makes this call fail partway through its list. The single row counted below
  // shows that the failed list was not added to the earlier one.
  EXPECT_ANY_THROW(sync_principals(project, Json::array({{{"id", "b"}, {"departmentId", "d"}},
                                                         {{"id", "b"}, {"departmentId", "e"}}})));
  Connection connection(vault_folder() / "vault.sqlite3");
  EXPECT_EQ(connection.query("SELECT * FROM vault_principals").size(), 1u);
  // An empty list is a valid replacement and removes every principal.
  sync_principals(project, Json::array());
  EXPECT_EQ(connection.query("SELECT * FROM vault_principals").size(), 0u);
}

}  // namespace
}  // namespace quorvel::vault::testing

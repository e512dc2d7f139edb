// Project learning on a real vault: suggestions checked quote by quote against current
// records, the owner's review, and the reconciliation that every open runs.
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/uuid.h"
#include "vault/project_learning.h"
#include "vault/vault_lifecycle.h"
#include "vault_fixture.h"

namespace quorvel::vault::testing {
namespace {

using platform::sqlite::Connection;

// Citations made under this session can see records scoped to agent "coder", and a suggestion with
// session scope is stored under the key "s1".
const Json SESSION = {{"id", "s1"}, {"agent", "coder"}};

// Every test starts with learning untouched and one note, n1, as evidence. Helpers either go
// through the learning calls or read the database file directly, so a test can compare what is
// reported with what is stored.
class LearningTest : public VaultTest {
 protected:
  // The body holds both quotes the tests cite, "one file" and "SQLite". Rewording it would turn
  // valid citations into refusals.
  LearningTest() {
    note = add("note", "Use SQLite", "We keep the journal in SQLite because it is one file.", with_id("n1"));
  }

  Json policy_now() {
    return database(project, [](Connection& c) { return learning::policy(c); });
  }

  // A save must carry the version it was based on, so the state is read just before. On a fresh
  // vault one call leaves the policy at version 2, a number other tests rely on.
  void enable() {
    auto current = learning::state(project);
    learning::action(project, {{"commandId", platform::uuid::v4()},
                               {"action", "save-policy"},
                               {"enabled", true},
                               {"version", current["version"]}});
  }

  // The digest comes from the copy passed in, not from the vault, so a citation is only as current
  // as the moment that copy was read.
  Json citation(const Json& record, const std::string& quote) {
    return {{"id", record["id"]}, {"digest", record["digest"]}, {"quote", quote}};
  }

  // These four keys are the whole accepted format: a fifth key is refused, and so is the marker
  // given as the string "1" instead of the number.
  Json payload(const std::string& command, Json sources, const std::string& summary = "Keep one file.") {
    return {{"quorvelObservation", 1}, {"commandId", command}, {"summary", summary}, {"sources", std::move(sources)}};
  }

  // Summary and evidence are the same on each call. Two calls with different command IDs therefore
  // count as the same suggestion, whatever their titles.
  Json suggest(const std::string& command, const Json& args = {{"title", "One file"}},
               const std::string& department = "") {
    return learning::submit(project, SESSION, department, args,
                            payload(command, Json::array({citation(note, "one file")})));
  }

  // Reads the raw row over a separate connection rather than through database(), so looking at it
  // does not itself run the reconciliation. The result is dereferenced unchecked, so the ID must
  // exist.
  Json observation(const std::string& id) {
    Connection c(vault_folder() / "vault.sqlite3");
    return c.query_one("SELECT * FROM observations WHERE id=?", {id})->json();
  }

  // The fingerprint and the adopted lesson are taken from this reported view, while observation()
  // gives the stored columns.
  Json view_of(const std::string& id) {
    const Json view = learning::state(project);
    for (const auto& entry : view["observations"])
      if (entry["id"] == id) return entry;
    // An ID that is not listed gives JSON null rather than a failure at this point.
    return nullptr;
  }

  // The body is kept in last_adoption so that a test can send exactly the same one again; each
  // call overwrites it. The title has outer blanks on purpose, as the stored lesson must read
  // "Lesson". The summary contains "one file", which lets a later suggestion quote the lesson.
  Json adopt(const std::string& id, const std::string& command = platform::uuid::v4()) {
    last_adoption = {{"commandId", command},
                     {"action", "adopt"},
                     {"id", id},
                     {"fingerprint", view_of(id)["fingerprint"]},
                     {"title", " Lesson "},
                     {"summary", "Keep the journal in one file."}};
    return learning::action(project, last_adoption);
  }

  // The callback does nothing because opening the vault is what triggers the reconciliation.
  void reopen() { database(project, [](Connection&) {}); }

  Json note;
  Json last_adoption;
  // The canonical form, lower case with hyphens, of the ID that the replay test sends in upper
  // case without them.
  const std::string first = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
};

TEST_F(LearningTest, AVaultWithoutLearningReportsItOffAndCreatesNothing) {
  EXPECT_EQ(policy_now(), (Json{{"version", 0}, {"enabled", false}}));
  EXPECT_FALSE(database(project, [](Connection& c) { return learning::guidance(c); }));
  // Looks in the schema itself, after both reads above, to show that asking for the policy or
  // guidance did not create the table.
  Connection c(vault_folder() / "vault.sqlite3");
  EXPECT_FALSE(c.query_one("SELECT 1 FROM sqlite_master WHERE name='observations'"));
}

TEST_F(LearningTest, TheDigestIsOfSortedTextWithCharactersAsThemselves) {
  // The expected text fixes the byte format: keys sorted, a blank after each comma and colon, and
  // the accented letter as UTF-8 rather than an escape. Any change to it would alter each digest
  // computed this way.
  EXPECT_EQ(learning::digest(Json{{"b", 1}, {"a", "\u00e9"}}),
            platform::crypto::sha256_hex("{\"a\": \"\u00e9\", \"b\": 1}"));
  EXPECT_EQ(learning::digest(Json{{"a", "\u00e9"}, {"b", 1}}), learning::digest(Json{{"b", 1}, {"a", "\u00e9"}}));
}

TEST_F(LearningTest, SuggestionsAreRefusedInTheOrderOfTheirRules) {
  EXPECT_EQ(refusal([&] { suggest(first); }), "Project learning suggestions are disabled.");
  enable();
  EXPECT_EQ(policy_now(), (Json{{"version", 2}, {"enabled", true}}));
  // Visible to agent "coder" only. Coder quoting it in a project-wide suggestion gets the scope
  // refusal, while another agent is told the source is unavailable.
  auto other = add("note", "Private", "only mine here", scoped("agent", "coder", "proposed"));
  auto superseded = add("note", "Old", "old text", with_id("old"));
  set_status("old", "superseded");
  auto conversation = add("conversation", "Chat", "one file too", with_id("chat"));
  struct Case {
    Json payload;
    Json args;
    std::string department;
    std::string message;
  };
  const Json good = Json::array({citation(note, "one file")});
  // Each payload gets a fresh command ID, so no refusal can come from an ID used before.
  auto with_source = [&](const Json& source) { return payload(platform::uuid::v4(), Json::array({source})); };
  Json fifth = payload(platform::uuid::v4(), good);
  fifth["extra"] = 1;
  Json text_one = payload(platform::uuid::v4(), good);
  text_one["quorvelObservation"] = "1";
  // Each row must give its exact message. The 3,001-character summary is one past the stated
  // limit, department scope fails because the department is empty, and "One File" fails because
  // quotes are matched with their case. A wrong digest, a superseded record and a conversation all
  // share one message.
  const std::vector<Case> cases = {
      {fifth, {{"title", "T"}}, "", "Use the documented learning suggestion format."},
      {text_one, {{"title", "T"}}, "", "Use the documented learning suggestion format."},
      {payload("not-a-uuid", good), {{"title", "T"}}, "", platform::uuid::malformed},
      {payload(platform::uuid::v4(), good), {{"title", "   "}}, "",
       "Use a short title and a proposed lesson up to 3,000 characters."},
      {payload(platform::uuid::v4(), good), {{"title", std::string(181, 'x')}}, "",
       "Use a short title and a proposed lesson up to 3,000 characters."},
      {payload(platform::uuid::v4(), good, std::string(3001, 'x')), {{"title", "T"}}, "",
       "Use a short title and a proposed lesson up to 3,000 characters."},
      {payload(platform::uuid::v4(), Json::array()), {{"title", "T"}}, "", "Cite 1\u20135 current vault sources."},
      {payload(platform::uuid::v4(), good), {{"title", "T"}, {"scope", "team"}}, "", "Choose a valid suggestion scope."},
      {payload(platform::uuid::v4(), good), {{"title", "T"}, {"scope", "department"}}, "",
       "Choose a valid suggestion scope."},
      {with_source({{"id", "n1"}, {"digest", note["digest"]}}), {{"title", "T"}}, "",
       "Each source needs its record ID, digest and exact quote."},
      {payload(platform::uuid::v4(), Json::array({citation(note, "one file"), citation(note, "SQLite")})),
       {{"title", "T"}}, "", "Cite each source once."},
      {with_source({{"id", "n1"}, {"digest", "0"}, {"quote", "one file"}}), {{"title", "T"}}, "",
       "A cited source is unavailable or changed. Read current evidence first."},
      {with_source(citation(superseded, "old")), {{"title", "T"}}, "",
       "A cited source is unavailable or changed. Read current evidence first."},
      {with_source(citation(conversation, "one file")), {{"title", "T"}}, "",
       "A cited source is unavailable or changed. Read current evidence first."},
      {with_source(citation(note, "One File")), {{"title", "T"}}, "",
       "The supporting quote must occur exactly in its source."},
      {with_source(citation(other, "only mine")), {{"title", "T"}}, "",
       "Keep private evidence in its original scope; only the owner can share it."},
  };
  for (const auto& item : cases)
    EXPECT_EQ(refusal([&] { learning::submit(project, SESSION, item.department, item.args, item.payload); }),
              item.message)
        << item.payload.dump();
  // Another agent cannot see the private record at all.
  EXPECT_EQ(refusal([&] {
              // The digest and quote are correct here, yet the answer is the same as for a changed
              // source, so it does not reveal that the private record exists.
              learning::submit(project, {{"id", "s2"}, {"agent", "tester"}}, "", {{"title", "T"}},
                               payload(platform::uuid::v4(), Json::array({citation(other, "only mine")})));
            }),
            "A cited source is unavailable or changed. Read current evidence first.");
  Connection c(vault_folder() / "vault.sqlite3");
  // Refused suggestions must leave no row behind, not even a partial one.
  EXPECT_EQ(c.query_one("SELECT COUNT(*) AS n FROM observations")->integer("n"), 0);
}

TEST_F(LearningTest, ASuggestionIsStoredOnceAndReplaysAnswerDuplicate) {
  enable();
  // The ID is sent in upper case without hyphens and must be normalised before it is stored and
  // compared; otherwise the replay below would not meet the same row.
  auto saved = suggest("3F2504E04F8911D39A0C0305E82C3301");
  EXPECT_EQ(saved, (Json{{"id", first},
                         {"status", "pending"},
                         {"detail", "Saved for owner review. No governing memory or authority changed."}}));
  auto row = observation(first);
  EXPECT_EQ(row["version"], 1);
  EXPECT_EQ(row["adopted_id"], nullptr);
  EXPECT_EQ(row["scope"], "project");
  EXPECT_EQ(row["scope_key"], "");
  EXPECT_EQ(suggest("3F2504E04F8911D39A0C0305E82C3301"),
            (Json{{"id", first}, {"status", "pending"}, {"duplicate", true}}));
  // Under the same ID the title counts as content, so changing it alone is a conflict. Under a new
  // ID, as below, a different title does not make a new suggestion.
  EXPECT_EQ(refusal([&] { suggest(first, {{"title", "Another"}}); }),
            "This suggestion ID already has different content or ownership.");
  // The same lesson and evidence under a new id answers the first suggestion.
  EXPECT_EQ(suggest(platform::uuid::v4(), {{"title", "Other title"}}),
            (Json{{"id", first}, {"status", "pending"}, {"duplicate", true}}));
  // A replay is answered with learning off too.
  auto current = learning::state(project);
  learning::action(project, {{"commandId", platform::uuid::v4()},
                             {"action", "save-policy"},
                             {"enabled", false},
                             {"version", current["version"]}});
  // The replay has to be recognised before the check that learning is on, since a new suggestion
  // would be refused at this point.
  EXPECT_EQ(suggest("3F2504E04F8911D39A0C0305E82C3301")["duplicate"], true);
}

TEST_F(LearningTest, AdoptionWritesTheLessonTheControlRecordAndTheLinksOnce) {
  enable();
  suggest(first);
  // Sent in upper case to show that the record IDs are built from the lower-case form: the control
  // record takes the ID itself and the lesson takes it after "lesson:".
  const std::string command = "A1B2C3D4-0000-4000-8000-000000000001";
  auto adopted = adopt(first, command);
  const std::string lower = "a1b2c3d4-0000-4000-8000-000000000001";
  EXPECT_EQ(adopted, (Json{{"id", first}, {"status", "adopted"}, {"recordId", "lesson:" + lower}}));
  auto lesson = record("lesson:" + lower);
  EXPECT_EQ(lesson["title"], "Lesson");
  EXPECT_EQ(lesson["status"], "active");
  EXPECT_EQ(lesson["source"], "observation:" + first);
  // A lesson's digest is the hash of its plain body text, without the title or any JSON around it.
  EXPECT_EQ(lesson["digest"], platform::crypto::sha256_hex("Keep the journal in one file."));
  // The control record's body is the exact stored text, including key order and spacing.
  EXPECT_EQ(record(lower)["body"],
            "{\"action\": \"adopt\", \"id\": \"" + first + "\", \"status\": \"adopted\", \"recordId\": \"lesson:" +
                lower + "\"}");
  EXPECT_NE(current_md().find("## Lesson\n\nKeep the journal in one file."), std::string::npos);
  Connection c(vault_folder() / "vault.sqlite3");
  EXPECT_EQ(c.query_one("SELECT source FROM record_derivations WHERE derived=?", {"lesson:" + lower})->text("source"),
            "n1");
  // The identical body again answers the stored result and writes nothing; the id with
  // any other body is refused.
  auto records = count();
  EXPECT_EQ(learning::action(project, last_adoption), adopted);
  EXPECT_EQ(count(), records);
  Json changed = last_adoption;
  changed["title"] = "Other";
  EXPECT_EQ(refusal([&] { learning::action(project, changed); }), "This review ID was used for a different action.");
  auto view = view_of(first);
  EXPECT_EQ(view["adoptedLesson"], (Json{{"title", "Lesson"}, {"body", "Keep the journal in one file."}, {"status", "active"}}));
  // This uses a new command ID, so it is no replay: the suggestion is already adopted and no
  // longer pending, and the refusal must not add records.
  EXPECT_EQ(refusal([&] { adopt(first); }),
            "Choose a current pending suggestion. Changed evidence needs a new suggestion.");
  EXPECT_EQ(count(), records);
}

TEST_F(LearningTest, ReviewRefusalsFollowTheirOrder) {
  enable();
  suggest(first);
  auto fingerprint = view_of(first)["fingerprint"];
  // The body is taken by value and given a new command ID each time, so each refusal comes from
  // the rule under test and not from a reused ID.
  auto act = [&](Json body) {
    body["commandId"] = platform::uuid::v4();
    return refusal([&] { learning::action(project, body); });
  };
  EXPECT_EQ(act({{"action", "save-policy"}, {"enabled", 1}, {"version", 2}}),
            "Choose whether suggestions are enabled with the current policy version.");
  // 2.0 equals the current version in value but is not an integer, so it is refused as malformed,
  // while the integer 1 below is well formed but out of date.
  EXPECT_EQ(act({{"action", "save-policy"}, {"enabled", true}, {"version", 2.0}}),
            "Choose whether suggestions are enabled with the current policy version.");
  EXPECT_EQ(act({{"action", "save-policy"}, {"enabled", true}, {"version", 1}}),
            "Learning settings changed. Refresh first.");
  EXPECT_EQ(act({{"action", "adopt"}, {"id", "missing"}, {"fingerprint", fingerprint}}),
            "Choose a current pending suggestion. Changed evidence needs a new suggestion.");
  EXPECT_EQ(act({{"action", "adopt"}, {"id", first}, {"fingerprint", "0"}}),
            "This suggestion or its evidence changed. Refresh before review.");
  EXPECT_EQ(act({{"action", "adopt"}, {"id", first}, {"fingerprint", fingerprint}, {"title", "T"},
                 {"summary", std::string(3001, 'x')}}),
            "Review a short title and lesson up to 3,000 characters.");
  EXPECT_EQ(act({{"action", "publish"}}), "Choose a supported learning action.");
  // Without a command ID or a suggestion ID the call throws NotFound instead of giving one of the
  // worded refusals.
  EXPECT_THROW(learning::action(project, {{"action", "reject"}}), NotFound);
  Connection c(vault_folder() / "vault.sqlite3");
  EXPECT_EQ(c.query_one("SELECT COUNT(*) AS n FROM observation_commands")->integer("n"), 1);  // the enabling save
}

TEST_F(LearningTest, APrivateSuggestionNeedsTheOwnersConsentToShare) {
  enable();
  auto saved = suggest(first, {{"title", "Mine"}, {"scope", "session"}});
  // Session scope is keyed by the ID of the submitting session.
  EXPECT_EQ(observation(first)["scope_key"], "s1");
  auto fingerprint = view_of(first)["fingerprint"];
  Json body = {{"action", "adopt"}, {"id", first}, {"fingerprint", fingerprint}, {"title", "T"}, {"summary", "L"}};
  body["commandId"] = platform::uuid::v4();
  // Consent must be the boolean true; a string such as "yes" does not count.
  body["sharePrivate"] = "yes";
  EXPECT_EQ(refusal([&] { learning::action(project, body); }),
            "Explicitly confirm sharing this private lesson with the whole project.");
  // The same command ID is sent again and now works, so a refused action does not use up its ID.
  body["sharePrivate"] = true;
  auto adopted = learning::action(project, body);
  EXPECT_EQ(record(adopted["recordId"])["scope"], "project");
}

TEST_F(LearningTest, ChangedEvidenceMakesSuggestionsStaleAndSupersedesTheirLessons) {
  enable();
  suggest(first);
  auto adopted = adopt(first);
  const std::string lesson = adopted["recordId"];
  // A second suggestion cites the lesson itself.
  auto lesson_row = record(lesson);
  // This makes a chain: the note supports the first lesson, and that lesson supports this
  // suggestion. A change to the note must reach the far end.
  const std::string second = platform::uuid::v4();
  learning::submit(project, SESSION, "", {{"title", "On the lesson"}},
                   payload(second, Json::array({citation(lesson_row, "one file")}), "Cite the lesson."));
  // A third was rejected earlier; its evidence changing leaves it alone.
  const std::string third = platform::uuid::v4();
  learning::submit(project, SESSION, "", {{"title", "Rejected"}},
                   payload(third, Json::array({citation(note, "SQLite")}), "Another lesson."));
  learning::action(project, {{"commandId", platform::uuid::v4()},
                             {"action", "reject"},
                             {"id", third},
                             {"fingerprint", view_of(third)["fingerprint"]}});
  set_status("n1", "active");  // the owner adopts the cited note: changed evidence
  reopen();
  EXPECT_EQ(observation(first)["status"], "stale");
  // Each change of status adds one to the version: 1 pending, 2 adopted, 3 stale. The rejected
  // suggestion below stays at 2.
  EXPECT_EQ(observation(first)["version"], 3);
  EXPECT_EQ(record(lesson)["status"], "superseded");
  EXPECT_EQ(observation(second)["status"], "stale");
  EXPECT_EQ(observation(third)["status"], "rejected");
  EXPECT_EQ(observation(third)["version"], 2);
  EXPECT_EQ(view_of(first)["adoptedLesson"]["status"], "superseded");
  // A later open changes nothing more.
  reopen();
  EXPECT_EQ(observation(first)["version"], 3);
  // A superseded lesson cannot be made active again by an ordinary revision, even with the current
  // vault revision, because its evidence no longer holds.
  EXPECT_EQ(refusal([&] { revise(project, lesson, "active", vault::state(project)["revision"]); }),
            "This lesson needs a new suggestion and evidence review before adoption.");
}

TEST_F(LearningTest, AnAdoptedLessonTheOwnerSupersededRetiresItsSuggestion) {
  enable();
  suggest(first);
  const std::string lesson = adopt(first)["recordId"];
  // Here the evidence stays as it was and only the lesson is withdrawn, so the suggestion ends as
  // "retired" and not "stale".
  set_status(lesson, "superseded");
  reopen();
  EXPECT_EQ(observation(first)["status"], "retired");
  EXPECT_EQ(observation(first)["version"], 3);
}

TEST_F(LearningTest, RemovedEvidenceWipesEverySuggestionThatCitedIt) {
  enable();
  suggest(first);
  const std::string rejected = platform::uuid::v4();
  learning::submit(project, SESSION, "", {{"title", "R"}}, payload(rejected, Json::array({citation(note, "SQLite")}), "R."));
  learning::action(project, {{"commandId", platform::uuid::v4()},
                             {"action", "reject"},
                             {"id", rejected},
                             {"fingerprint", view_of(rejected)["fingerprint"]}});
  {
    // The record is deleted straight from the table, and the block closes this connection before
    // the vault is reopened.
    Connection c(vault_folder() / "vault.sqlite3");
    c.run("DELETE FROM records WHERE id='n1'");
  }
  reopen();
  // Rejected suggestions are wiped too, unlike with changed evidence, which leaves them alone.
  for (const auto& id : {first, rejected}) {
    auto row = observation(id);
    EXPECT_EQ(row["status"], "deleted");
    EXPECT_EQ(row["title"], "Removed learning suggestion");
    EXPECT_EQ(row["summary"], "");
    auto sources = platform::parse_json(row["sources"].get<std::string>());
    ASSERT_EQ(sources.size(), 1u);
    // Only the snapshot key is left in the source entry, so its own quote and digest are gone,
    // while the snapshot still says which record was cited.
    EXPECT_EQ(sources[0].size(), 1u);
    EXPECT_EQ(sources[0]["snapshot"]["id"], "n1");
  }
}

TEST_F(LearningTest, AnOpenWithNothingChangedReadsOnceAndWritesNothing) {
  enable();
  suggest(first);
  // Lets any reconciliation still due after the suggestion finish before the baseline is taken.
  reopen();
  // SQLite's data_version changes on a connection when another connection commits, and its values
  // compare only within one connection. The watcher must therefore stay open and separate for the
  // whole test.
  Connection watcher(vault_folder() / "vault.sqlite3");
  auto version = [&] { return std::get<std::int64_t>(watcher.query_one("PRAGMA data_version")->at(0)); };
  auto before = version();
  for (int i = 0; i < 3; ++i) reopen();
  EXPECT_EQ(version(), before);
  // A record change is noticed by the next open.
  set_status("n1", "active");
  reopen();
  EXPECT_EQ(observation(first)["status"], "stale");
}

}  // namespace
}  // namespace quorvel::vault::testing

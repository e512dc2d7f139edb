// The owner's memory commands on the vault: amend, resolve, share, compact and forget,
// the command ledger that makes each run once, logical forgetting and the backup purge.
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "vault/vault_lifecycle.h"
#include "vault/vault_retention.h"
#include "vault_fixture.h"

namespace quorvel::vault::testing {
namespace {

// Sends the owner's commands through `lifecycle::action` and then looks at the records, the
// derivation rows and the recall chunks they leave. `command` supplies a new id and the current
// revision, so a test spells these out only when they are its subject. Most setups start from
// `note`, which makes proposed entries, or `active`, which makes adopted ones, because that
// difference decides what may be revised, merged or forgotten. A second fixture builds on this one
// for the purge of backup archives. The SQL helpers open a connection for each call, so they see
// what the command has committed.
class LifecycleTest : public VaultTest {
 protected:
  std::int64_t revision() const { return state(project)["revision"]; }

  std::int64_t scalar(const std::string& sql) const {
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    return std::get<std::int64_t>(connection.query_one(sql)->at(0));
  }

  void run_sql(const std::string& sql) const {
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    connection.script(sql);
  }

  // The owner's command with a fresh command id and the current revision unless given.
  Json command(Json body) const {
    // The revision is read just before the command is sent, so records added earlier in the test
    // do not make it stale. A body that carries its own id or revision keeps it, which is how
    // repeats and stale requests are made.
    if (!body.contains("commandId")) body["commandId"] = platform::uuid::v4();
    if (!body.contains("revision")) body["revision"] = revision();
    return lifecycle::action(project, body);
  }

  std::string note(const std::string& title, AppendOptions options = {}) const {
    // Options left at "recorded" are turned into "proposed", so a note with the status "recorded"
    // cannot be made through this helper. Other statuses pass through unchanged.
    if (options.status == "recorded") options.status = "proposed";
    return add("note", title, "Body of " + title, options)["id"];
  }

  // The body starts with "Adopted: " so that a test can search the current memory text for this
  // very entry.
  std::string active(const std::string& kind, const std::string& title) const {
    AppendOptions options;
    options.status = "active";
    return add(kind, title, "Adopted: " + title, options)["id"];
  }

  // A semantic chunk row for `record_id`, as recall would store it.
  void chunk(const std::string& record_id) const {
    // The table is created here if need be, as nothing else in these tests does so. The row's key
    // is made from the record id alone, so a second chunk for the same record would break the
    // primary key unless the first has been removed.
    run_sql("CREATE TABLE IF NOT EXISTS semantic_chunks(id TEXT PRIMARY KEY,record_id TEXT,digest TEXT,content "
            "TEXT,vector BLOB)");
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    connection.run("INSERT INTO semantic_chunks VALUES(?,?,'d','c',x'00')", {record_id + ":0:d", record_id});
  }

  // The chunks table must exist by now, so a test calls `chunk` at least once before it.
  std::int64_t chunks_of(const std::string& record_id) const {
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    return connection.query_one("SELECT COUNT(*) AS n FROM semantic_chunks WHERE record_id=?", {record_id})
        ->integer("n");
  }

  std::int64_t derivations() const { return scalar("SELECT COUNT(*) FROM record_derivations"); }
};

TEST_F(LifecycleTest, SetupCreatesBothTablesOnceAndKeepsTheirRows) {
  auto connection = open(project);
  lifecycle::setup(*connection);
  connection->run("INSERT INTO record_derivations VALUES('a','b')");
  // The second call must leave the row from before in place, which shows that setup can run again
  // on a vault in use without losing data.
  lifecycle::setup(*connection);
  EXPECT_EQ(connection->query("SELECT * FROM record_derivations").size(), 1u);
  EXPECT_TRUE(connection->query_one("SELECT 1 FROM sqlite_master WHERE name='vault_changes'"));
}

TEST_F(LifecycleTest, AmendOfAPrivateProposedNoteKeepsItsScopeAndLeavesRecall) {
  std::string old = note("Plan A", scoped("agent", "worker-1", "proposed"));
  // Gives the old version a recall entry, so that its removal by the amendment can be seen.
  chunk(old);
  std::string id = platform::uuid::v4();
  Json result = command({{"action", "amend"}, {"commandId", id}, {"entryId", old}, {"title", "Plan B"}, {"body", "New"}});
  // The command id becomes the id of the new record. Scope, key and status come from the old
  // version: amending a private proposal neither shares nor adopts it.
  EXPECT_EQ(result, (Json{{"id", id},
                          {"supersedes", old},
                          {"status", "proposed"},
                          {"scope", "agent"},
                          {"detail", "Saved a new version. The earlier content remains historical evidence, excluded "
                                     "from current recall."}}));
  Json made = record(id);
  EXPECT_EQ(made["scope_key"], "worker-1");
  EXPECT_EQ(made["source"], "vault:" + old);
  EXPECT_EQ(made["agent"], "user");
  EXPECT_EQ(made["digest"], platform::crypto::sha256_hex("New"));
  EXPECT_EQ(record(old)["status"], "superseded");
  EXPECT_EQ(chunks_of(old), 0);
  // One row ties the new version to the old one. Forgetting relies on such rows to reach later
  // versions of a deleted text.
  EXPECT_EQ(derivations(), 1);
}

TEST_F(LifecycleTest, AmendLimitsCountCharacters) {
  std::string old = note("Plan");
  // Two hundred accented letters take 400 bytes in UTF-8. The title is accepted below while 201
  // plain letters are refused, so the limit of 200 counts characters and not bytes.
  const std::string wide_title = [] {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "\u00e9";
    return text;
  }();
  EXPECT_EQ(refusal([&] {
              command({{"action", "amend"}, {"entryId", old}, {"title", std::string(201, 't')}, {"body", "b"}});
            }),
            "Use a short title and content up to 30,000 characters.");
  EXPECT_EQ(refusal([&] {
              command({{"action", "amend"}, {"entryId", old}, {"title", "t"}, {"body", std::string(30001, 'b')}});
            }),
            "Use a short title and content up to 30,000 characters.");
  // Title and body both sit exactly on their limits, 200 and 30000 characters, and are accepted
  // together.
  Json result = command({{"action", "amend"}, {"entryId", old}, {"title", wide_title}, {"body", std::string(30000, 'b')}});
  EXPECT_EQ(result["supersedes"], old);
  // A superseded record, or one of another kind, is refused before its title is looked at.
  std::string outcome = add("result", "Outcome", "x")["id"];
  for (const auto& id : {old, outcome})
    EXPECT_EQ(refusal([&] { command({{"action", "amend"}, {"entryId", id}, {"title", ""}, {"body", "b"}}); }),
              "Choose a current note, decision or plan to revise.");
}

TEST_F(LifecycleTest, ResolveDecisionsReplacesAdoptedSharedEntriesByOne) {
  std::string first = active("decision", "Use SQLite");
  std::string second = active("decision", "Use files");
  // The digests record which content the owner compared. They are looked up by id, so their order
  // does not have to match that of `entryIds`.
  Json digests = {{first, record(first)["digest"]}, {second, record(second)["digest"]}};
  Json request = {{"action", "resolve-decisions"}, {"entryIds", {second, first}}, {"entryDigests", digests},
                  {"title", "Storage"}, {"body", "Use SQLite for everything."}, {"acknowledge", true}};
  Json wrong_digest = request;
  // One wrong digest out of two is enough to refuse the whole request; nothing is merged in part.
  wrong_digest["entryDigests"][first] = platform::crypto::sha256_hex("other");
  EXPECT_EQ(refusal([&] { command(wrong_digest); }),
            "The selected decisions changed or are not adopted shared memory. Compare them again.");
  Json result = command(request);
  // The ids are given with the second entry first and must come back in that order, not sorted.
  EXPECT_EQ(result["supersedes"], (Json{second, first}));
  EXPECT_EQ(result["status"], "active");
  Json made = record(result["id"]);
  EXPECT_EQ(made["source"], "owner-conflict-review");
  EXPECT_EQ(made["status"], "active");
  EXPECT_EQ(record(first)["status"], "superseded");
  EXPECT_EQ(record(second)["status"], "superseded");
  // One derivation for each replaced entry. The current memory text then has to show the new
  // decision and drop the old wording.
  EXPECT_EQ(derivations(), 2);
  EXPECT_NE(current_md().find("Use SQLite for everything."), std::string::npos);
  EXPECT_EQ(current_md().find("Adopted: Use files"), std::string::npos);
}

TEST_F(LifecycleTest, ResolveDecisionsRefusesPrivateProposedAndMalformedSelections) {
  std::string shared = active("decision", "Shared");
  std::string proposed = note("Proposed");
  Json digests = {{shared, record(shared)["digest"]}, {proposed, record(proposed)["digest"]}};
  // One of the two entries is only proposed, so this request is itself refused, but at the last
  // check. The other cases change one field and must be stopped earlier by their own sentence; the
  // final case changes nothing and reaches that last check.
  Json good = {{"action", "resolve-decisions"}, {"entryIds", {shared, proposed}}, {"entryDigests", digests},
               {"title", "T"}, {"body", std::string(20, 'b')}, {"acknowledge", true}};
  struct Case {
    const char* name;
    Json change;
    std::string sentence;
  };
  const std::string compare = "Compare 2\u201310 adopted shared decisions, plans or notes.";
  const std::string write = "Write the governing decision and acknowledge which entries it replaces.";
  const std::vector<Case> cases = {
      {"one id", {{"entryIds", {shared}}}, compare},
      {"repeated id", {{"entryIds", {shared, shared}}}, compare},
      {"non-text id", {{"entryIds", {shared, 7}}}, compare},
      {"no digests", {{"entryDigests", nullptr}}, compare},
      {"19 characters", {{"body", std::string(19, 'b')}}, write},
      {"acknowledge 1", {{"acknowledge", 1}}, write},
      {"acknowledge text", {{"acknowledge", "true"}}, write},
      {"proposed entry", Json::object(),
       "The selected decisions changed or are not adopted shared memory. Compare them again."},
  };
  for (const auto& item : cases) {
    Json body = good;
    for (const auto& [key, value] : item.change.items()) body[key] = value;
    EXPECT_EQ(refusal([&] { command(body); }), item.sentence) << item.name;
  }
  EXPECT_EQ(record(shared)["status"], "active");
}

TEST_F(LifecycleTest, ShareAdoptCopiesIntoTheSharedScopeAndLeavesTheSourceAlone) {
  std::string plan = note("Private plan", scoped("agent", "worker-1", "proposed"));
  // The source is superseded first to show that an entry no longer current can still be shared.
  // The result is a separate active copy in the project scope, and the source keeps its status.
  set_status(plan, "superseded");
  std::string id = platform::uuid::v4();
  EXPECT_EQ(command({{"action", "share-adopt"}, {"commandId", id}, {"entryId", plan}}),
            (Json{{"id", id}, {"shared", true}, {"adopted", true}}));
  EXPECT_EQ(record(plan)["status"], "superseded");
  Json copy = record(id);
  EXPECT_EQ(copy["status"], "active");
  EXPECT_EQ(copy["scope"], "project");
  EXPECT_EQ(copy["body"], record(plan)["body"]);
  std::string outcome = add("result", "Outcome", "x")["id"];
  EXPECT_EQ(refusal([&] { command({{"action", "share-adopt"}, {"entryId", outcome}}); }),
            "Choose a decision, plan or note to share and adopt.");
  // With no entry named, the lookup fails with its own exception type, so the type is checked here
  // and not a sentence.
  EXPECT_THROW(command({{"action", "share-adopt"}}), NotFound);
}

TEST_F(LifecycleTest, CompactKeepsOnePrivateScopeAndAdoptedSources) {
  std::string mine = note("Mine", scoped("agent", "a", "proposed"));
  std::string theirs = note("Theirs", scoped("agent", "b", "proposed"));
  std::string shared = note("Shared");
  std::string decision = active("decision", "Keep it");
  // Two agents' private notes in one summary would show each agent the other's content, so the
  // request is refused whatever the summary says.
  EXPECT_EQ(refusal([&] { command({{"action", "compact"}, {"entryIds", {mine, theirs}}, {"summary", "s"}}); }),
            "Compact records from one private scope at a time. Shared project records may be included.");
  EXPECT_EQ(refusal([&] { command({{"action", "compact"}, {"entryIds", {mine, shared}}}); }),
            "Select 2\u201330 records and write a summary up to 12,000 characters.");
  chunk(shared);
  // One private note among shared entries is allowed, and the summary then takes the private
  // scope. Adopted and proposed sources are mixed on purpose, since they are treated differently
  // below.
  Json result = command({{"action", "compact"}, {"entryIds", {decision, shared, mine}}, {"summary", "Caf\u00e9"}});
  EXPECT_EQ(result["scope"], "agent");
  EXPECT_EQ(result["adoptedDecisionsPreserved"], true);
  Json summary = record(result["id"]);
  EXPECT_EQ(summary["title"], "Memory summary");
  EXPECT_EQ(summary["status"], "proposed");
  EXPECT_EQ(summary["scope_key"], "a");
  // The body is JSON kept as text and is compared character by character: a space after each colon
  // and comma, the accented letter unescaped, and the sources in the order of the request.
  EXPECT_EQ(summary["body"], "{\"summary\": \"Caf\u00e9\", \"sourceRecords\": [\"" + decision + "\", \"" + shared +
                                 "\", \"" + mine +
                                 "\"], \"policy\": \"Summary is proposed context; adopted source decisions remain "
                                 "authoritative.\"}");
  // An adopted decision stays in force, and the summary is only proposed context beside it. The
  // proposed source is marked as compacted and leaves recall.
  EXPECT_EQ(record(decision)["status"], "active");
  EXPECT_EQ(record(shared)["status"], "compacted");
  EXPECT_EQ(chunks_of(shared), 0);
  // A source compacted before may be compacted again; the clean-up covers every compacted record.
  chunk(mine);
  command({{"action", "compact"}, {"entryIds", {shared, theirs}}, {"summary", "again"}});
  EXPECT_EQ(chunks_of(mine), 0);
  EXPECT_EQ(refusal([&] {
              Json ids = Json::array();
              // None of the 31 ids exists, so the size of the selection must be checked before the
              // records are looked up.
              for (int i = 0; i < 31; ++i) ids.push_back("id-" + std::to_string(i));
              command({{"action", "compact"}, {"entryIds", ids}, {"summary", "s"}});
            }),
            "Select 2\u201330 records and write a summary up to 12,000 characters.");
}

TEST_F(LifecycleTest, ARepeatedCommandIdAnswersItsFirstResultOrRefusesOtherContent) {
  std::string old = note("Plan");
  std::string id = platform::uuid::v4();
  Json body = {{"action", "amend"}, {"commandId", id}, {"entryId", old}, {"title", "T"}, {"body", "B"}};
  Json first = command(body);
  // Counting before the repeat shows whether it wrote anything. Comparing the answers alone would
  // miss a second record made under the same result.
  const auto records = count();
  body["revision"] = 1;  // stale now, and not part of the digest
  EXPECT_EQ(lifecycle::action(project, body), first);
  EXPECT_EQ(count(), records);
  Json other = body;
  other["title"] = "Other";
  EXPECT_EQ(refusal([&] { lifecycle::action(project, other); }),
            "This memory request ID was used for a different change.");
  // The id in another written form is other content; the ledger keeps it canonical.
  Json upper = body;
  // The name notwithstanding, this form drops the dashes. It leads to the same ledger entry, but
  // the request's digest covers the id as written, so the content counts as different.
  upper["commandId"] = platform::text::replace_all(id, "-", "");
  EXPECT_EQ(refusal([&] { lifecycle::action(project, upper); }),
            "This memory request ID was used for a different change.");
  // The repeat and both refusals must leave the ledger with its single row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM vault_changes"), 1);
}

TEST_F(LifecycleTest, AStaleRevisionIsRefusedBeforeAnUnknownAction) {
  note("Plan");
  const std::string id = platform::uuid::v4();
  const std::string digest = platform::crypto::sha256_hex("request");
  // `change` is called directly, with the id and digest that `action` would otherwise work out. A
  // revision that is missing counts as stale, just like 0. Only the third call, with the current
  // revision, gets as far as the unknown action.
  EXPECT_EQ(refusal([&] { lifecycle::change(project, {{"action", "tidy"}, {"revision", 0}}, id, digest); }),
            "The vault changed. Refresh before changing memory.");
  EXPECT_EQ(refusal([&] { lifecycle::change(project, {{"action", "tidy"}}, id, digest); }),
            "The vault changed. Refresh before changing memory.");
  EXPECT_EQ(refusal([&] { lifecycle::change(project, {{"action", "tidy"}, {"revision", revision()}}, id, digest); }),
            "Unknown memory lifecycle action.");
  // This body has no revision either, yet the answer is about the id, so the id is checked first.
  EXPECT_EQ(refusal([&] { lifecycle::action(project, {{"action", "amend"}, {"commandId", "not-a-uuid"}}); }),
            platform::uuid::malformed);
}

TEST_F(LifecycleTest, ACommandIdThatAlreadyNamesARecordIsRefused) {
  // The id belongs to an ordinary record and is not in the ledger. It must be refused all the
  // same, because the shared copy would take the command id as its own record id.
  std::string taken = add("note", "Owner note", "x", with_id(platform::uuid::v4()))["id"];
  std::string plan = note("Plan");
  EXPECT_EQ(refusal([&] { command({{"action", "share-adopt"}, {"commandId", taken}, {"entryId", plan}}); }),
            "This memory request ID was used for a different change.");
}

TEST_F(LifecycleTest, ForgettingFollowsDerivationsAndRefusesAdoptedOnes) {
  std::string first = note("First");
  Json second = command({{"action", "amend"}, {"entryId", first}, {"title", "Second"}, {"body", "two"}});
  Json third = command({{"action", "amend"}, {"entryId", second["id"]}, {"title", "Third"}, {"body", "three"}});
  std::string adopted_source = note("Adopted source");
  Json adopted = command({{"action", "share-adopt"}, {"entryId", adopted_source}});
  const auto before = count();
  // The adopted copy derives from this entry, and deleting the source would take the basis from a
  // decision in force. The refusal comes before any write, so the number of records stays the
  // same.
  EXPECT_EQ(refusal([&] { command({{"action", "forget"}, {"entryId", adopted_source}}); }),
            "An adopted derived record depends on this entry. Supersede that record before deleting its sources.");
  EXPECT_EQ(count(), before);

  // The link joins a record about to be forgotten with one that stays. It has to go although one
  // of its ends survives.
  run_sql("CREATE TABLE links(id TEXT PRIMARY KEY,source TEXT,target TEXT,relation TEXT,created TEXT);"
          "INSERT INTO links VALUES('l1','" + first + "','" + adopted_source + "','cites','now')");
  chunk(third["id"]);
  auto retention = open(project);
  retention::setup(*retention);
  // The two reviews differ in their last column alone. Forgetting must expire one of them and
  // leave the other as it is.
  retention->run("INSERT INTO retention_reviews VALUES('r1','{}',0,NULL),('r2','{}',0,'{}')");
  // Closes this connection before the command opens the vault for writing.
  retention.reset();

  Json result = command({{"action", "forget"}, {"entryId", first}});
  // Naming the first version must also remove the second and third, since each amendment derives
  // from the one before. The result lists the ids sorted, so the expected ones are sorted as well.
  std::vector<std::string> ids = {first, second["id"], third["id"]};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(result["deletedIds"], Json(ids));
  EXPECT_EQ(result["removedBackups"], Json::array());
  for (const auto& id : ids) {
    Json tomb = record(id);
    // The rows stay under their ids with title, body and source wiped, so a later request for the
    // same id finds a deleted entry and can say so.
    EXPECT_EQ(tomb["title"], "Deleted vault entry");
    EXPECT_EQ(tomb["body"], "");
    EXPECT_EQ(tomb["status"], "deleted");
    EXPECT_EQ(tomb["source"], nullptr);
    EXPECT_EQ(tomb["digest"], platform::crypto::sha256_hex(""));
  }
  EXPECT_EQ(derivations(), 1);  // the adopted copy's
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM links"), 0);
  EXPECT_EQ(chunks_of(third["id"]), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM retention_reviews WHERE snapshot='{\"expired\": true}'"), 1);
  EXPECT_EQ(count("title='Owner removed vault content' AND kind='control' AND status='recorded'"), 1);
  platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
  auto control = connection.query_one("SELECT body FROM records WHERE title='Owner removed vault content'");
  // The audit record names the ids and states that no text was kept. It must not hold a title or
  // body, or the forgotten content would live on in it.
  EXPECT_EQ(control->text("body"), platform::json_text(Json{{"deletedIds", ids}, {"bodyRetained", false}}));
  EXPECT_EQ(refusal([&] { command({{"action", "forget"}, {"entryId", first}}); }),
            "This record is unavailable or already deleted.");
  // An adopted entry cannot be forgotten directly either; it has to be superseded first.
  EXPECT_EQ(refusal([&] { command({{"action", "forget"}, {"entryId", adopted["id"]}}); }),
            "Supersede the adopted decision before deleting it.");
}

TEST_F(LifecycleTest, ForgetRecordsRefusesProtectedKindsAndVisitsEachRecordOnce) {
  std::string a = note("A");
  std::string b = note("B");
  std::string outcome = add("result", "Outcome", "r")["id"];
  std::string control = add("control", "Control", "c")["id"];
  Json summary = command({{"action", "compact"}, {"entryIds", {a, b}}, {"summary", "both"}});
  auto connection = open(project);
  {
    // `forget_records` runs inside the caller's transaction and leaves the commit to it. The
    // refusal of the control record does not end the transaction, so the next call can go on in
    // it.
    platform::sqlite::Transaction write(*connection, platform::sqlite::Transaction::Mode::immediate);
    connection->run("INSERT INTO record_derivations VALUES(?,?)", {outcome, a});
    EXPECT_EQ(refusal([&] { lifecycle::forget_records(*connection, {control}); }),
              "Operation and audit records are protected from memory deletion.");
    Json result = lifecycle::forget_records(*connection, {a, b});
    // The summary derives from both notes and is reached twice but counted once. The result record
    // was not named; it goes because the row added above makes it a dependent of the first note.
    EXPECT_EQ(result["deletedIds"].size(), 4u);  // a, b, the summary reached twice, and the result
    write.commit();
  }
  EXPECT_EQ(record(summary["id"])["status"], "deleted");
  EXPECT_EQ(record(outcome)["status"], "deleted");
}

TEST_F(LifecycleTest, ForgettingALibraryDocumentReducesItsRowAndIndex) {
  std::string doc = note("Guide");
  // The library's tables are made by hand with the few columns that forgetting touches. The
  // document row points to the note through `record_id`, which is how deleting a record leads to
  // the document.
  run_sql("CREATE TABLE knowledge_documents(id TEXT PRIMARY KEY,record_id TEXT,original BLOB,name TEXT,"
          "metadata TEXT,digest TEXT);"
          "CREATE TABLE library_keyword_documents(id TEXT PRIMARY KEY);"
          "CREATE TABLE library_keyword_chunks(document_id TEXT,text TEXT);"
          "INSERT INTO knowledge_documents VALUES('d1','" + doc + "',x'41','guide.txt','{\"requestDigest\":\"abc\","
          "\"size\":1}','dd');"
          "INSERT INTO library_keyword_documents VALUES('d1');"
          "INSERT INTO library_keyword_chunks VALUES('d1','t')");
  command({{"action", "forget"}, {"entryId", doc}});
  platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
  auto row = connection.query_one("SELECT * FROM knowledge_documents WHERE id='d1'");
  EXPECT_TRUE(row->is_null("original"));
  EXPECT_EQ(row->text("name"), "");
  // Of the metadata, only the request digest survives, next to a mark of removal; the size is
  // dropped. The digest lets a later upload under the same id be recognised as the removed
  // document.
  EXPECT_EQ(row->text("metadata"), "{\"requestDigest\":\"abc\",\"removed\":1}");
  EXPECT_EQ(row->text("digest"), "dd");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM library_keyword_chunks") + scalar("SELECT COUNT(*) FROM library_keyword_documents"), 0);
}

class BackupPurgeTest : public LifecycleTest {
 protected:
  fs::path backups() const { return project / ".quorvel" / "backups"; }

  // `purge` is taken as JSON so that a test can send true or the text "true". The command id can
  // be set as well, for the retry of a purge that failed.
  Json forget(const std::string& id, const Json& purge, const std::string& command_id = platform::uuid::v4()) const {
    return command({{"action", "forget"}, {"entryId", id}, {"purgeBackups", purge}, {"commandId", command_id}});
  }
};

TEST_F(BackupPurgeTest, RemovesOnlyArchivesAndOnlyWhenAskedWithTrue) {
  // Just the two lower-case .zip files count as archives. The upper-case one is left alone,
  // because the extension is compared exactly.
  for (const char* name : {"one.zip", "two.zip", "notes.txt", "THREE.ZIP"}) write(backups() / name, "x");
  // The text "true" does not ask for a purge: the note is forgotten and the archives remain for
  // the next request.
  Json result = forget(note("A"), "true");
  EXPECT_EQ(result["removedBackups"], Json::array());
  result = forget(note("B"), true);
  std::vector<std::string> removed = result["removedBackups"];
  // A folder is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"one.zip", "two.zip"}));
  EXPECT_TRUE(fs::exists(backups() / "notes.txt"));
  EXPECT_TRUE(fs::exists(backups() / "THREE.ZIP"));
  // Other commands carry no list.
  EXPECT_FALSE(command({{"action", "amend"}, {"entryId", note("C")}, {"title", "t"}, {"body", "b"}})
                   .contains("removedBackups"));
}

TEST_F(BackupPurgeTest, ALinkedBackupFolderLeavesTheForgetStandingUntilARetryPurges) {
  TempFolder outside;
  write(outside.path() / "kept.zip", "x");
  fs::create_directories(project / ".quorvel");
  fs::create_directory_symlink(outside.path(), backups());
  std::string id = note("A");
  std::string command_id = platform::uuid::v4();
  // The deletion is committed before the backups are looked at. The refusal therefore reports work
  // half done: the entry is gone, and the archive behind the link is untouched.
  EXPECT_EQ(refusal([&] { forget(id, true, command_id); }),
            "Active vault content was deleted, but the linked backup path needs attention. Retry after correcting it.");
  EXPECT_EQ(record(id)["status"], "deleted");
  EXPECT_TRUE(fs::exists(outside.path() / "kept.zip"));
  // Removes the link itself and not the folder it points to; a real backup folder takes its place.
  fs::remove(backups());
  write(backups() / "a.zip", "x");
  // The same command id is needed here, since a new one would be refused because the entry is
  // already deleted. The first result is taken from the ledger and the purge runs again, so the
  // answer holds the old id and the newly removed archive.
  Json retried = forget(id, true, command_id);
  EXPECT_EQ(retried["removedBackups"], (Json{"a.zip"}));
  EXPECT_EQ(retried["deletedIds"], (Json{id}));
}

TEST_F(BackupPurgeTest, ALinkedArchiveStopsThePurgeAndADanglingFolderLinkCountsAsNone) {
  TempFolder outside;
  write(outside.path() / "target.zip", "x");
  fs::create_directories(backups());
  // A link among the archives could lead the purge to a file outside the backup folder. It stops
  // with a refusal, and the target has to be there afterwards.
  fs::create_symlink(outside.path() / "target.zip", backups() / "link.zip");
  EXPECT_EQ(refusal([&] { forget(note("A"), true); }),
            "A backup path is linked; remaining archives were preserved. Retry after correcting it.");
  EXPECT_TRUE(fs::exists(outside.path() / "target.zip"));
  fs::remove_all(backups());
  // The target does not exist, so there is no folder to purge. That counts as having no backups,
  // and the request succeeds with an empty list where a link to a real folder is refused.
  fs::create_directory_symlink(project / "missing", backups());
  EXPECT_EQ(forget(note("B"), true)["removedBackups"], Json::array());
}

}  // namespace
}  // namespace quorvel::vault::testing

// The owner's memory commands, the retention cleanup and recall through the running
// service: POST /api/vault with the revision read from GET /api/vault, GET
// /api/library?retention=1, POST /api/recall and an agent's `recall` tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "e2e/agent_fixture.h"
#include "e2e/service_fixture.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sqlite.h"
#include "platform/uuid.h"

namespace quorvel::testing {
namespace {

using platform::sqlite::Connection;

// Creates the missing parent folders first, so a caller may name a file in a folder that does not
// exist yet. The content is a single x because the tests look at names and presence, not at what
// is inside.
void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  platform::files::atomic_write(file, "x");
}

// The vault of `project` as the service keeps it, for what the owner cannot post.
struct Vault {
  fs::path project;

  // The helpers below each open their own Connection to this path for one statement, beside the
  // running service that works on the same database.
  fs::path file() const { return project / ".quorvel" / "vault" / "vault.sqlite3"; }

  // A record written straight into the journal, `days_old` days old.
  std::string put(const std::string& kind, const std::string& status, const std::string& scope = "project",
                  const std::string& key = "", double days_old = 0, const std::string& body = "Some body") const {
    // The id is fresh on each call, and its first eight characters go into the title, so records
    // made with the same arguments can still be told apart.
    const std::string id = platform::uuid::v4();
    // The age is counted in seconds as a double, so 100 days become 8,640,000 s. The cast to the
    // clock's own tick keeps the result an ordinary system_clock time point; subtracting a double
    // duration would give another type.
    const auto created = std::chrono::system_clock::now() -
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::duration<double>(days_old * 86400));
    Connection c(file());
    // The digest is the SHA-256 of the body alone, so it has to be computed from the same text
    // that is stored. No command runs here, so there is no revision check and no row in
    // vault_changes.
    c.run("INSERT INTO records(id,kind,agent,title,body,status,created,digest,scope,scope_key) "
          "VALUES(?,?,'user',?,?,?,?,?,?,?)",
          {id, kind, "Title " + id.substr(0, 8), body, status, platform::clock::text(created),
           platform::crypto::sha256_hex(body), scope, key});
    return id;
  }

  // The query must give a row whose first column is an integer. A COUNT(*) without grouping gives
  // one row even over an empty selection, while std::get throws if the column holds another type.
  std::int64_t count(const std::string& sql, std::initializer_list<platform::sqlite::Param> values = {}) const {
    Connection c(file());
    return std::get<std::int64_t>(c.query_one(sql, values)->at(0));
  }

  // The id must exist, since the result is dereferenced untested. Deleted records can be read too:
  // forgetting keeps their row and empties it.
  Json row(const std::string& id) const {
    Connection c(file());
    return c.query_one("SELECT * FROM records WHERE id=?", {id})->json();
  }

  // Used for states the test cannot reach by a command, such as a links table, hand-made
  // derivations or a review that is more than a day old.
  void run(const std::string& sql, std::initializer_list<platform::sqlite::Param> values = {}) const {
    Connection c(file());
    c.run(sql, values);
  }
};

// Gives each test its own folder, service process and connected project. Commands go through the
// service, while the vault member reads and prepares the same database behind it.
class VaultLifecycleService : public ::testing::Test {
 protected:
  // The order matters: the session is signed in before the project is connected, and the vault can
  // be placed only once connect has returned the path.
  VaultLifecycleService() {
    service.sign_in();
    path = service.connect(project);
    vault = Vault{path};
  }

  // Asked anew on each call, so the value follows whatever the previous command did.
  std::int64_t revision() const { return service.get("/api/vault").json()["revision"]; }

  // Fills in just the fields that the caller left out. The test is for presence, not value, so an
  // explicit null or stale revision is sent as it stands, and a caller can repeat a command by
  // passing its old commandId.
  HttpAnswer post(Json body) const {
    body["projectPath"] = path;
    if (!body.contains("commandId")) body["commandId"] = platform::uuid::v4();
    if (!body.contains("revision")) body["revision"] = revision();
    return service.post("/api/vault", body);
  }

  // A memory command that must succeed; its result.
  Json change(const Json& body) const {
    auto answer = post(body);
    // A throw rather than an expectation, because callers use the returned value straight away.
    // GoogleTest reports the exception as a failure of the test, with the service's answer as its
    // message.
    if (answer.status != 200) throw std::runtime_error(answer.body);
    return answer.json()["change"];
  }

  // An owner note of `kind` in the project scope, adopted as the owner saves it.
  std::string adopted(const std::string& kind, const std::string& title) const {
    // The command asks for no status. The tests rely on the record being adopted at once, for
    // instance when a forget of the decision is refused until it is superseded.
    auto answer = post({{"action", "append"}, {"kind", kind}, {"title", title}, {"body", "Adopted " + title}});
    if (answer.status != 200) throw std::runtime_error(answer.body);
    // Append answers with a list of entries instead of a change object, and the new record is
    // taken from the front of that list.
    return answer.json()["entries"][0]["id"];
  }

  HttpAnswer recall(const std::string& query) const {
    return service.post("/api/recall", Json{{"projectPath", path}, {"query", query}});
  }

  // Declared ahead of the project and the service: the project's initialiser needs the folder, and
  // members are destroyed in reverse order, so the service object goes before its files do.
  TempFolder folder;
  // The README is written first because fs::canonical fails on a path that does not exist. The
  // canonical form has symbolic links resolved, so it does not depend on how the temporary folder
  // was reached.
  fs::path project = [this] {
    touch(folder.path() / "project" / "README.md");
    return fs::canonical(folder.path() / "project");
  }();
  ServiceProcess service;
  std::string path;
  Vault vault;
};

// Sends a table of commands that must each be refused with a given sentence, then compares
// revision and row counts with those taken before. Afterwards the same command ids are used for a
// valid command, which shows that a refusal does not use them up.
TEST_F(VaultLifecycleService, RefusalsChangeNothingAndLeaveTheirCommandIdsFree) {
  const std::string decision = adopted("decision", "Use SQLite");
  // A result is neither a note, a decision nor a plan, so it serves as the wrong kind for both
  // amend and share-adopt.
  const std::string outcome = vault.put("result", "recorded");
  const std::string proposed = vault.put("decision", "proposed");
  // This record and the next are private to different scope keys, a and b, which is what the mixed
  // compact case needs.
  const std::string mine = vault.put("note", "proposed", "agent", "a");
  const std::string theirs = vault.put("note", "proposed", "agent", "b");
  Json eleven = Json::array(), thirty_one = Json::array();
  // The first 11 ids go to one list and the other 20 to the second, which the next loop fills up
  // to 31. Each list is thus one longer than its command allows, 10 and 30. None of the ids exist,
  // yet compact complains about the number, so it checks the size before it looks up the sources.
  for (int i = 0; i < 31; ++i) (i < 11 ? eleven : thirty_one).push_back("id-" + std::to_string(i));
  for (int i = 0; i < 11; ++i) thirty_one.push_back("more-" + std::to_string(i));
  // The digests are the current ones, so the unchanged resolve command fails because one entry is
  // merely proposed, not because a digest is out of date.
  const Json digests = {{decision, vault.row(decision)["digest"]}, {proposed, vault.row(proposed)["digest"]}};
  // A complete command that the cases reuse: twice with one field replaced and once as it is.
  const Json resolve = {{"action", "resolve-decisions"}, {"entryIds", {decision, proposed}}, {"entryDigests", digests},
                        {"title", "Governing"}, {"body", std::string(20, 'b')}, {"acknowledge", true}};
  // Takes the body by value, so the shared template stays unchanged and each case differs from it
  // only in the named fields.
  auto with = [](Json body, const Json& change) {
    for (const auto& [key, value] : change.items()) body[key] = value;
    return body;
  };
  // Read after the last setup step, so that now is the current revision and now - 1 a stale one.
  const std::int64_t now = revision();
  struct Case {
    Json body;
    std::string error;
  };
  // Cases that name no revision get the current one in the loop, so they fail for their own
  // reason. The acknowledge case sends the text "true" where a boolean is wanted, and the long
  // title has 201 characters.
  const std::vector<Case> cases = {
      {{{"action", "amend"}, {"entryId", decision}, {"title", "t"}, {"body", "b"}, {"revision", now - 1}},
       "The vault changed. Refresh before changing memory."},
      {{{"action", "amend"}, {"entryId", decision}, {"title", "t"}, {"body", "b"}, {"revision", nullptr}},
       "The vault changed. Refresh before changing memory."},
      // The vault's own dispatcher answers an action word that is no memory command.
      {{{"action", "tidy"}, {"revision", now - 1}}, "Unknown vault action."},
      {{{"action", "amend"}, {"entryId", outcome}, {"title", "t"}, {"body", "b"}},
       "Choose a current note, decision or plan to revise."},
      {{{"action", "amend"}, {"entryId", decision}, {"title", std::string(201, 't')}, {"body", "b"}},
       "Use a short title and content up to 30,000 characters."},
      {with(resolve, {{"entryIds", eleven}}), "Compare 2\u201310 adopted shared decisions, plans or notes."},
      {with(resolve, {{"acknowledge", "true"}}), "Write the governing decision and acknowledge which entries it replaces."},
      {resolve, "The selected decisions changed or are not adopted shared memory. Compare them again."},
      {{{"action", "share-adopt"}, {"entryId", outcome}}, "Choose a decision, plan or note to share and adopt."},
      {{{"action", "compact"}, {"entryIds", thirty_one}, {"summary", "s"}},
       "Select 2\u201330 records and write a summary up to 12,000 characters."},
      {{{"action", "compact"}, {"entryIds", {mine, "no-such-id"}}, {"summary", "s"}}, "A selected source is unavailable."},
      {{{"action", "compact"}, {"entryIds", {mine, theirs}}, {"summary", "s"}},
       "Compact records from one private scope at a time. Shared project records may be included."},
      {{{"action", "forget"}, {"entryId", "no-such-id"}}, "This record is unavailable or already deleted."},
      {{{"action", "forget"}, {"entryId", decision}}, "Supersede the adopted decision before deleting it."},
  };
  const auto records = vault.count("SELECT COUNT(*) FROM records");
  std::vector<std::string> ids;
  for (const auto& item : cases) {
    // Each case gets its own command id, kept in the list so that the same ids can be sent again
    // with a valid command.
    ids.push_back(platform::uuid::v4());
    Json body = item.body;
    body["commandId"] = ids.back();
    // The presence test leaves the null revision of the second case alone; it must reach the
    // service as null.
    if (!body.contains("revision")) body["revision"] = now;
    auto answer = post(body);
    EXPECT_EQ(answer.status, 409) << body;
    EXPECT_EQ(answer.json()["error"], item.error) << body;
  }
  EXPECT_EQ(revision(), now);
  EXPECT_EQ(vault.count("SELECT COUNT(*) FROM records"), records);
  // Zero rows also covers the setup: the append behind the adopted decision leaves no row in this
  // table either.
  EXPECT_EQ(vault.count("SELECT COUNT(*) FROM vault_changes"), 0);
  // Each refused id serves a corrected command.
  for (const auto& id : ids) change({{"action", "share-adopt"}, {"commandId", id}, {"entryId", mine}});
  // The loop shares the same record once per refused id. Repeating it on a record that is already
  // shared still succeeds, and there is one row for each command id, 14 for the 14 cases.
  EXPECT_EQ(vault.count("SELECT COUNT(*) FROM vault_changes"), static_cast<std::int64_t>(ids.size()));

  // A repeat answers the stored result even with a stale revision; other content is refused.
  const Json repeat = {{"action", "share-adopt"}, {"commandId", ids.front()}, {"entryId", mine}, {"revision", 0}};
  auto again = post(repeat);
  ASSERT_EQ(again.status, 200) << again.body;
  // The id in the result is that of the command, not of the record that was shared.
  EXPECT_EQ(again.json()["change"], (Json{{"id", ids.front()}, {"shared", true}, {"adopted", true}}));
  // Only the entry differs from the stored command, so the refusal shows that the content is
  // compared as well as the id.
  auto other = post(with(repeat, {{"entryId", theirs}}));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.json()["error"], "This memory request ID was used for a different change.");
  EXPECT_EQ(service.get("/api/vault").json()["versionedAmend"], true);
}

// Goes from a forget that a dependent record forbids, through a chain that is removed as a whole,
// to one whose archive purge fails halfway and is completed by sending the same command again.
TEST_F(VaultLifecycleService, ForgettingAChainTakesItOutOfEveryIndexAndPurgesArchives) {
  // A note whose amended version is adopted cannot be forgotten.
  const std::string governing = adopted("note", "Release weekly");
  // Amending makes a new record with its own id and leaves the old one as its source. The new
  // version of an adopted note is itself active, which is what blocks the forget below.
  const Json newer = change({{"action", "amend"}, {"entryId", governing}, {"title", "Release daily"}, {"body", "Daily."}});
  const auto before = revision();
  auto refused = post({{"action", "forget"}, {"entryId", governing}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"],
            "An adopted derived record depends on this entry. Supersede that record before deleting its sources.");
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(vault.row(newer["id"])["status"], "active");

  // A chain of three, indexed for recall and linked.
  const std::string first = vault.put("note", "proposed", "project", "", 0, "zebra migration plan");
  // Each amend starts from the version before it, so the third record hangs on the first only
  // through the second. Forgetting the first must therefore follow more than one step.
  const Json second = change({{"action", "amend"}, {"entryId", first}, {"title", "v2"}, {"body", "zebra plan two"}});
  const Json third = change({{"action", "amend"}, {"entryId", second["id"]}, {"title", "v3"}, {"body", "zebra three"}});
  // Recall is what fills the chunk index, so it has to run before the chunk of the third version
  // can be counted.
  ASSERT_EQ(recall("zebra").status, 200);
  EXPECT_EQ(vault.count("SELECT COUNT(*) FROM semantic_chunks WHERE record_id=?", {third["id"].get<std::string>()}), 1);
  // The table is made by hand; a plain CREATE TABLE would fail if the vault already had one. The
  // forget must cope with a vault that has this table, as the expected count of zero links shows.
  vault.run("CREATE TABLE links(id TEXT PRIMARY KEY,source TEXT,target TEXT,relation TEXT,created TEXT)");
  // Only the source end of the link is forgotten and the governing note at the other end stays.
  // One deleted end must be enough to remove the link.
  vault.run("INSERT INTO links VALUES('l1',?,?,'cites','now')", {second["id"].get<std::string>(), governing});
  const fs::path backups = project / ".quorvel" / "backups";
  // Two names should be purged and two kept: keep.txt has another extension, and C.ZIP differs by
  // letter case.
  for (const char* name : {"a.zip", "b.zip", "keep.txt", "C.ZIP"}) touch(backups / name);

  // Names the oldest version; the two later ones are found through their derivations.
  const Json forgotten = change({{"action", "forget"}, {"entryId", first}, {"purgeBackups", true}});
  std::vector<std::string> ids = {first, second["id"], third["id"]};
  // Sorted because the answer is compared as an exact array, and the service gives the deleted ids
  // in ascending order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(forgotten["deletedIds"], Json(ids));
  std::vector<std::string> removed = forgotten["removedBackups"];
  // The order of the removed archives is not part of the expectation, so the test sorts them
  // itself before comparing.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"a.zip", "b.zip"}));
  EXPECT_TRUE(fs::exists(backups / "keep.txt"));
  EXPECT_TRUE(fs::exists(backups / "C.ZIP"));
  for (const auto& id : ids) {
    // The row survives as a marker under its old id, with its title replaced and its body emptied.
    Json tomb = vault.row(id);
    EXPECT_EQ(tomb["status"], "deleted");
    EXPECT_EQ(tomb["title"], "Deleted vault entry");
    EXPECT_EQ(tomb["body"], "");
    // The id is bound twice so that neither side of a derivation may still name it.
    EXPECT_EQ(vault.count("SELECT COUNT(*) FROM record_derivations WHERE derived=? OR source=?", {id, id}), 0);
    EXPECT_EQ(vault.count("SELECT COUNT(*) FROM semantic_chunks WHERE record_id=?", {id}), 0);
  }
  EXPECT_EQ(vault.count("SELECT COUNT(*) FROM links"), 0);
  // One record reports the removal of the whole chain, not one for each of the three ids.
  EXPECT_EQ(vault.count("SELECT COUNT(*) FROM records WHERE title='Owner removed vault content'"), 1);
  // Forgotten, amended and compacted records leave recall at once.
  Json recalled = recall("zebra").json();
  // Other records may still be recalled, so the loop looks for the three forgotten ids instead of
  // expecting an empty list.
  for (const auto& entry : recalled["results"])
    EXPECT_EQ(std::count(ids.begin(), ids.end(), entry["entryId"].get<std::string>()), 0);

  // A linked backup folder: the forget stands with its sentence, and a retry purges.
  TempFolder outside;
  touch(outside.path() / "elsewhere.zip");
  // The real folder has to go first, because the link is created under the same name.
  fs::remove_all(backups);
  fs::create_directory_symlink(outside.path(), backups);
  const std::string doomed = vault.put("note", "proposed");
  // The command id and the revision are fixed here, so the retry sends exactly the same command.
  // Left to the post helper, it would be a new command about a record that is already deleted.
  const Json forget = {{"action", "forget"}, {"entryId", doomed}, {"purgeBackups", true},
                       {"commandId", platform::uuid::v4()}, {"revision", revision()}};
  auto linked = post(forget);
  EXPECT_EQ(linked.status, 409);
  EXPECT_EQ(linked.json()["error"],
            "Active vault content was deleted, but the linked backup path needs attention. Retry after correcting it.");
  // The error status does not mean that nothing happened: the record is gone although the answer
  // is 409.
  EXPECT_EQ(vault.row(doomed)["status"], "deleted");
  // The purge must not follow the link and delete archives outside the project.
  EXPECT_TRUE(fs::exists(outside.path() / "elsewhere.zip"));
  // fs::remove takes away the link itself and leaves its target. The touch that follows then makes
  // a real folder in its place.
  fs::remove(backups);
  touch(backups / "late.zip");
  auto retried = post(forget);
  ASSERT_EQ(retried.status, 200) << retried.body;
  // The braces build an array with one element, the form in which removedBackups is answered, and
  // not a plain string.
  EXPECT_EQ(retried.json()["change"]["removedBackups"], (Json{"late.zip"}));
}

// A preview stores a review, and apply names only that review. The test applies one successfully,
// then shows that a review stops being valid after a cleanup, after a new record and after a day,
// while the applied one keeps giving its first answer.
TEST_F(VaultLifecycleService, RetentionCleansUpOnlyAReviewedUnchangedPreview) {
  // Uses EXPECT because the ASSERT macros return void and so cannot stand in a lambda that returns
  // a value.
  auto rule = [&] {
    auto answer = service.get("/api/library?retention=1");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
  };
  EXPECT_EQ(rule()["version"], 1);
  // The version sent is the one just read, 1; saving raises it to 2.
  auto saved = post({{"action", "save-retention"}, {"notesDays", 30}, {"documentsDays", 0}, {"version", 1}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json(), (Json{{"saved", true}}));
  EXPECT_EQ(rule()["version"], 2);
  EXPECT_EQ(rule()["notesDays"], 30);

  // At 100 days this note is past the 30 days of the rule, so it is the one that cleanup should
  // pick.
  const std::string old = vault.put("note", "proposed", "project", "", 100);
  // Brand new, so its own age would spare it. It belongs to the batch only because it is derived
  // from the old note.
  const std::string derived = vault.put("plan", "proposed");
  // As old as the first note, but the active decision created next is derived from it, and that
  // protects it.
  const std::string guarded = vault.put("note", "recorded", "project", "", 100);
  const std::string governing = vault.put("decision", "active");
  // The values go in as derived record first, source second: the plan comes from the old note, the
  // decision from the guarded one.
  vault.run("INSERT INTO record_derivations VALUES(?,?),(?,?)", {derived, old, governing, guarded});
  auto preview = [&] {
    auto answer = post({{"action", "preview-retention"}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json();
  };
  // The post helper adds the revision of the moment, so the refusals below come from the review
  // and not from a stale revision in the command.
  auto apply = [&](const Json& made) { return post({{"action", "apply-retention"}, {"reviewId", made["reviewId"]}}); };
  const Json reviewed = preview();
  std::vector<std::string> batch = {old, derived};
  std::sort(batch.begin(), batch.end());
  EXPECT_EQ(reviewed["deletedIds"], Json(batch));
  // The one protected dependency is the guarded note, held by its active decision.
  EXPECT_EQ(reviewed["protectedDependencies"], 1);
  // Candidates lists the old note alone, while deletedIds above also has the plan that goes with
  // it.
  ASSERT_EQ(reviewed["candidates"].size(), 1u);
  EXPECT_EQ(reviewed["candidates"][0]["id"], old);
  // A second review of the same state, made before the first is applied, so that the cleanup
  // itself puts it out of date.
  const Json other = preview();

  auto applied = apply(reviewed);
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.json()["deletedIds"], Json(batch));
  EXPECT_EQ(vault.count("SELECT COUNT(*) FROM records WHERE status='deleted'"), 2);
  const std::string changed = "The vault or retention rule changed. Review a fresh preview before cleanup.";
  EXPECT_EQ(apply(other).json()["error"], changed);

  const Json stale = preview();
  adopted("decision", "A new record");
  // The added decision is no candidate for cleanup, yet any such change to the vault makes the
  // earlier review stale.
  EXPECT_EQ(apply(stale).json()["error"], changed);
  const Json aged = preview();
  // Moves the review back by 86,401 seconds, one second more than a day. Nothing else has changed
  // since the preview, so its age is the reason for the refusal.
  vault.run("UPDATE retention_reviews SET created=created-86401 WHERE id=?", {aged["reviewId"].get<std::string>()});
  EXPECT_EQ(apply(aged).json()["error"], changed);
  // An applied review answers with its stored result, although the vault has changed since and
  // other reviews are refused.
  EXPECT_EQ(apply(reviewed).json(), applied.json());

  // The rule and the reviews outlive a restart.
  ASSERT_EQ(service.post("/api/service/shutdown", Json::object()).status, 200);
  // The old process must have ended, with exit code 0, before a new one is started on the same
  // data.
  ASSERT_EQ(service.wait(), 0);
  service.start();
  service.sign_in();
  EXPECT_EQ(rule()["version"], 2);
  EXPECT_EQ(apply(reviewed).json(), applied.json());
  EXPECT_EQ(apply(aged).json()["error"], changed);
}

// Writes more records than one recall indexes, so that a first call leaves a remainder and a
// second one finishes it, then compacts the matching record away.
TEST_F(VaultLifecycleService, RecallIndexesInBatchesAndPutsExactTextFirst) {
  // With the vault's policy note, 170 records of one chunk each.
  for (int i = 0; i < 168; ++i) vault.put("note", "proposed", "project", "", 0, "release note " + std::to_string(i));
  // The body contains the query word for word, which is what the exact-text method in the answer
  // reports.
  const std::string exact = vault.put("note", "proposed", "project", "", 0, "the blue harbour crane");
  auto first = recall("blue harbour crane");
  ASSERT_EQ(first.status, 200) << first.body;
  // Of the 170 chunks the first call indexes 160 and leaves 10; the second call takes those and
  // reports the index complete.
  EXPECT_EQ(first.json()["remainingChunks"], 10);
  EXPECT_EQ(first.json()["engine"], "Local feature-hashing recall (384 dimensions)");
  EXPECT_EQ(first.json()["results"][0]["entryId"], exact);
  EXPECT_EQ(first.json()["results"][0]["method"], "exact-text");
  auto second = recall("blue harbour crane").json();
  EXPECT_EQ(second["remainingChunks"], 0);
  EXPECT_EQ(second["indexComplete"], true);
  // A compacted record leaves recall at once, by meaning and by exact text.
  const std::string other = vault.put("note", "proposed", "project", "", 0, "harbour crane maintenance");
  // Compacting keeps the sources in the journal but must hide them from recall. Both bodies share
  // words with the query, so they would otherwise be likely results.
  change({{"action", "compact"}, {"entryIds", {exact, other}}, {"summary", "Cranes."}});
  const Json after = recall("blue harbour crane").json();
  for (const auto& entry : after["results"]) {
    EXPECT_NE(entry["entryId"], exact);
    EXPECT_NE(entry["entryId"], other);
  }
  // Without a query the service answers 404, and the error is just the name of the missing field.
  auto missing = service.post("/api/recall", Json{{"projectPath", path}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "query");
  auto elsewhere = service.post("/api/recall", Json{{"projectPath", "/tmp"}, {"query", "x"}});
  EXPECT_EQ(elsewhere.json()["error"], "The selected project changed.");
}

// Uses no fixture because it needs a service without a connected project, while
// VaultLifecycleService connects one in its constructor.
TEST(LibraryRoute, AnswersOnlyForTheConnectedProject) {
  ServiceProcess service;
  service.sign_in();
  auto unconnected = service.get("/api/library?retention=1");
  EXPECT_EQ(unconnected.status, 409);
  EXPECT_EQ(unconnected.json()["error"], "Connect a project first.");
  TempFolder folder;
  touch(folder.path() / "README.md");
  const std::string path = service.connect(folder.path());
  // The encoded value is /tmp, a folder other than the connected one.
  auto other = service.get("/api/library?retention=1&projectPath=%2Ftmp");
  EXPECT_EQ(other.json()["error"], "The selected project changed.");
  // Naming the connected project itself is accepted, so the refusal above comes from the mismatch
  // and not from the presence of the parameter. The path is encoded because it goes into a query
  // string.
  EXPECT_EQ(service.get("/api/library?retention=1&projectPath=" + platform::http::percent_encode(path)).status, 200);
  // Given twice, the rule is not selected: the document list answers.
  EXPECT_TRUE(service.get("/api/library?retention=1&retention=1").json().contains("documents"));
}

// Adds nothing to its base; TEST_F takes the suite name from the class, so the recall test gets a
// suite of its own.
class AgentRecall : public AgentRoad {};

// Puts three records with the same leading words into different scopes and recalls them through
// the agent's tool. Only the scope can then explain why one is missing.
TEST_F(AgentRecall, AnAgentNeverRecallsAnotherAgentsPrivateRecord) {
  // The same name is used below as the scope key of the agent's own record; the two must stay
  // equal for that record to be visible.
  const std::string sid = start("quorvel-coding-ada");
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }));
  const Vault vault{project_};
  const std::string mine = vault.put("note", "proposed", "agent", "quorvel-coding-ada", 0, "lighthouse keeper notes");
  const std::string theirs = vault.put("note", "proposed", "agent", "someone-else", 0, "lighthouse keeper secrets");
  const std::string shared = vault.put("note", "proposed", "project", "", 0, "lighthouse keeper rota");
  // The session's token is read from the service's database so that the test can call the tool
  // route as the agent itself.
  const std::string token = column("SELECT token AS value FROM sessions WHERE id=?", sid);
  // The bearer token identifies the agent, and the Cookie header is sent empty so that the request
  // does not rest on the owner's sign-in.
  auto answer = service_->request("POST", "/api/agent-tool",
                                  platform::json_text(Json{{"sessionId", sid}, {"name", "recall"},
                                                           {"arguments", {{"query", "lighthouse keeper"}}}}),
                                  {{"Authorization", "Bearer " + token}, {"Cookie", ""}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::set<std::string> seen;
  // Kept in a named variable because the loop walks a reference into it; a temporary could be gone
  // before the first step.
  const Json found = answer.json();
  for (const auto& entry : found["results"]) seen.insert(entry["entryId"]);
  EXPECT_TRUE(seen.contains(mine));
  EXPECT_TRUE(seen.contains(shared));
  EXPECT_FALSE(seen.contains(theirs));
  // Checks the index as well as the answer: this recall must not even have made a chunk of the
  // other agent's record.
  EXPECT_EQ(vault.count("SELECT COUNT(*) FROM semantic_chunks WHERE record_id=?", {theirs}), 0);
}

}  // namespace
}  // namespace quorvel::testing

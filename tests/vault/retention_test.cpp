// The retention rule, its snapshot of what a cleanup would remove, and the owner's
// save, preview and apply, with an injected clock where age matters.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/uuid.h"
#include "vault/vault_lifecycle.h"
#include "vault/vault_retention.h"
#include "vault_fixture.h"

namespace quorvel::vault::testing {
namespace {

using namespace std::chrono;
using platform::clock::TimePoint;

constexpr double DAY = 86400;
// 2023-11-14T22:13:20+00:00
constexpr double STAMP = 1700000000;

// Writes records, derivations and the rule directly into the tables, so that a test can pick any
// age or status, and then asks for a snapshot or an owner's action at a chosen time. No test has
// to wait or depends on today's date.
class RetentionTest : public VaultTest {
 protected:
  // Creates the vault through the ordinary write path before put() opens the file by itself. The
  // record it leaves counts in the revision, but no candidate list expected below contains it.
  void SetUp() override { add("note", "Vault opened", "x", scoped("agent", "nobody")); }

  // A record written straight into the journal, `days` before STAMP unless `created` is given.
  std::string put(const std::string& kind, const std::string& status, double days, const std::string& agent = "user",
                  std::optional<std::string> created = std::nullopt, std::string id = "") const {
    if (id.empty()) id = platform::uuid::v4();
    // A given `created` replaces the age, and `days` is then ignored. That allows times a
    // microsecond past the cutoff and texts that are no date at all.
    if (!created) created = platform::clock::text(at(STAMP - days * DAY));
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    connection.run("INSERT INTO records(id,kind,agent,title,body,status,created,digest) VALUES(?,?,?,?,?,?,?,?)",
                   {id, kind, agent, "Title " + id, "", status, *created, platform::crypto::sha256_hex("")});
    return id;
  }

  void link(const std::string& derived, const std::string& source) const {
    auto connection = open(project);
    // The setup must come first, so that the derivation table is there for the insert. Neither id
    // has to belong to a record, and several tests link to ids that do not exist.
    lifecycle::setup(*connection);
    connection->run("INSERT INTO record_derivations VALUES(?,?)", {derived, source});
  }

  void rule(int notes, int documents) const {
    auto connection = open(project);
    // Without the setup there might be no row 1, and the UPDATE would then change nothing without
    // an error. The statement sets both ages and leaves the version alone, unlike a rule saved
    // through act().
    retention::setup(*connection);
    connection->run("UPDATE retention_policy SET notes_days=?,documents_days=? WHERE id=1", {notes, documents});
  }

  static TimePoint at(double seconds) {
    return TimePoint(duration_cast<system_clock::duration>(duration<double>(seconds)));
  }

  Json snapshot(double stamp = STAMP) const {
    auto connection = open(project);
    retention::setup(*connection);
    // Computes the batch without going through the owner's action, so no review id is involved and
    // there is nothing to apply.
    return retention::snapshot(*connection, stamp);
  }

  static std::vector<std::string> ids_of(const Json& candidates) {
    std::vector<std::string> ids;
    for (const auto& candidate : candidates) ids.push_back(candidate["id"]);
    return ids;
  }

  // The owner's action at `now` seconds.
  Json act(const Json& body, double now = STAMP) const {
    // The action gets a clock to call instead of a time. Moving `now` between a preview and its
    // apply is how the tests let a day pass.
    return retention::action(project, body, [now] { return at(now); });
  }
};

TEST_F(RetentionTest, TheDefaultRuleKeepsEverything) {
  // 5000 days old and still kept, because an age of zero in the rule means keep, not "older than
  // zero days".
  put("note", "proposed", 5000);
  EXPECT_EQ(retention::state(project),
            (Json{{"version", 1},
                  {"notesDays", 0},
                  {"documentsDays", 0},
                  {"policy", "Zero means keep. Cleanup always requires a reviewed preview; it never runs "
                             "automatically. Adopted decisions and operation journals are protected. Independent "
                             "archives and backups remain."}}));
  Json batch = snapshot();
  // The keys are compared as a list, so their order is checked as well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, _] : batch.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"policyVersion", "revision", "fingerprint", "cutoffTime", "candidates",
                                            "deletedIds", "protectedDependencies", "limit"}));
  EXPECT_EQ(batch["candidates"], Json::array());
  EXPECT_EQ(batch["protectedDependencies"], 0);
  // The vault holds two records at this point, the one from SetUp and the note above.
  EXPECT_EQ(batch["revision"], 2);
  EXPECT_EQ(batch["fingerprint"].get<std::string>().size(), 64u);
  EXPECT_EQ(batch["limit"], 200);
}

TEST_F(RetentionTest, AgeEligibilityByKindStatusAndAgent) {
  rule(30, 0);
  // Exactly 30 days old is still kept. The next note is one microsecond older and is a candidate,
  // so the comparison with the cutoff is strict.
  const std::string edge = put("note", "proposed", 30);
  const std::string older = put("note", "proposed", 0, "user", platform::clock::text(at(STAMP - 30 * DAY) - 1us));
  const std::string active = put("note", "active", 100);
  const std::string deleted = put("note", "deleted", 100);
  const std::string superseded = put("note", "superseded", 100);
  const std::string plan = put("plan", "proposed", 100);
  // The agent decides here, not the kind: this note counts as a document and stays under a rule
  // that sets an age for notes alone.
  const std::string document = put("note", "recorded", 100, "document-index");
  // A creation time that cannot be read keeps the record and does not fail the snapshot.
  const std::string unreadable = put("note", "proposed", 0, "user", "yesterday");
  Json batch = snapshot();
  // Oldest first: the superseded note is 100 days old, the other just over 30. Active and deleted
  // notes and the plan are passed over, whatever their age.
  EXPECT_EQ(ids_of(batch["candidates"]), (std::vector<std::string>{superseded, older}));
  EXPECT_EQ(batch["candidates"][0]["source"], "note");
  EXPECT_EQ(batch["protectedDependencies"], 0);

  // With the two ages swapped, the old notes are kept and the document alone is offered.
  rule(0, 30);
  batch = snapshot();
  ASSERT_EQ(ids_of(batch["candidates"]), (std::vector<std::string>{document}));
  EXPECT_EQ(batch["candidates"][0]["source"], "document");
}

TEST_F(RetentionTest, FamiliesProtectAndFillTheBatch) {
  rule(30, 0);
  const std::string guarded = put("note", "proposed", 300);
  // An active decision made from a note protects that note, however old it is. The operation below
  // does the same for its source, which gives the count of 2.
  link(put("decision", "active", 1), guarded);
  const std::string audited = put("note", "proposed", 290);
  link(put("operation", "recorded", 1), audited);
  const std::string parent = put("note", "proposed", 280);
  const std::string child_note = put("note", "proposed", 270);
  const std::string derived_plan = put("plan", "proposed", 1);
  // The family is followed through more than one link: parent, child note, then the plan made from
  // the child. The plan is one day old and of a kind not offered by itself, yet it goes with its
  // source.
  link(child_note, parent);
  link(derived_plan, child_note);
  link("no-such-record", parent);
  Json batch = snapshot();
  EXPECT_EQ(batch["protectedDependencies"], 2);
  // The child note is old enough to be a candidate too, but it is already in its parent's family
  // and is not listed twice.
  EXPECT_EQ(ids_of(batch["candidates"]), (std::vector<std::string>{parent}));
  std::vector<std::string> family = {parent, child_note, derived_plan, "no-such-record"};
  // The ids to delete come in id order. The random ids fall in a different order on each run, so
  // the expected list is sorted as well.
  std::sort(family.begin(), family.end());
  EXPECT_EQ(batch["deletedIds"], Json(family));
}

TEST_F(RetentionTest, ABatchHoldsAtMostTwoHundredIdsAndTiesGoByIdOrder) {
  rule(30, 0);
  const std::string big = put("note", "proposed", 300);
  // The note and its 200 derived ids make a family of 201, one over the limit. It is left out
  // whole, not cut, and the two younger notes still fill the batch.
  for (int i = 0; i < 200; ++i) link("derived-" + std::to_string(i), big);
  const std::string created = platform::clock::text(at(STAMP - 100 * DAY));
  // Written before "a-note" with the same creation time, so the expected order a, b can come only
  // from the ids and not from the order of writing.
  const std::string b = put("note", "proposed", 0, "user", created, "b-note");
  const std::string a = put("note", "proposed", 0, "user", created, "a-note");
  Json batch = snapshot();
  EXPECT_EQ(ids_of(batch["candidates"]), (std::vector<std::string>{a, b}));
  EXPECT_EQ(batch["deletedIds"].size(), 2u);
}

TEST_F(RetentionTest, TheFingerprintFollowsRecordsAndDerivations) {
  const std::string id = put("note", "proposed", 1);
  const Json first = snapshot();
  // With the same records and the same stamp, two snapshots are equal in every field.
  EXPECT_EQ(snapshot(), first);
  {
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    connection.run("UPDATE records SET title='Renamed' WHERE id=?", {id});
  }
  const Json renamed = snapshot();
  EXPECT_NE(renamed["fingerprint"], first["fingerprint"]);
  // The source has no record, yet the new link changes the fingerprint, because the derivations
  // are digested along with the records.
  link(id, "elsewhere");
  EXPECT_NE(snapshot()["fingerprint"], renamed["fingerprint"]);
}

// The digest is of the canonical JSON text of every record's ten columns by id and every
// derivation list by source, whatever the texts hold: quotes, backslashes, control
// characters, text outside ASCII and beyond U+FFFF, and NULL columns.
TEST_F(RetentionTest, TheFingerprintIsTheDigestOfTheCanonicalText) {
  const std::string odd = put("note", "proposed", 1, "user", std::nullopt, "z-\xc3\xa9t\xc3\xa9");
  put("note", "proposed", 2, "user", std::nullopt, "a-note");
  {
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    connection.run("UPDATE records SET title=?,source=NULL,scope_key=? WHERE id=?",
                   {"Say \"hi\" \\ tab\t bell\x07 del\x7f \xf0\x9f\x98\x80 \xe2\x82\xac", "k\n", odd});
  }
  // Two ids derive from the odd note and it derives from one of them. The links therefore form two
  // groups by source, and the second needs its own ids in order.
  link("a-note", odd);
  link("missing", odd);
  link(odd, "a-note");
  platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
  Json records = Json::array();
  for (const auto& row : connection.query("SELECT id,kind,status,agent,created,title,digest,scope,scope_key,source "
                                          "FROM records ORDER BY id"))
    records.push_back(Json::array({row.text("id"), row.json()}));
  const Json links = Json::array({Json::array({"a-note", Json::array({odd})}),
                                  Json::array({odd, Json::array({"a-note", "missing"})})});
  const std::string text = platform::json_text(Json::array({records, links}), platform::Style::sorted_compact());
  EXPECT_EQ(snapshot()["fingerprint"], platform::crypto::sha256_hex(text));
}

TEST_F(RetentionTest, SavingTheRule) {
  EXPECT_EQ(act({{"action", "save-retention"}, {"notesDays", 30}, {"documentsDays", 0}, {"version", 1}}),
            (Json{{"saved", true}}));
  EXPECT_EQ(retention::state(project)["version"], 2);
  platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
  auto control = connection.query_one("SELECT * FROM records WHERE title='Updated retention rule'");
  ASSERT_TRUE(control);
  // The body is compared as text, so the key order and the spaces after the colons are part of
  // what is checked.
  EXPECT_EQ(control->text("body"), "{\"notesDays\": 30, \"documentsDays\": 0, \"automaticDeletion\": false}");
  EXPECT_EQ(control->text("kind"), "control");
  // Counted after the save, which has itself written a control record. The refusals below must add
  // nothing to this number.
  const auto records = count();
  // The version sent is still 1 while the rule is now at 2, so even identical ages are refused.
  EXPECT_EQ(refusal([&] { act({{"action", "save-retention"}, {"notesDays", 30}, {"documentsDays", 0}, {"version", 1}}); }),
            "The retention rule changed. Refresh first.");
  const std::string form =
      "Choose zero to keep, or a retention age from 1 to 36,500 days, with the current rule version.";
  // One above the range, one below it, and then a float, a boolean and a text: the age must be a
  // JSON integer, and 30.0 is not taken for 30.
  for (const Json& notes : {Json(36501), Json(-1), Json(30.0), Json(true), Json("30")})
    EXPECT_EQ(refusal([&] { act({{"action", "save-retention"}, {"notesDays", notes}, {"documentsDays", 0}, {"version", 2}}); }),
              form)
        << notes;
  EXPECT_EQ(refusal([&] { act({{"action", "save-retention"}, {"notesDays", 1}, {"version", 2}}); }), form);
  EXPECT_EQ(refusal([&] { act({{"action", "save-retention"}, {"notesDays", 1}, {"documentsDays", 1}, {"version", "2"}}); }),
            form);
  EXPECT_EQ(count(), records);
  // The upper bound itself is accepted. Version 2 is still current because the refused attempts
  // did not raise it.
  act({{"action", "save-retention"}, {"notesDays", 36500}, {"documentsDays", 0}, {"version", 2}});
  EXPECT_EQ(refusal([&] { act({{"action", "prune"}}); }), "Unknown retention action.");
}

TEST_F(RetentionTest, ApplyRemovesExactlyTheReviewedBatchWithinADay) {
  rule(30, 0);
  const std::string old = put("note", "proposed", 100);
  const std::string plan = put("plan", "proposed", 1);
  // The plan is one day old and enters the batch only because it derives from the old note.
  link(plan, old);
  Json preview = act({{"action", "preview-retention"}}, STAMP);
  EXPECT_EQ(preview["deletedIds"].size(), 2u);
  const std::string review = preview["reviewId"];
  // One second past a day is too late, although nothing in the vault has changed. The refusal does
  // not use up the review: the same one is applied below, one second inside the day.
  EXPECT_EQ(refusal([&] { act({{"action", "apply-retention"}, {"reviewId", review}}, STAMP + DAY + 1); }),
            "The vault or retention rule changed. Review a fresh preview before cleanup.");
  std::string shouted = review;
  // The id is accepted in capitals too. The cast to unsigned char is needed because toupper is
  // undefined for negative values.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Json upper = {{"action", "apply-retention"}, {"reviewId", shouted}};
  Json result = act(upper, STAMP + DAY - 1);
  std::vector<std::string> expected = {old, plan};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(result["deletedIds"], Json(expected));
  // Cleanup keeps the row and marks it as deleted, so the record can still be looked up.
  EXPECT_EQ(record(old)["status"], "deleted");
  // A repeat, even days later, answers the stored result and writes nothing.
  const auto records = count();
  // An applied review is answered from its stored result before its age matters, so a client may
  // repeat the request without a second cleanup.
  EXPECT_EQ(act(upper, STAMP + 10 * DAY), result);
  EXPECT_EQ(count(), records);
  platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
  auto row = connection.query_one("SELECT snapshot FROM retention_reviews WHERE id=?", {review});
  // Once applied, the stored snapshot is cut down to the reviewed ids, and the rest of the preview
  // is gone.
  EXPECT_EQ(platform::parse_json(row->text("snapshot")), (Json{{"reviewedIds", expected}}));
  EXPECT_EQ(refusal([&] { act({{"action", "apply-retention"}, {"reviewId", platform::uuid::v4()}}); }),
            "This cleanup preview is unavailable in this project.");
}

TEST_F(RetentionTest, AnyChangeOrAnotherApplyRetiresAPreview) {
  rule(30, 0);
  put("note", "proposed", 100);
  const std::string changed = "The vault or retention rule changed. Review a fresh preview before cleanup.";
  auto preview = [&] { return act({{"action", "preview-retention"}}); };
  // Preview and apply both run at STAMP, so no refusal in this test can come from the one-day
  // limit.
  auto apply = [&](const Json& made) { return act({{"action", "apply-retention"}, {"reviewId", made["reviewId"]}}); };
  // A read receipt is no change of the records; applying one preview expires the other.
  Json first = preview();
  before(project, "user", std::nullopt, "look");
  Json second = preview();
  EXPECT_EQ(apply(first)["deletedIds"].size(), 1u);
  EXPECT_EQ(refusal([&] { apply(second); }), changed);
  // A new record, a status change or a saved rule between preview and apply.
  const std::string old = put("note", "proposed", 100);
  Json third = preview();
  // The new note is far too young to be in the batch. It still retires the preview, because the
  // check covers the records as a whole and not just the candidates.
  put("note", "proposed", 0);
  EXPECT_EQ(refusal([&] { apply(third); }), changed);
  Json fourth = preview();
  set_status(old, "rejected");
  EXPECT_EQ(refusal([&] { apply(fourth); }), changed);
  Json fifth = preview();
  // Saves the same ages that already apply. The raised version alone is enough to retire the
  // preview.
  act({{"action", "save-retention"}, {"notesDays", 30}, {"documentsDays", 0}, {"version", retention::state(project)["version"]}});
  EXPECT_EQ(refusal([&] { apply(fifth); }), changed);
  // An empty preview is applied without removing anything and still expires the others.
  rule(0, 0);
  Json empty = preview();
  Json pending = preview();
  const auto records = count();
  EXPECT_EQ(apply(empty), (Json{{"deletedIds", Json::array()}}));
  EXPECT_EQ(count(), records);
  // Applying the empty preview wrote no record, so this refusal follows from the apply itself and
  // not from a change in the journal.
  EXPECT_EQ(refusal([&] { apply(pending); }), changed);
}

}  // namespace
}  // namespace quorvel::vault::testing

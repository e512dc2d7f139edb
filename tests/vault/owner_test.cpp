// The owner's vault page: overview, paged reading and status revisions.
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "service/runner.h"
#include "service/store.h"
#include "vault/project_vault.h"
#include "vault_fixture.h"

namespace quorvel::vault::testing {
namespace {

TEST_F(VaultTest, OverviewWithoutAVaultCreatesNothing) {
  // Looking at the page must leave the project folder untouched, so a vault that does not exist is
  // reported as unavailable at revision 0 instead of being made on first view.
  Json view = state(project);
  EXPECT_EQ(view, (Json{{"path", vault_folder().string()},
                        {"revision", 0},
                        {"entries", Json::array()},
                        {"reads", Json::array()},
                        {"available", false}}));
  EXPECT_FALSE(fs::exists(project / ".quorvel"));

  Json page = browse(project);
  EXPECT_EQ(page, (Json{{"entries", Json::array()}, {"revision", 0}, {"derivations", Json::array()},
                        {"nextCursor", nullptr}}));
}

TEST_F(VaultTest, OverviewSearchesAndCounts) {
  add("note", "abc", "x");
  add("decision", "ABC", "y");
  add("note", "\u00e9t\u00e9", "z");
  // This leaves one receipt, which is the single read the overview lists further down.
  before(project, "user", std::nullopt, "view");
  // The underscore stands for any one character, as in SQL LIKE, and ASCII case is ignored. The
  // search therefore finds abc and ABC, newest first.
  Json view = state(project, "a_c");
  std::vector<std::string> keys;
  for (const auto& [key, _] : view.items()) keys.push_back(key);
  // The order of the keys is checked as well as their names, so a new field must be added here in
  // its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "scopedMemory", "versionedAmend", "path", "revision", "entries",
                                            "reads", "counts", "available", "derivations"}));
  EXPECT_EQ(view["entries"].size(), 2u);
  EXPECT_EQ(view["entries"][0]["title"], "ABC");
  // Counts cover the whole vault, not the search result: the second note is the one a_c does not
  // match.
  EXPECT_EQ(view["counts"], (Json{{"decision", 1}, {"note", 2}}));
  EXPECT_EQ(view["reads"].size(), 1u);
  // Case is folded for ASCII letters only, so the capital accented letter does not find the small
  // one.
  EXPECT_EQ(state(project, "\u00c9")["entries"].size(), 0u);
  // A limit of 0 is raised to one entry.
  EXPECT_EQ(state(project, "", 0)["entries"].size(), 1u);
  // This is the longest search both functions take. Matching nothing is a normal empty result,
  // while one byte more is an error the user sees.
  const std::string longest(49998, 'x');
  EXPECT_EQ(state(project, longest)["entries"].size(), 0u);
  EXPECT_EQ(browse(project, longest)["entries"].size(), 0u);
  // Two lambdas never share a type; wrapping them in std::function lets one list hold both.
  for (const auto& search : {std::function<void()>([&] { state(project, longest + "x"); }),
                             std::function<void()>([&] { browse(project, longest + "x"); })})
    EXPECT_EQ(refusal(search), "Search for at most 49,998 bytes of text.");
}

TEST_F(VaultTest, ListingPagesByFiftyAndHidesTechnicalRecords) {
  // With 51 notes, the first page runs from note 50 down to note 1 and leaves note 0 for the
  // second. Bodies of 600 characters show that a listing cuts each to 500.
  for (int i = 0; i < 51; ++i) add("note", "note " + std::to_string(i), std::string(600, 'n'));
  // These two are the newest records, yet the first page starts at note 50: artifacts and plans
  // with such a title are left out unless asked for.
  add("artifact", "artifact", "a");
  add("plan", "missions.json:m1", "p");
  Json first = browse(project);
  ASSERT_EQ(first["entries"].size(), 50u);
  EXPECT_EQ(first["entries"][0]["title"], "note 50");
  EXPECT_EQ(first["entries"][0]["body"].get<std::string>().size(), 500u);
  EXPECT_EQ(first["nextCursor"], first["entries"][49]["seq"]);
  // The cursor is the seq of the last entry shown, and the next page takes entries strictly below
  // it. It travels as text, hence the dump.
  Json second = browse(project, "", false, first["nextCursor"].dump());
  ASSERT_EQ(second["entries"].size(), 1u);
  EXPECT_EQ(second["nextCursor"], nullptr);
  EXPECT_EQ(browse(project, "", true)["entries"][0]["title"], "missions.json:m1");
  // Nothing lies below 0, so this page is empty. A leading space before the number is accepted,
  // and 17 itself is excluded, which makes 16 the first seq.
  EXPECT_EQ(browse(project, "", false, "0")["entries"].size(), 0u);
  EXPECT_EQ(browse(project, "", false, " 17")["entries"][0]["seq"], 16);
  EXPECT_THROW(browse(project, "", false, "seventeen"), UserError);
}

TEST_F(VaultTest, EntriesAreReadInPagesOfTwelveThousandCharacters) {
  std::string body;
  // The letter takes two bytes in UTF-8. Pages count characters, so 12,000 of them fill 24,000
  // bytes and no letter is split between pages.
  for (int i = 0; i < 12001; ++i) body += "\u00e9";
  Json long_entry = add("artifact", "long", body);
  std::string id = long_entry["id"];
  Json first = browse(project, "", false, std::nullopt, id, "0")["entry"];
  EXPECT_EQ(first["body"].get<std::string>().size(), 24000u);
  EXPECT_EQ(first["nextOffset"], 12000);
  Json second = browse(project, "", false, std::nullopt, id, "12000")["entry"];
  EXPECT_EQ(second["body"], "\u00e9");
  EXPECT_EQ(second["nextOffset"], nullptr);
  // A negative offset is read as 0, and one past the end gives an empty body, not an error.
  EXPECT_EQ(browse(project, "", false, std::nullopt, id, "-5")["entry"]["nextOffset"], 12000);
  EXPECT_EQ(browse(project, "", false, std::nullopt, id, "99999")["entry"]["body"], "");
  EXPECT_EQ(refusal([&] { browse(project, "", false, std::nullopt, "nope"); }), "That note is unavailable.");
}

TEST_F(VaultTest, StatusRevisionsAreGuardedAndRecorded) {
  Json decision = add("decision", "Use tabs", "x");
  Json scoped_note = add("note", "private", "y", scoped("agent", "alice"));
  Json skill = add("skill", "skill", "z");
  std::string id = decision["id"];
  // The revision is read afresh on each call, since every accepted change moves it.
  auto current = [&] { return state(project)["revision"]; };

  // The revision seen by the owner must be a JSON number equal to the present one. After three
  // additions even the text "3" is refused, as are null and an old number. The table can take its
  // revisions in advance because no refusal writes anything.
  std::vector<std::tuple<std::string, std::string, Json, std::string>> refused = {
      {id, "archived", current(), "Choose active, superseded or rejected."},
      {id, "active", Json(0), "The vault changed. Refresh before changing this decision."},
      {id, "active", Json(nullptr), "The vault changed. Refresh before changing this decision."},
      {id, "active", Json("3"), "The vault changed. Refresh before changing this decision."},
      {skill["id"], "active", current(), "This entry cannot be adopted as a decision."},
      {"missing", "active", current(), "This entry cannot be adopted as a decision."},
      {scoped_note["id"], "active", current(),
       "Share this record with the project before adopting it as governing context."},
  };
  for (const auto& [entry, status, seen, sentence] : refused)
    EXPECT_EQ(refusal([&] { revise(project, entry, status, seen); }), sentence) << entry << " " << status;
  EXPECT_EQ(count(), 3);

  revise(project, id, "active", current());
  EXPECT_NE(current_md().find("## Use tabs"), std::string::npos);
  Json seen = current();
  // This change makes seen stale, so reusing it below is refused although the same owner made both
  // changes.
  revise(project, id, "superseded", seen);
  EXPECT_EQ(current_md().find("Use tabs"), std::string::npos);
  EXPECT_EQ(refusal([&] { revise(project, id, "active", seen); }),
            "The vault changed. Refresh before changing this decision.");
  // The two accepted changes each left a control record by the user; the refused one left none.
  EXPECT_EQ(count("kind='control' AND title='Vault decision status changed' AND agent='user'"), 2);
  Json control = state(project)["entries"][0];
  EXPECT_EQ(control["body"], "{\"entryId\": \"" + id + "\", \"from\": \"active\", \"to\": \"superseded\"}");

  // Only adopting a private record requires sharing it first; rejecting it does not.
  revise(project, scoped_note["id"], "rejected", current());
  // The fixture sets this status directly because revise accepts only active, superseded and
  // rejected. Once deleted, a record cannot even be rejected.
  set_status(id, "deleted");
  EXPECT_EQ(refusal([&] { revise(project, id, "rejected", current()); }),
            "A deleted record cannot be adopted or restored.");
}

// An owner change that would make the governing context pass its limit, which would
// stop every operation that reads the vault, is refused and leaves nothing behind;
// a context of exactly the limit is accepted, and superseding is always possible.
TEST_F(VaultTest, NoOwnerNoteOrAdoptionPassesTheContextLimit) {
  const std::string sentence =
      "The active vault context would pass 65,000 characters. Supersede or reject active decisions, plans or notes "
      "before adding this one.";
  AppendOptions bounded = scoped("project", "", "active");
  // With this flag add itself checks the limit, before the record is stored.
  bounded.bounded_context = true;
  // The packing around the body of the one active record is measured, then the body grown to the limit.
  Json probe = add("decision", "big", "", bounded);
  std::size_t frame = context(project)["text"].get<std::string>().size();
  set_status(probe["id"], "superseded");
  // The title and kind match the probe, and x needs no escaping in JSON, so each one adds exactly
  // one character. If the frame were 200, the body would be 64,800 of the 65,000.
  Json big = add("decision", "big", std::string(CONTEXT_LIMIT - frame, 'x'), bounded);
  ASSERT_EQ(context(project)["text"].get<std::string>().size(), CONTEXT_LIMIT);
  const auto records = count();
  const auto export_text = current_md();

  EXPECT_EQ(refusal([&] { add("note", "one more", "x", bounded); }), sentence);
  // A proposal does not govern, so it is stored even with the context full; the limit applies when
  // it is adopted.
  Json proposed = add("note", "a proposal", "x", scoped("project", "", "proposed"));
  EXPECT_EQ(refusal([&] { revise(project, proposed["id"], "active", state(project)["revision"]); }), sentence);
  // The one extra record is the proposal. Neither the refused note nor a control record for the
  // refused adoption was written.
  EXPECT_EQ(count(), records + 1);
  EXPECT_EQ(record(proposed["id"])["status"], "proposed");
  EXPECT_EQ(current_md(), export_text);

  // Making room lets the same note in.
  revise(project, big["id"], "superseded", state(project)["revision"]);
  EXPECT_EQ(add("note", "one more", "x", bounded)["status"], "active");
  EXPECT_NO_THROW(context(project));
}

TEST_F(VaultTest, OwnerActionsNeedTheConnectedProject) {
  // Declared first, the folder is destroyed last and outlives the store and runner that use it.
  TempFolder data;
  service::Store store(data / "quorvel.sqlite3");
  service::Runner runner(store, data.path(), "node", data.path());
  // The new store has no connected project. Even an unknown action gets this sentence, so the
  // project is checked before the action word.
  for (const char* word : {"append", "status", "unknown"})
    EXPECT_EQ(refusal([&] { action(runner, Json{{"projectPath", project.string()}, {"action", word}}, {}); }),
              "The selected project changed.");
}

}  // namespace
}  // namespace quorvel::vault::testing

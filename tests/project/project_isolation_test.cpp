// The worker policy store, the recovery evidence and the owner's protection actions on
// a real session database; the image and its engine play no part here (host saves).
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/json.h"
#include "project/project_isolation.h"
#include "sessions/hub_fixture.h"
#include "support/refusal.h"
#include "workers/protected_git.h"
#include "workers/protected_worker.h"

namespace quorvel::testing {
namespace {

namespace isolation = project::project_isolation;

// Shortens the calls the tests repeat. Requests to `action` go out for the fixture's one project
// folder, so a test names only the session or the body that matters to it; states that the tests
// need beforehand are written straight into the session database with `sql`.
class ProjectIsolation : public Hub {
 protected:
  // Works on a copy of the body, so a case can come from a const list and be printed afterwards as
  // it was written, without the added action.
  Json save(const Json& body) {
    Json request = body;
    request["action"] = "save";
    return isolation::action(hub(), project_.string(), request);
  }
  // The fingerprint and note are Json rather than strings so that a test can also send a value of
  // the wrong type, such as the number 12 as a note.
  Json review(const std::string& sid, const Json& fingerprint, const Json& note) {
    return isolation::action(hub(), project_.string(),
                             {{"action", "review-recovery"}, {"sessionId", sid}, {"fingerprint", fingerprint}, {"note", note}});
  }
  Json record(const std::string& sid) { return isolation::recovery(hub(), session_row(sid)); }
  // The insert names no columns, so its six values depend on the number and order of the table's
  // columns. The image is "sha256:" plus 64 letters, the same text the restart test expects back
  // from `image_for`. A row can be made without a session of that id.
  void mark_protected(const std::string& sid, const std::string& status = "starting") {
    sql("INSERT INTO protected_sessions VALUES(?,?,?,?,?,?)",
        {sid, project_.string(), "sha256:" + std::string(64, 'a'), 1, "quorvel-worker-" + sid, status});
  }
};

// With nothing saved, the policy reads as version 0 in host mode with no origins. The test alters
// the object it got and reads again: a default handed out by reference would now say "protected".
TEST_F(ProjectIsolation, a_project_that_never_saved_runs_on_the_host) {
  auto first = isolation::policy(hub(), project_.string());
  EXPECT_EQ(first, Json({{"version", 0}, {"mode", "host"}, {"browserOrigins", Json::array()}}));
  first["mode"] = "protected";
  EXPECT_EQ(isolation::policy(hub(), project_.string())["mode"], "host");
  EXPECT_FALSE(isolation::protected_session(hub(), "nobody"));
}

// Four spellings reduce to two origins: the host is lower-cased, 443 drops out as the default
// HTTPS port, and duplicates merge. The answer starts with a.example although B.example was sent
// first. The journal keeps all four strings as they were sent, so it can differ from the stored
// policy.
TEST_F(ProjectIsolation, a_save_stores_the_next_version_with_canonical_origins_and_journals_what_was_sent) {
  Json origins = {"https://B.example", "https://a.example:443", "https://a.example", "https://b.example"};
  auto view = save({{"version", 0}, {"mode", "host"}, {"browserOrigins", origins}});
  EXPECT_EQ(view["version"], 1);
  EXPECT_EQ(view["browserOrigins"], Json({"https://a.example", "https://b.example"}));
  // Only the first 27 characters are compared, so a change later in the sentence does not fail
  // this test.
  EXPECT_EQ(view["detail"].get<std::string>().substr(0, 27), "Protected workers have no d");
  auto journal = vault_rows("SELECT body FROM records WHERE title='Project protection changed'");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(platform::parse_json(journal[0]["body"].get<std::string>())["browserOrigins"], origins);
  // Unchanged content still moves the version on.
  EXPECT_EQ(save({{"version", 1}, {"mode", "host"}})["version"], 2);
  // Leaving `browserOrigins` out of a save clears the stored list; it does not keep the two
  // origins of version 1.
  EXPECT_EQ(isolation::policy(hub(), project_.string())["browserOrigins"], Json::array());
}

// The sentences also fix the order of the checks. The first case has a wrong version and a wrong
// mode and gets the version sentence, so the version is compared first. A missing version is
// refused too and does not count as 0.
TEST_F(ProjectIsolation, a_refused_save_changes_nothing) {
  // Sixteen origins is the largest accepted list and seventeen the first refused one. The sixteen
  // are saved at the end with version 0, which proves both that the limit itself passes and that
  // no refused save moved the version.
  Json sixteen = Json::array(), seventeen;
  for (int i = 0; i < 16; ++i) sixteen.push_back("https://h" + std::to_string(i) + ".example");
  seventeen = sixteen;
  seventeen.push_back("https://x.example");
  struct Case {
    Json body;
    std::string sentence;
  };
  // A plain string in place of the list gets the sentence about the limit, while a list holding a
  // number gets one about its entry. Port 8443 can be read but is not an exact origin; 99999 lies
  // above 65535, the highest port, so that URL cannot be read at all.
  const std::vector<Case> cases = {
      {{{"version", 1}, {"mode", "nonsense"}}, "Project protection changed. Refresh first."},
      {{{"mode", "host"}}, "Project protection changed. Refresh first."},
      {{{"version", 0}, {"mode", "Host"}}, "Choose host or protected worker mode."},
      {{{"version", 0}, {"mode", "host"}, {"browserOrigins", seventeen}}, "Choose at most 16 browser origins."},
      {{{"version", 0}, {"mode", "host"}, {"browserOrigins", "https://a.example"}}, "Choose at most 16 browser origins."},
      {{{"version", 0}, {"mode", "host"}, {"browserOrigins", {7}}}, "Use HTTPS origins."},
      {{{"version", 0}, {"mode", "host"}, {"browserOrigins", {"http://a.example"}}},
       "Use exact HTTPS origins without paths or credentials."},
      {{{"version", 0}, {"mode", "host"}, {"browserOrigins", {"https://a.example/"}}},
       "Use exact HTTPS origins without paths or credentials."},
      {{{"version", 0}, {"mode", "host"}, {"browserOrigins", {"https://a.example:8443"}}},
       "Use exact HTTPS origins without paths or credentials."},
      {{{"version", 0}, {"mode", "host"}, {"browserOrigins", {"https://u:p@a.example"}}},
       "Use exact HTTPS origins without paths or credentials."},
      {{{"version", 0}, {"mode", "host"}, {"browserOrigins", {"https://a.example?q"}}},
       "Use exact HTTPS origins without paths or credentials."},
      {{{"version", 0}, {"mode", "host"}, {"browserOrigins", {"https://a.example#f"}}},
       "Use exact HTTPS origins without paths or credentials."},
      {{{"version", 0}, {"mode", "host"}, {"browserOrigins", {"https://a.example:99999"}}},
       "This browser origin is not a readable URL."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { save(c.body); }), c.sentence) << c.body.dump();
  // Action names are matched with their case: "Save" is unknown although "save" works.
  EXPECT_EQ(refusal([&] { isolation::action(hub(), project_.string(), {{"action", "Save"}}); }),
            "Unknown project protection action.");
  EXPECT_EQ(isolation::policy(hub(), project_.string())["version"], 0);
  EXPECT_FALSE(fs::exists(project_ / ".quorvel" / "vault" / "vault.sqlite3"));  // no journal record either
  EXPECT_EQ(save({{"version", 0}, {"mode", "host"}, {"browserOrigins", sixteen}})["browserOrigins"].size(), 16u);
}

// One worker belongs to the saved project and one to another path. `active` refuses once access
// has ended, so the empty refusal before the save shows that the save is what ended the first
// worker. Its entry stays in the hub's map, which still holds two, so finding a worker there does
// not mean it can be used.
TEST_F(ProjectIsolation, a_save_ends_the_workers_of_its_own_project_only) {
  add_session("mine", "idle");
  add_session("theirs", "idle");
  sql("UPDATE sessions SET project='/elsewhere' WHERE id='theirs'");
  using workers::protected_worker::Worker;
  auto mine = std::make_shared<Worker>(hub(), stack().observability, "mine", project_.string(), 0, root_ / "w1");
  auto theirs = std::make_shared<Worker>(hub(), stack().observability, "theirs", "/elsewhere", 0, root_ / "w2");
  hub().protected_workers["mine"] = mine;
  hub().protected_workers["theirs"] = theirs;
  EXPECT_EQ(refusal([&] { mine->active(); }), "");
  save({{"version", 0}, {"mode", "host"}});
  EXPECT_EQ(refusal([&] { mine->active(); }), "Worker access has ended.");
  EXPECT_EQ(refusal([&] { theirs->active(); }), "");
  EXPECT_EQ(hub().protected_workers.size(), 2u);
}

// Takes one protected session from unreviewed evidence through refused notes to an accepted
// review, then changes the evidence. The resume guard follows the record: it refuses, lets the
// session pass, and refuses again.
TEST_F(ProjectIsolation, the_recovery_record_binds_a_review_to_the_evidence_it_saw) {
  add_session("s1", "interrupted");
  mark_protected("s1", "interrupted");
  sql("INSERT INTO messages(id,session_id,body,source,status,created) VALUES('m1','s1','hi','user','uncertain','t')");
  auto first = record("s1");
  // The record names the uncertain message by id and status only; its text is left out.
  EXPECT_EQ(first["messages"], Json::parse(R"([{"id":"m1","status":"uncertain"}])"));
  EXPECT_TRUE(first["needsReview"].get<bool>());
  EXPECT_FALSE(first["reviewed"].get<bool>());
  EXPECT_FALSE(first["automaticReplay"].get<bool>());
  // Two reads without a change between them must give the same fingerprint, or a review could not
  // match the evidence its writer had seen.
  EXPECT_EQ(record("s1")["fingerprint"], first["fingerprint"]);
  const std::string resume =
      "Review interrupted delivery and remote receipts in Project protection before reopening. Nothing will be "
      "replayed automatically.";
  EXPECT_EQ(refusal([&] { isolation::resume_guard(hub(), session_row("s1")); }), resume);

  const std::string note_rule = "Describe what you checked and how work should continue (10–2000 characters).";
  EXPECT_EQ(refusal([&] { review("s1", "0", "checked the message"); }), "Recovery evidence changed. Refresh before reviewing.");
  // The length is counted after trimming. The first note has 13 characters but only 9 without its
  // spaces, one too few; the same padding around ten digits is accepted below. The second note is
  // one character over the upper limit.
  EXPECT_EQ(refusal([&] { review("s1", first["fingerprint"], "  123456789  "); }), note_rule);
  EXPECT_EQ(refusal([&] { review("s1", first["fingerprint"], std::string(2001, 'n')); }), note_rule);
  EXPECT_EQ(refusal([&] { review("s1", first["fingerprint"], 12); }), "Write the recovery note as text.");
  review("s1", first["fingerprint"], "  1234567890  ");
  // A second review of the same evidence is accepted and journaled, which makes two vault records,
  // but the first note stays as the decision.
  review("s1", first["fingerprint"], "a second, later note");
  auto reviewed = record("s1");
  EXPECT_TRUE(reviewed["reviewed"].get<bool>());
  EXPECT_EQ(reviewed["decision"]["note"], "1234567890");
  EXPECT_EQ(vault_rows("SELECT id FROM records WHERE title='Interrupted worker reviewed'").size(), 2u);
  EXPECT_EQ(refusal([&] { isolation::resume_guard(hub(), session_row("s1")); }), "");

  // Any change of the evidence needs a review again.
  sql("UPDATE sessions SET turns=3 WHERE id='s1'");
  EXPECT_FALSE(record("s1")["reviewed"].get<bool>());
  EXPECT_EQ(refusal([&] { isolation::resume_guard(hub(), session_row("s1")); }), resume);
}

// The fingerprint is read just before each review, so it is current and the session's status alone
// causes the refusal. For an unknown session the answer is about ownership, not about the made-up
// fingerprint "x".
TEST_F(ProjectIsolation, only_ended_sessions_of_the_project_are_reviewed) {
  for (const char* status : {"idle", "working", "closing", "starting"}) {
    add_session(std::string("s-") + status, status);
    auto fingerprint = record(std::string("s-") + status)["fingerprint"];
    EXPECT_EQ(refusal([&] { review(std::string("s-") + status, fingerprint, "looked at everything"); }),
              "Close the worker before reviewing recovery.")
        << status;
  }
  EXPECT_EQ(refusal([&] { review("missing", "x", "looked at everything"); }),
            "This agent session belongs to a different project or is unavailable.");
  // A host session with outstanding work is never held.
  add_session("host", "interrupted");
  sql("INSERT INTO messages(id,session_id,body,source,status,created) VALUES('m2','host','hi','user','uncertain','t')");
  // The record and the guard can differ: the uncertain message makes `needsReview` true, yet the
  // guard lets this session resume. It has no row in `protected_sessions`.
  EXPECT_TRUE(record("host")["needsReview"].get<bool>());
  EXPECT_EQ(refusal([&] { isolation::resume_guard(hub(), session_row("host")); }), "");
}

TEST_F(ProjectIsolation, a_restart_interrupts_protected_sessions_and_pins_their_working_copies_again) {
  add_session("s1", "idle");
  add_session("s2", "closed");
  mark_protected("s1", "starting");
  mark_protected("s2", "closed");
  // No session row exists for this id, so the restart must mark the protected row even when it
  // finds no matching session.
  mark_protected("orphan", "starting");
  auto workspace = hub().session("s1")["workspace"].get<std::string>();
  // The registration is dropped first, so the image found after `start` can only come from the
  // restart, which has the stored digest to work from.
  workers::protected_git::unregister(workspace);
  start();
  auto status = [&](const std::string& sid) {
    return row("SELECT status FROM protected_sessions WHERE session_id=?", {sid})["status"];
  };
  EXPECT_EQ(status("s1"), "interrupted");
  EXPECT_EQ(status("s2"), "closed");
  EXPECT_EQ(status("orphan"), "interrupted");
  EXPECT_EQ(workers::protected_git::image_for(workspace), "sha256:" + std::string(64, 'a'));
  // Both sessions of the project were marked protected, so this holds whichever of them is listed
  // first.
  EXPECT_EQ(isolation::state(hub(), project_.string())["sessions"][0]["mode"], "protected");
}

TEST_F(ProjectIsolation, the_view_lists_every_session_of_the_project_with_its_newest_browser_operations) {
  add_session("s1", "closed");
  // Counting from 100 gives every time three digits, so text order equals age: t100 is the oldest
  // and t124 the newest. The last operation is stored with an empty result.
  for (int i = 0; i < 25; ++i)
    sql("INSERT INTO browser_operations VALUES('s1',?,?,'completed',?,?)",
        {"c" + std::to_string(i), R"({"action":"open"})", i == 24 ? "" : "{\"ok\":true}", "t" + std::to_string(100 + i)});
  // A session of another folder, which must not appear; the size check below would otherwise see
  // two.
  hub().db([&](Connection& c) {
    c.run("INSERT INTO sessions(id,project,agent,status,created) VALUES('other','/elsewhere','coder','idle','t9')");
  });
  auto view = isolation::state(hub(), project_.string());
  ASSERT_EQ(view["sessions"].size(), 1u);
  auto operations = view["sessions"][0]["browserOperations"];
  ASSERT_EQ(operations.size(), 20u);
  // The newest operation comes first, and 20 of the 25 are kept, so c0 to c4 drop out. The empty
  // result is given as null, and the request, stored as text, comes back as parsed JSON.
  EXPECT_EQ(operations[0], Json({{"commandId", "c24"}, {"status", "completed"}, {"result", nullptr},
                                 {"request", {{"action", "open"}}}}));
  EXPECT_EQ(view["sessions"][0]["mode"], "host");
  EXPECT_EQ(view["worker"]["network"], "none");
}

}  // namespace
}  // namespace quorvel::testing

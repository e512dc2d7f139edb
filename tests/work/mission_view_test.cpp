// The owner's mission view: flags, order, parsed columns, revision families, commands
// with their receipts, alternatives and the 40 newest events.
#include "work/mission_fixture.h"

namespace quorvel::testing {
namespace {

constexpr const char* M1 = "99999999-9999-4999-8999-999999999991";
constexpr const char* M2 = "99999999-9999-4999-8999-999999999992";
constexpr const char* M3 = "99999999-9999-4999-8999-999999999993";

// The tests change rows with plain SQL and read them back through engine().state(), which is
// worked out anew on each call, so entry() shows the effect of the statement just before it. Where
// the view shows something other than the stored row, mission() reads the row itself for
// comparison.
class MissionView : public Missions {
 protected:
  Json view() { return engine().state(project()); }
  // `all` has to outlive the loop, because the entries are references into it; the match is
  // returned as a copy. A mission that isn't listed for this project gives null.
  Json entry(const std::string& mid) {
    auto all = view();
    for (const auto& m : all["missions"])
      if (m["id"] == mid) return m;
    return nullptr;
  }
};

// The view announces only what is built: the repair of parallel reviews is not.
TEST_F(MissionView, AProjectWithoutMissions) {
  // The full text is compared, so the order of the keys is checked along with their values.
  EXPECT_EQ(platform::json_text(view()),
            "{\"version\": 1, \"reviewRevisions\": true, \"parallelReviewRepair\": false, \"conditionalSteps\": true, "
            "\"followUpDrafts\": true, \"effectReconciliation\": true, \"alternativeReview\": true, "
            "\"immutableArtifacts\": true, \"missions\": [], \"completionPolicy\": \"Reported results require "
            "independent review before any source apply.\"}");
}

TEST_F(MissionView, EntriesCarryTheirRowsAndWhatTheViewAdds) {
  auto older = create(plan(M1));
  advance(1);
  auto newer = create(plan(M2));
  advance(1);
  create(plan(M3));
  // The third mission is created like the others and then moved to another project, so the project
  // column alone keeps it out of the list.
  sql("UPDATE durable_missions SET project='/elsewhere' WHERE id=?", {M3});
  auto missions = view()["missions"];
  ASSERT_EQ(missions.size(), 2u) << "missions of other projects are not listed";
  // The newest mission comes first, so missions[1] below is the older one.
  EXPECT_EQ(missions[0]["id"], newer);
  std::vector<std::string> keys;
  for (auto it = missions[1].begin(); it != missions[1].end(); ++it) keys.push_back(it.key());
  // The first eight keys are the columns of the stored row in table order; the view adds the rest
  // after them. Json keeps the order of insertion, so a key added in another place fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project", "definition", "status", "checkpoint", "detail", "created",
                                            "updated", "revisions", "revisionOf", "commands", "alternatives",
                                            "finalResultMissionId", "events", "supervision"}));
  // The columns hold JSON text; the view gives them as objects.
  EXPECT_EQ(missions[1]["checkpoint"], Json::object());
  EXPECT_EQ(missions[1]["definition"]["steps"].size(), 2u);
  EXPECT_TRUE(missions[1]["finalResultMissionId"].is_null());

  // Fifty notes numbered 0 to 49 are more than the view shows. The 40 newest are 49 down to 10, so
  // the ten oldest notes and the mission's own created event drop out.
  for (int i = 0; i < 50; ++i) engine().event(older, "note", {{"n", i}});
  // This command has neither a result nor a receipt row, so its artifacts are shown as not
  // available, with the explanation below.
  sql("INSERT INTO mission_commands VALUES('c1',?,'step-a','s1','queued',NULL,'t','t')", {older});
  sql("INSERT INTO mission_alternatives VALUES('alt1',?,?,'step-a','failed','h','completed','{\"ok\":true}','t1'),"
      "('alt2',?,?,'step-a','blocked','h','running','','t2')",
      {project(), older, project(), older});
  auto shown = entry(older);
  ASSERT_EQ(shown["events"].size(), 40u);
  EXPECT_EQ(shown["events"][0]["body"], "{\"n\":49}");
  EXPECT_EQ(shown["events"][39]["body"], "{\"n\":10}");
  auto command = shown["commands"][0];
  EXPECT_TRUE(command["result"].is_null());
  EXPECT_EQ(platform::json_text(command["savedArtifacts"]),
            "{\"available\": false, \"confirmed\": false, \"files\": [], \"detail\": \"This historical result predates "
            "immutable artifact capture. Its working-copy files may have changed.\"}");
  EXPECT_EQ(command["effectReviews"], Json::array());
  // The alternatives come newest first: alt2 has the later time t2. Its result is still an empty
  // text, which the view shows as null instead of failing to parse it.
  EXPECT_EQ(shown["alternatives"][0]["id"], "alt2");
  EXPECT_TRUE(shown["alternatives"][0]["result"].is_null());
  EXPECT_EQ(shown["alternatives"][1]["result"]["ok"], true);
}

TEST_F(MissionView, RevisionFamiliesAndTheirFinalResult) {
  auto parent = create(plan(M1));
  auto second = create(plan(M2));
  auto third = create(plan(M3));
  // Each row links a parent to a child with the revision number and its review status. The parent
  // has no row of its own as a child.
  sql("INSERT INTO mission_revisions VALUES(?,?,2,'review-passed'),(?,?,3,'review-passed')",
      {parent, second, parent, third});
  for (const auto& id : {parent, second, third})
    sql("UPDATE durable_missions SET status='awaiting_review' WHERE id=?", {id});
  // The highest revision that passed its review and is awaiting_review gives the final result.
  // Here that is revision 3. Once it is blocked, revision 2 takes its place, and when that one is
  // no longer review-passed, the result falls back to the parent.
  EXPECT_EQ(entry(parent)["finalResultMissionId"], third);
  EXPECT_EQ(entry(parent)["revisions"][1]["mission_status"], "awaiting_review");
  EXPECT_EQ(platform::json_text(entry(third)["revisionOf"]), "{\"parent_id\": \"" + parent + "\", \"revision\": 3}");
  sql("UPDATE durable_missions SET status='blocked' WHERE id=?", {third});
  EXPECT_EQ(entry(parent)["finalResultMissionId"], second);
  sql("UPDATE mission_revisions SET status='created' WHERE child_id=?", {second});
  EXPECT_EQ(entry(parent)["finalResultMissionId"], parent);
}

TEST_F(MissionView, AMissionAcceptedThroughACompletedGoalShowsAsCompleted) {
  auto mid = create(plan(M1));
  sql("UPDATE durable_missions SET status='awaiting_review' WHERE id=?", {mid});
  // The goal tables are created here because the view reads the acceptance from them; IF NOT
  // EXISTS lets this run whether or not they are there.
  script(
      "CREATE TABLE IF NOT EXISTS project_goals(id TEXT PRIMARY KEY, project TEXT, status TEXT);"
      "CREATE TABLE IF NOT EXISTS goal_acceptances(goal_id TEXT, mission_id TEXT, accepted_at TEXT, "
      "PRIMARY KEY(goal_id, mission_id))");
  sql("INSERT INTO project_goals(id,project,status) VALUES('g1',?,'complete')", {project()});
  sql("INSERT INTO goal_acceptances VALUES('g1',?,'2030-01-01T00:00:00+00:00')", {mid});
  auto shown = entry(mid);
  EXPECT_EQ(shown["status"], "completed");
  // The shown status is replaced by "completed", and the mission's own status moves to
  // executionStatus so that it isn't lost.
  EXPECT_EQ(shown["executionStatus"], "awaiting_review");
  EXPECT_EQ(shown["detail"], "Owner accepted the linked goal. Original step results remain saved; source apply is separate.");
  EXPECT_EQ(platform::json_text(shown["acceptance"]), "{\"goalId\": \"g1\", \"acceptedAt\": \"2030-01-01T00:00:00+00:00\"}");
  EXPECT_EQ(mission(mid)["status"], "awaiting_review") << "the stored row is not changed";
}

}  // namespace
}  // namespace quorvel::testing

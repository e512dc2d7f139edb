// Review-repair revisions and revision families: a failed independent review gets
// bounded revision children that rerun only the author and review steps, a passed
// revision finishes the family, a spent budget asks the owner once, and the owner's
// start, resume, pause and cancel act on the whole family.
#include <gmock/gmock.h>

#include "work/mission_revisions.h"
#include "work/mission_fixture.h"

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* ROOT = "99999999-9999-4999-8999-999999999991";

class Revisions : public Missions {
 protected:
  void SetUp() override {
    Missions::SetUp();
    session_of(ADA);
    session_of(BYTE);
  }
  // Ada authors step-a, Byte reviews it in step-b.
  static Json reviewed(int max_revisions, const std::string& command_id = ROOT) {
    auto body = plan(command_id);
    body["reviewPolicy"] = {{"authorStep", "step-a"}, {"reviewStep", "step-b"}, {"maxRevisions", max_revisions}};
    return body;
  }
  static std::string child_of(const std::string& root, int n) {
    return platform::uuid::v5(root, "review-revision:" + std::to_string(n));
  }
  // Runs both steps of the running mission `mid`; the review reports `review`.
  void run_through(const std::string& mid, const std::string& review) {
    engine().tick();
    deliver();
    report_step(mid, "step-a");
    end_turn("s-" + std::string(ADA));
    engine().tick();
    deliver();
    report_step(mid, "step-b", review);
    end_turn("s-" + std::string(BYTE));
    engine().tick();
  }
  Json view_of(const std::string& mid) {
    auto view = engine().state(project());
    for (const auto& entry : view["missions"])
      if (entry["id"] == mid) return entry;
    return nullptr;
  }
  Json step_of(const std::string& mid, const std::string& step) {
    auto spec = platform::parse_json(mission(mid)["definition"].get<std::string>());
    for (const auto& s : spec["steps"])
      if (s["id"] == step) return s;
    return nullptr;
  }
  // A family in which revision 1 of the blocked root exists with status `child`.
  std::string family(const std::string& child) {
    auto root = create(reviewed(2));
    auto kid = create(plan(child_of(root, 1)));
    sql("INSERT INTO mission_revisions VALUES(?,?,1,'created')", {root, kid});
    sql("UPDATE durable_missions SET status='revising' WHERE id=?", {root});
    sql("UPDATE durable_missions SET status=? WHERE id=?", {child, kid});
    return root;
  }
};

TEST_F(Revisions, AFailedReviewIsRepairedByARevisionChildAndAPassFinishesTheFamily) {
  auto root = running(reviewed(2));
  run_through(root, "failed");
  auto child = child_of(root, 1);
  EXPECT_EQ(status(root), "revising");
  EXPECT_EQ(detail(root), "Independent review requested revision 1.");
  EXPECT_EQ(status(child), "running");
  auto spec = platform::parse_json(mission(child)["definition"].get<std::string>());
  EXPECT_EQ(spec["title"], "Ship the page · revision 1");
  EXPECT_FALSE(spec.contains("reviewPolicy")) << "a family is one level deep";
  ASSERT_EQ(spec["steps"].size(), 2u);
  auto author = step_of(child, "step-a")["instruction"].get<std::string>();
  EXPECT_THAT(author, StartsWith("First read the FULL original mission plan with vault_read entryId mission:" + root));
  EXPECT_THAT(author, HasSubstr("\nORIGINAL WORK EXCERPT (full plan is mandatory):\nDo step-a.\nPREVIOUS REVIEW "
                                "REFERENCE:\n{\"artifactReceiptMessageId\":\"" + message_of(root, "step-b")));
  EXPECT_THAT(author, HasSubstr("Read vault_read entryId repair-context:" + child));
  EXPECT_THAT(step_of(child, "step-b")["instruction"].get<std::string>(),
              HasSubstr("ORIGINAL REVIEW EXCERPT (full plan is mandatory):\nDo step-b."));
  EXPECT_EQ(step_of(child, "step-b")["dependsOn"], Json::array({"step-a"}));
  EXPECT_EQ(row("SELECT status FROM mission_revisions WHERE child_id=?", {child})["status"], "created");
  auto kinds = events(root);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "revision-created"), 1);
  EXPECT_EQ(vault_rows("SELECT id FROM records WHERE id='revision:" + child + "'").size(), 1u);
  EXPECT_EQ(vault_rows("SELECT id FROM records WHERE id='repair-context:" + child + "'").size(), 1u);

  engine().tick();
  EXPECT_EQ(status(root), "revising") << "a running child keeps the family revising";
  EXPECT_EQ(detail(root), "Independent review requested revision 1.");
  run_through(child, "succeeded");
  EXPECT_EQ(status(child), "awaiting_review");
  EXPECT_EQ(status(root), "awaiting_review");
  EXPECT_EQ(detail(root), "Independent review passed after 1 revision(s). Review the final working copy before applying.");
  EXPECT_EQ(row("SELECT status FROM mission_revisions WHERE child_id=?", {child})["status"], "review-passed");
  auto shown = view_of(root);
  EXPECT_EQ(shown["finalResultMissionId"], child);
  EXPECT_EQ(shown["revisions"][0]["mission_status"], "awaiting_review");
  EXPECT_EQ(view_of(child)["revisionOf"]["parent_id"], root);
  auto passed = vault_rows("SELECT body FROM records WHERE id='revision-success:" + std::string(root) + "'");
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_THAT(passed[0]["body"].get<std::string>(), HasSubstr("\"finalMissionId\": \"" + child + "\""));

  engine().tick();
  kinds = events(root);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "revision-review-passed"), 1)
      << "a finished family is no longer supervised";
}

TEST_F(Revisions, ASpentBudgetAsksTheOwnerOnceAndParksTheRoot) {
  auto root = running(reviewed(1));
  run_through(root, "failed");
  auto child = child_of(root, 1);
  run_through(child, "failed");
  EXPECT_EQ(status(root), "needs_attention");
  EXPECT_EQ(detail(root), "The independent review still failed after the approved 1 revision(s).");
  EXPECT_TRUE(mission(child_of(root, 2)).is_null());
  auto question = row("SELECT * FROM questions WHERE id=?", {platform::uuid::v5(root, "revision-limit-question")});
  ASSERT_FALSE(question.is_null());
  EXPECT_EQ(question["session_id"], "s-" + std::string(BYTE)) << "asked in the review step's session";
  EXPECT_EQ(question["question"],
            "Mission “Ship the page” needs your decision. The independent review still failed after the approved 1 "
            "revision(s). Review the saved work, then clarify the acceptance criteria or create a new bounded plan. No "
            "changes have been applied to your project.");
  auto exhausted = row("SELECT body FROM mission_events WHERE mission_id=? AND kind='revision-budget-exhausted'", {root});
  EXPECT_EQ(exhausted["body"], "{\"revisions\":1}");
}

TEST_F(Revisions, AReviewThatDidNotFailIsNoRepair) {
  auto root = running(reviewed(2));
  run_through(root, "blocked");
  EXPECT_EQ(status(root), "needs_attention");
  EXPECT_EQ(detail(root),
            "A step was blocked or the author could not complete the work; this is not an automatic review repair.");
  EXPECT_TRUE(mission(child_of(root, 1)).is_null());
  EXPECT_FALSE(row("SELECT id FROM questions WHERE id=?", {platform::uuid::v5(root, "revision-limit-question")}).is_null());
}

TEST_F(Revisions, AHeldChildHandsTheFamilyToTheOwnerWithoutChangingItsTime) {
  for (const char* held : {"paused", "needs_attention", "cancelled"}) {
    SCOPED_TRACE(held);
    auto root = family(held);
    sql("UPDATE durable_missions SET updated='then' WHERE id=?", {root});
    work::mission_revisions::advance(engine(), mission(root));
    EXPECT_EQ(status(root), "needs_attention");
    EXPECT_EQ(detail(root), "The current revision is " + std::string(held) + ". Inspect its session before continuing.");
    EXPECT_EQ(mission(root)["updated"], "then");
    sql("DELETE FROM mission_revisions");
    sql("DELETE FROM durable_missions");
  }
}

TEST_F(Revisions, FamilyActionsFollowTheFamilyTable) {
  struct Case {
    const char* name;
    const char* root;
    const char* child;
    const char* action;
    std::string answer;  // the root's status afterwards, or the refusal
    const char* child_after;
  } cases[] = {
      {"pause a revising family", "revising", "running", "pause", "paused", "paused"},
      {"cancel a paused family", "paused", "paused", "cancel", "cancelled", "cancelled"},
      {"cancel leaves a reviewed child", "needs_attention", "awaiting_review", "cancel", "cancelled", "awaiting_review"},
      {"resume a paused family", "paused", "paused", "resume", "revising", "running"},
      {"resume with a running child", "paused", "running", "resume", "revising", "running"},
      {"resume with a draft child", "paused", "draft", "resume", "Inspect the saved revision before resuming supervision.",
       "draft"},
      {"resume with a cancelled child", "paused", "cancelled", "resume",
       "Inspect the saved revision before resuming supervision.", "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = family(c.child);
    auto child = child_of(root, 1);
    sql("UPDATE durable_missions SET status=? WHERE id=?", {c.root, root});
    auto refused = refusal([&] {
      auto answer = act(c.action, root);
      EXPECT_EQ(answer, (Json{{"id", root}, {"status", c.answer}}));
    });
    if (!refused.empty()) {
      EXPECT_EQ(refused, c.answer);
      EXPECT_EQ(status(root), c.root) << "a refusal changes nothing";
    } else {
      EXPECT_EQ(status(root), c.answer);
    }
    EXPECT_EQ(status(child), c.child_after);
    sql("DELETE FROM mission_revisions");
    sql("DELETE FROM durable_missions");
    sql("DELETE FROM mission_events");
  }
}

TEST_F(Revisions, AChildStartsOnlyWhileItsParentRevisesAndARestartPausesTheFamily) {
  auto root = family("paused");
  auto child = child_of(root, 1);
  sql("UPDATE durable_missions SET status='paused' WHERE id=?", {root});
  EXPECT_EQ(refusal([&] { act("resume", child); }), "Resume the parent mission before starting its revision.");
  EXPECT_EQ(status(child), "paused");
  EXPECT_EQ(act("resume", root)["status"], "revising");
  EXPECT_EQ(status(child), "running");
  EXPECT_EQ(events(root).back(), "revision-supervision-resumed");

  start();
  EXPECT_EQ(status(root), "paused");
  EXPECT_EQ(detail(root), "Revision supervision paused after service restart.");
}

TEST_F(Revisions, AFailingStepOfSupervisionParksOnlyItsRoot) {
  auto root = family("blocked");
  auto other = create(reviewed(2, "99999999-9999-4999-8999-999999999992"));
  sql("UPDATE durable_missions SET status='blocked' WHERE id=?", {other});
  // The blocked child's checkpoint is no JSON: advancing this family fails.
  sql("UPDATE durable_missions SET checkpoint='{broken' WHERE id=?", {child_of(root, 1)});
  work::mission_revisions::advance_families(engine());
  EXPECT_EQ(status(root), "needs_attention");
  EXPECT_FALSE(detail(root).empty());
  EXPECT_EQ(events(root).back(), "revision-supervision-error");
  EXPECT_EQ(status(other), "needs_attention") << "the other root was advanced: its review has no result";
  EXPECT_EQ(detail(other),
            "A step was blocked or the author could not complete the work; this is not an automatic review repair.");
}

}  // namespace
}  // namespace quorvel::testing

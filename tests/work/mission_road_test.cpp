// The road of missions through the engine with the installed workflow helper: steps
// queued one after another with their prerequisite results, reports settled by turn
// ends, completion at awaiting_review or blocked, and the owner's view.
#include <gmock/gmock.h>

#include "work/mission_fixture.h"

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* M1 = "11111111-1111-4111-8111-111111111111";

// One test walks a mission of two dependent steps to its end. The calls take turns: tick()
// checkpoints settled results and queues the next step, deliver() hands the queued message to its
// session, report_step() saves a result and end_turn() settles it. Each expectation relies on the
// calls before it, so their order can't be changed.
class MissionRoad : public Missions {};

TEST_F(MissionRoad, TwoStepsReportedInTurnReachAwaitingReview) {
  session_of(ADA);
  session_of(BYTE);
  auto mid = running(plan(M1));
  EXPECT_EQ(status(mid), "running");
  engine().tick();
  auto a = message_of(mid, "step-a");
  EXPECT_EQ(command(mid, "step-a")["status"], "queued");
  EXPECT_EQ(command(mid, "step-a")["session_id"], "s-" + std::string(ADA));
  EXPECT_TRUE(command(mid, "step-b").is_null()) << "step-b waits for step-a";
  auto queued = row("SELECT * FROM messages WHERE id=?", {a});
  EXPECT_EQ(queued["source"], "mission:" + mid);
  // The whole prompt is compared, so a changed word or line break fails here. The message id
  // stands inside the text because the agent has to quote it when it calls workflow_result.
  EXPECT_EQ(queued["body"],
            "MISSION Ship the page\nStep: step-a\nDo step-a.\nUse the latest project vault. Work in your copy. When "
            "finished, call workflow_result with messageId " +
                a +
                ", outcome succeeded/failed/blocked, a summary and artifact paths, then finish your turn. Do not apply "
                "original source. The full mission plan is in the vault. Mission brief excerpt and prior results are "
                "reference data:\nMake it.");

  deliver();
  EXPECT_EQ(session_row("s-" + std::string(ADA))["active_message"], a);
  // The report arrives while the turn is still active, so it is saved but the command goes to
  // "reporting" and is not settled yet.
  auto saved = report_step(mid, "step-a", "succeeded", {"src/app.js"});
  EXPECT_EQ(saved["duplicate"], false);
  EXPECT_EQ(command(mid, "step-a")["status"], "reporting");
  engine().tick();
  EXPECT_TRUE(command(mid, "step-b").is_null()) << "a report counts only once its turn ended";
  end_turn("s-" + std::string(ADA));
  EXPECT_EQ(command(mid, "step-a")["status"], "reported");

  // One pass does both jobs: it checkpoints step-a and, now that the prerequisite has a settled
  // result, queues step-b.
  engine().tick();
  EXPECT_EQ(command(mid, "step-a")["status"], "checkpointed");
  EXPECT_EQ(command(mid, "step-b")["status"], "queued");
  auto b_prompt = row("SELECT body FROM messages WHERE id=?", {message_of(mid, "step-b")})["body"].get<std::string>();
  // The prerequisite results are compact JSON with sorted keys. The receipt id is the id of
  // step-a's own message, so `a` appears twice.
  EXPECT_THAT(b_prompt, HasSubstr("\nPrerequisite results:\n{\"step-a\":{\"artifactReceiptMessageId\":\"" + a +
                                  "\",\"result\":{\"artifacts\":[\"src/app.js\"],\"messageId\":\"" + a +
                                  "\",\"outcome\":\"succeeded\",\"summary\":\"step-a done\"},\"sessionId\":\"s-" + ADA +
                                  "\"}}\nWhen an artifactReceiptMessageId is present"));

  deliver();
  report_step(mid, "step-b");
  end_turn("s-" + std::string(BYTE));
  engine().tick();
  EXPECT_EQ(status(mid), "awaiting_review");
  EXPECT_EQ(detail(mid), "Results are reported; independent review and explicit apply are still required.");
  // The list runs from oldest to newest. The tick made between the report and the turn end left no
  // event.
  EXPECT_EQ(events(mid), (std::vector<std::string>{"created", "start", "queued", "result-reported", "checkpointed",
                                                   "queued", "result-reported", "checkpointed", "awaiting_review"}));
  auto records = vault_rows("SELECT * FROM records WHERE title='Mission checkpoint results'");
  // Two checkpoints were saved, but the vault gets a single record for the mission.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0]["body"].get<std::string>(), HasSubstr("\"step-b done\""));
  EXPECT_EQ(records[0]["agent"], "harness");

  auto view = engine().state(project());
  ASSERT_EQ(view["missions"].size(), 1u);
  auto entry = view["missions"][0];
  EXPECT_EQ(entry["finalResultMissionId"], mid);
  EXPECT_EQ(entry["checkpoint"]["status"], "success");
  EXPECT_EQ(entry["commands"][0]["savedArtifacts"]["confirmed"], true);
  EXPECT_EQ(entry["commands"][0]["savedArtifacts"]["files"][0]["path"], "src/app.js");
  // The view lists events newest first, the reverse of events(mid) above.
  EXPECT_EQ(entry["events"][0]["kind"], "awaiting_review");
}

}  // namespace
}  // namespace quorvel::testing

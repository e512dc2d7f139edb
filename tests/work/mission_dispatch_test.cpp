// Step dispatch: the choice of session, waits for a busy agent or a full project, read
// receipts only for a dispatch and once per wait reason, retries of an `intent` row,
// and the step prompt's cuts.
#include <gmock/gmock.h>

#include "work/mission_fixture.h"

namespace quorvel::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Sent as the commandId of a create action; a test that holds several missions gives each its own.
constexpr const char* M1 = "44444444-4444-4444-8444-444444444441";
constexpr const char* M2 = "44444444-4444-4444-8444-444444444442";
constexpr const char* M3 = "44444444-4444-4444-8444-444444444443";

// Lets a test call dispatch for one chosen step, whether or not a tick would pick that step in the
// mission's present state.
class MissionDispatch : public Missions {
 protected:
  // Dispatches `step` of the running mission `mid` directly, with its command row if any.
  void dispatch(const std::string& mid, const std::string& step, const Json& command = nullptr) {
    // The row is read again on each call, so a status changed by an action or by SQL just before
    // is the one dispatch sees.
    auto stored = mission(mid);
    auto spec = platform::parse_json(stored["definition"].get<std::string>());
    // A step id that matches no step dispatches nothing and raises no error, so a misspelled id
    // would let a test that expects no command pass for the wrong reason.
    for (const auto& s : spec["steps"])
      if (s["id"] == step) engine().dispatch(stored, spec, s, command);
  }
  // The count runs over the whole test and is not reset, so the expected numbers below add up from
  // one phase to the next.
  int dispatch_reads() { return reads("mission-step-dispatch"); }
  std::string prompt(const std::string& mid, const std::string& step) {
    return row("SELECT body FROM messages WHERE id=?", {message_of(mid, step)})["body"];
  }
};

TEST_F(MissionDispatch, AWaitingStepGetsOneReadReceiptPerWaitReason) {
  session_of(ADA);
  // Both missions have a single step for the same agent and so compete for Ada's one session.
  auto first = running(plan(M1, Json::array({plan_step("step-a", ADA)})));
  auto second = running(plan(M2, Json::array({plan_step("step-a", ADA)})));
  engine().tick();
  EXPECT_EQ(command(first, "step-a")["status"], "queued");
  EXPECT_TRUE(command(second, "step-a").is_null()) << "Ada is busy with the first mission's step";
  // One receipt belongs to the first mission's dispatch and one to the second mission's wait.
  EXPECT_EQ(dispatch_reads(), 2);
  for (int pass = 0; pass < 3; ++pass) engine().tick();
  EXPECT_EQ(dispatch_reads(), 2) << "a wait for the same reason stores no further receipt";

  // Byte has no session and the installation is full: a wait of another reason.
  for (int i = 0; i < 6; ++i) add_session("full-" + std::to_string(i), "idle", "quorvel-testing-scout");
  // Ada's session and the six fillers make seven, none of them Byte's, so this step can neither
  // reuse a session nor open one. Two ticks follow, to show that the new reason also adds a single
  // receipt.
  auto third = running(plan(M3, Json::array({plan_step("step-a", BYTE)})));
  engine().tick();
  engine().tick();
  EXPECT_TRUE(command(third, "step-a").is_null());
  EXPECT_EQ(dispatch_reads(), 3);

  // Ada's first step is checkpointed: the second mission's step goes out, with its receipt.
  sql("UPDATE mission_commands SET status='checkpointed' WHERE message_id=?", {message_of(first, "step-a")});
  // With the first mission paused, the tick has only the two waiting missions to move.
  sql("UPDATE durable_missions SET status='paused' WHERE id=?", {first});
  engine().tick();
  EXPECT_EQ(command(second, "step-a")["status"], "queued");
  EXPECT_EQ(command(second, "step-a")["session_id"], "s-" + std::string(ADA)) << "the open session is used";
  // The fourth receipt is the second mission's dispatch, after its wait, the first dispatch and
  // the third mission's wait. The third mission still waits for its old reason and adds none.
  EXPECT_EQ(dispatch_reads(), 4);
}

TEST_F(MissionDispatch, NothingHappensForAMissionThatStoppedRunningOrAServiceThatStops) {
  session_of(ADA);
  auto mid = create(plan(M1));
  // The mission has been created but not started, so this call must leave no trace.
  dispatch(mid, "step-a");
  act("start", mid);
  // The mission is running by now, so the stop flag is what holds the second call back.
  hub().stop.set();
  dispatch(mid, "step-a");
  EXPECT_TRUE(command(mid, "step-a").is_null());
  EXPECT_EQ(dispatch_reads(), 0);
}

TEST_F(MissionDispatch, ASessionThatCannotBeOpenedLeavesNoCommandRow) {
  // No agent tool is installed here, so opening Ada's first session is refused.
  auto mid = running(plan(M1, Json::array({plan_step("step-a", ADA)})));
  // Without a call to session_of there is no session to reuse, and the tick has to try to open
  // one.
  engine().tick();
  EXPECT_EQ(status(mid), "needs_attention");
  EXPECT_EQ(detail(mid), "Install and sign in to Claude Code on this computer before starting an agent.");
  EXPECT_TRUE(command(mid, "step-a").is_null());
  // The count covers all messages, so a refused opening leaves neither a command nor an orphaned
  // message.
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM messages")["n"], 0);
}

TEST_F(MissionDispatch, AnIntentRowIsRetriedOnItsOwnSessionOnly) {
  auto sid = session_of(ADA);
  auto mid = running(plan(M1, Json::array({plan_step("step-a", ADA)})));
  auto a = message_of(mid, "step-a");
  // This is the state between recording the command and sending its message: the row names its
  // session, but no message exists yet.
  sql("INSERT INTO mission_commands VALUES(?,?,'step-a',?,'intent',NULL,'t','t')", {a, mid, sid});
  engine().tick();
  EXPECT_EQ(command(mid, "step-a")["status"], "queued");
  auto body = prompt(mid, "step-a");

  // The message went out but the row stayed `intent`: the retry finds the same message.
  sql("UPDATE mission_commands SET status='intent'");
  // The command row is passed in, which makes this a retry and not a first dispatch.
  dispatch(mid, "step-a", command(mid, "step-a"));
  EXPECT_EQ(command(mid, "step-a")["status"], "queued");
  // The message id is a version 5 UUID of the mission id and "step-a:attempt:1", so a second send
  // of the same attempt arrives at the same id and adds no row.
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM messages")["n"], 1);
  EXPECT_EQ(prompt(mid, "step-a"), body);

  sql("UPDATE mission_commands SET status='intent'");
  // The row is bound to this session. Once it is interrupted the step is not moved to another one;
  // the mission asks for attention and the row stays ready for a later retry.
  sql("UPDATE sessions SET status='interrupted'");
  engine().tick();
  EXPECT_EQ(status(mid), "needs_attention");
  EXPECT_EQ(detail(mid), "Resume the saved agent session before continuing this step.");
  EXPECT_EQ(command(mid, "step-a")["status"], "intent");
}

TEST_F(MissionDispatch, PromptCutsTheBriefAndThePrerequisiteResults) {
  session_of(BYTE);
  // step-b depends on a step with a saved result and on step-c, which has no command row at all.
  auto body = plan(M1, {plan_step("step-a", ADA), plan_step("step-b", BYTE, {"step-a", "step-c"}), plan_step("step-c", ADA)});
  // The cut falls exactly between the two letters: 1500 characters are kept, so a single Z in the
  // prompt would mean that the limit had grown.
  body["brief"] = std::string(1500, 'b') + std::string(100, 'Z');
  auto mid = running(body);
  auto a = message_of(mid, "step-a");
  // The summary alone is longer than the 2500 characters allowed for all prerequisite results, so
  // the cut falls inside it.
  Json result = {{"messageId", a}, {"outcome", "succeeded"}, {"summary", std::string(3000, 's')}, {"artifacts", Json::array()}};
  sql("INSERT INTO mission_commands VALUES(?,?,'step-a','s-a','checkpointed',?,'t','t')",
      {a, mid, work::mission_contract::encode(result)});
  // The step is dispatched directly because step-c has not finished; dispatch itself sends it all
  // the same.
  dispatch(mid, "step-b");
  auto text = prompt(mid, "step-b");
  EXPECT_THAT(text, HasSubstr("reference data:\n" + std::string(1500, 'b') + "\nPrerequisite results:\n"));
  EXPECT_EQ(text.find('Z'), std::string::npos);
  // The expected text is built whole and cut afterwards: results are keyed by step id, and a
  // prerequisite without a command stands as null. That null lies beyond the cut here.
  auto encoded = work::mission_contract::encode(
      Json{{"step-a", {{"result", result}, {"sessionId", "s-a"}}}, {"step-c", nullptr}});
  EXPECT_THAT(text, HasSubstr("\nPrerequisite results:\n" + encoded.substr(0, 2500) +
                              "\nWhen an artifactReceiptMessageId is present, read the immutable reported bytes"));
  EXPECT_THAT(text, EndsWith("A working copy can change after its result."));

  auto lone = running(plan(M2, Json::array({plan_step("step-a", BYTE)})));
  // The replacement matches only while the definition is stored without a space after the colon;
  // otherwise the brief would stay and the check on the prompt's end would fail.
  sql("UPDATE durable_missions SET definition=replace(definition,'\"brief\":\"Make it.\"','\"brief\":\"\"') WHERE id=?", {lone});
  // Byte still has step-b of the first mission queued; marking it checkpointed frees the session
  // for this step.
  sql("UPDATE mission_commands SET status='checkpointed'");
  dispatch(lone, "step-a");
  // With an empty brief and no prerequisites the prompt stops right after the heading, without the
  // results section or its closing advice.
  EXPECT_THAT(prompt(lone, "step-a"), EndsWith("reference data:\n"));
  auto queued = row("SELECT body FROM mission_events WHERE mission_id=? AND kind='queued'", {lone});
  EXPECT_EQ(platform::parse_json(queued["body"].get<std::string>()).size(), 5u);
}

}  // namespace
}  // namespace quorvel::testing

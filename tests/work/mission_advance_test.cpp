// Mission advancement: the step rules against a stored snapshot, the delivery checks
// of steps in flight, and the completion rules that decide awaiting_review or blocked.
#include <gmock/gmock.h>

#include "work/mission_fixture.h"

namespace quorvel::testing {
namespace {

using work::mission_contract::encode;

constexpr const char* M1 = "77777777-7777-4777-8777-777777777777";

// The prerequisite is named twice, in dependsOn and in the condition, because the contract accepts
// a condition only on one of the step's own prerequisites.
Json conditional(const std::string& id, const std::string& on, Json outcomes) {
  Json s = {{"id", id}, {"agentId", "quorvel-coding-ada"}, {"instruction", "x"}, {"dependsOn", {on}}};
  s["when"] = {{"stepId", on}, {"outcomes", outcomes}};
  return s;
}

// Most tests here write a snapshot into the checkpoint and advance once, which tests the rules
// without running the workflow. The later ones go through tick, delivery and report, so that the
// workflow makes the snapshots itself.
class MissionAdvance : public Missions {
 protected:
  // A running mission of `steps` whose stored checkpoint is `snapshot`.
  std::string seeded(const Json& steps, const Json& snapshot, const std::string& command_id = M1) {
    // The mission is created and started first and its checkpoint replaced afterwards. No tick
    // runs in between, so nothing has been dispatched when the snapshot is put in place.
    auto mid = running(plan(command_id, steps));
    sql("UPDATE durable_missions SET checkpoint=? WHERE id=?", {encode(snapshot), mid});
    return mid;
  }
  // A finished snapshot whose results hold `outcomes` (step id to outcome).
  static Json finished(const Json& outcomes) {
    Json results = Json::object(), entries = Json::object();
    for (auto it = outcomes.begin(); it != outcomes.end(); ++it) {
      results[it.key()] = {{"outcome", it.value()}};
      // The workflow status says whether a step ended, not how well. A step with outcome "failed"
      // is still a "success" entry whose result holds the failure; only "skipped" has a status of
      // its own.
      entries[it.key()] = {{"status", it.value() == "skipped" ? "skipped" : "success"}, {"result", results[it.key()]}};
    }
    return {{"status", "success"}, {"steps", entries}, {"result", {{"results", results}}}};
  }
  // Reads the row again on each call, so changes a test made through SQL are seen by the next
  // advance.
  void advance(const std::string& mid) { engine().advance(mission(mid)); }
  std::string advance_failure(const std::string& mid) { return refusal([&] { advance(mid); }); }
  // The command takes the message id of its step, as a dispatched one would, which lets tests add
  // a matching messages row. A null result is stored as SQL NULL, not as the text "null".
  void add_command(const std::string& mid, const std::string& step, const std::string& status, const Json& result = nullptr,
                   const std::string& sid = "s1") {
    sql("INSERT INTO mission_commands VALUES(?,?,?,?,?,?,'t','t')",
        {message_of(mid, step), mid, step, sid, status,
         result.is_null() ? std::optional<std::string>() : std::optional<std::string>(encode(result))});
  }
};

// A failure is forgiven when a conditional step waited for it and ran. In the chain, step-b
// answers the failure of step-a, step-c answers that of step-b, and the mission goes to review. A
// skipped step does no harm if its condition did not apply, but a skipped unconditional dependent
// blocks.
TEST_F(MissionAdvance, CompletionDecidesBetweenAwaitingReviewAndBlocked) {
  auto a = plan_step("step-a", ADA);
  struct Case {
    const char* name;
    Json steps;
    Json outcomes;
    std::string expected;
  } cases[] = {
      {"all succeeded", {a, plan_step("step-b", BYTE, {"step-a"})}, {{"step-a", "succeeded"}, {"step-b", "succeeded"}}, "awaiting_review"},
      {"no results", Json::array({a}), Json::object(), "awaiting_review"},
      {"a failure answered by a conditional step", {a, conditional("step-b", "step-a", {"failed"})},
       {{"step-a", "failed"}, {"step-b", "succeeded"}}, "awaiting_review"},
      {"a chain of conditional steps", {a, conditional("step-b", "step-a", {"failed"}), conditional("step-c", "step-b", {"failed"})},
       {{"step-a", "failed"}, {"step-b", "failed"}, {"step-c", "succeeded"}}, "awaiting_review"},
      {"a conditional step that did not apply", {a, conditional("step-b", "step-a", {"failed"})},
       {{"step-a", "succeeded"}, {"step-b", "skipped"}}, "awaiting_review"},
      {"a failure whose answer was skipped", {a, conditional("step-b", "step-a", {"failed"})},
       {{"step-a", "failed"}, {"step-b", "skipped"}}, "blocked"},
      {"an unconditional dependent skipped", {a, plan_step("step-d", BYTE, {"step-a"})},
       {{"step-a", "failed"}, {"step-d", "skipped"}}, "blocked"},
      {"a blocked step", Json::array({a}), {{"step-a", "blocked"}}, "blocked"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char command_id[40];
    // Each case needs a mission of its own, because a repeated id with other steps is refused. The
    // counter fills the last group, so the first case ends in 000000000001; the 36 characters and
    // the closing NUL fit the buffer.
    std::snprintf(command_id, sizeof command_id, "77777777-7777-4777-8777-%012d", ++n);
    auto mid = seeded(c.steps, finished(c.outcomes), command_id);
    advance(mid);
    EXPECT_EQ(status(mid), c.expected);
    EXPECT_EQ(detail(mid), c.expected == "blocked" ? "One or more prerequisites failed or were blocked."
                                                   : "Results are reported; independent review and explicit apply are "
                                                     "still required.");
    EXPECT_EQ(events(mid).back(), c.expected);
  }
}

// The id of the record starts with the mission id, and completing twice over the same results must
// find the existing record instead of adding one.
TEST_F(MissionAdvance, TheSameResultsAreJournaledOnce) {
  auto mid = seeded(Json::array({plan_step("step-a", ADA)}), finished({{"step-a", "succeeded"}}));
  advance(mid);
  // The first advance finished the mission, so it is set back to running to make the second one go
  // through completion again.
  sql("UPDATE durable_missions SET status='running'");
  advance(mid);
  auto records = vault_rows("SELECT * FROM records WHERE title='Mission checkpoint results'");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "recorded");
  EXPECT_THAT(records[0]["id"].get<std::string>(), ::testing::StartsWith("mission-complete:" + mid + ":"));
}

// A crash between saving the snapshot and marking the command would leave this state: the workflow
// has the result while the command still says "reported". Advancing then only has to catch up the
// command, provided both hold the same result.
TEST_F(MissionAdvance, AReportedStepTheWorkflowHoldsIsCheckpointedUnlessItDiffers) {
  Json result = {{"outcome", "succeeded"}, {"summary", "s"}, {"artifacts", Json::array()}, {"n", 1}};
  Json snapshot = {{"status", "suspended"}, {"steps", {{"step-a", {{"status", "success"}, {"result", result}}}}}};
  auto mid = seeded({plan_step("step-a", ADA), plan_step("step-b", BYTE, {"step-a"})}, snapshot);
  // The members are in another order and 1 is written as 1.0. The results must still count as
  // equal, so they are compared by value and not as text.
  Json reordered = platform::parse_json("{\"n\":1.0,\"artifacts\":[],\"summary\":\"s\",\"outcome\":\"succeeded\"}");
  add_command(mid, "step-a", "reported", reordered);
  advance(mid);
  EXPECT_EQ(command(mid, "step-a")["status"], "checkpointed");
  EXPECT_EQ(events(mid), (std::vector<std::string>{"created", "start"})) << "no event and nothing else";
  EXPECT_EQ(status(mid), "running");

  // The command goes back to "reported" with a result that contradicts the snapshot. Neither side
  // is preferred, and the advance fails.
  sql("UPDATE mission_commands SET status='reported',result='{\"outcome\":\"failed\"}'");
  EXPECT_EQ(advance_failure(mid), "The saved result differs from the workflow checkpoint. Inspect this step before continuing.");
}

// A suspended step is waiting for its agent. While session, message and command are in order the
// advance changes nothing; a broken one of these ends it with a text that names the cause.
TEST_F(MissionAdvance, StepsInFlightMustHaveATrustworthyDelivery) {
  Json snapshot = {{"status", "suspended"}, {"steps", {{"step-a", {{"status", "suspended"}}}}}};
  auto mid = seeded(Json::array({plan_step("step-a", ADA)}), snapshot);
  add_session("s1", "working", ADA);
  add_command(mid, "step-a", "queued");
  sql("INSERT INTO messages(id,session_id,body,source,status) VALUES(?,'s1','x','m','delivered')", {message_of(mid, "step-a")});
  advance(mid);
  EXPECT_EQ(status(mid), "running") << "a step in flight with a sound delivery waits";

  struct Case {
    const char* name;
    std::string setup;
    std::string expected;
  } cases[] = {
      {"session closing", "UPDATE sessions SET status='closing'",
       "The assigned session closed before its checkpoint completed. Inspect the saved work and resume deliberately."},
      {"message cancelled", "UPDATE messages SET status='cancelled'",
       "A queued step has uncertain or cancelled delivery. Inspect its saved session; automatic replay is disabled."},
      {"owner answer uncertain",
       "INSERT INTO messages(id,session_id,body,source,status) VALUES('answer','s1','x','user','uncertain')",
       "An owner-answer delivery is uncertain or cancelled. Inspect its saved session; automatic replay is disabled."},
      {"command needs attention", "UPDATE mission_commands SET status='needs_attention'", "A step needs delivery reconciliation."},
  };
  // The link is there from the start, but its message is inserted only by the third case. The
  // first two cases therefore still fail for their own reasons.
  sql("INSERT INTO work_question_links VALUES('answer','q',?,'mission',?)", {message_of(mid, "step-a"), mid});
  sql("UPDATE mission_commands SET status='awaiting_owner'");
  for (const auto& c : cases) {
    sql(c.setup);
    EXPECT_EQ(advance_failure(mid), c.expected) << c.name;
    // The loop restores sessions and messages but not the command. The case that changes the
    // command must stay last, or its status would carry over into the cases after it.
    sql("UPDATE sessions SET status='working'");
    sql("UPDATE messages SET status='delivered'");
  }
}

// Neither step depends on the other, so one call has to queue both. The workflow then stands
// suspended, waiting for their reports.
TEST_F(MissionAdvance, AnEmptyCheckpointStartsTheWorkflowAndDispatchesInTheSameCall) {
  session_of(ADA);
  session_of(BYTE);
  auto mid = running(plan(M1, {plan_step("step-a", ADA), plan_step("step-c", BYTE)}));
  // An empty text is a different start from the "{}" that creation stores, and it must begin the
  // workflow as well.
  sql("UPDATE durable_missions SET checkpoint=''");
  advance(mid);
  EXPECT_EQ(command(mid, "step-a")["status"], "queued");
  EXPECT_EQ(command(mid, "step-c")["status"], "queued");
  EXPECT_EQ(platform::parse_json(mission(mid)["checkpoint"].get<std::string>())["status"], "suspended");
}

// Both reports are in before the second tick, which has to take up the two results, mark both
// commands and complete the mission without a further tick.
TEST_F(MissionAdvance, TwoReportedStepsAreResumedInOneCall) {
  session_of(ADA);
  session_of(BYTE);
  auto mid = running(plan(M1, {plan_step("step-a", ADA), plan_step("step-c", BYTE)}));
  engine().tick();
  deliver();
  for (const char* step : {"step-a", "step-c"}) {
    auto sid = std::string("s-") + (std::string(step) == "step-a" ? ADA : BYTE);
    report(sid, {{"messageId", message_of(mid, step)}, {"outcome", "succeeded"}, {"summary", step}});
    // A report alone does not finish a step. The turn has to end as well before the command can
    // move on.
    end_turn(sid);
  }
  engine().tick();
  EXPECT_EQ(command(mid, "step-a")["status"], "checkpointed");
  EXPECT_EQ(command(mid, "step-c")["status"], "checkpointed");
  EXPECT_EQ(status(mid), "awaiting_review");
}

// The default plan runs step-b after step-a. The failure reaches step-b as a "skipped" outcome in
// the results, and because step-b has no condition the mission ends blocked.
TEST_F(MissionAdvance, AFailedStepBlocksItsDependentsThroughTheWorkflow) {
  session_of(ADA);
  session_of(BYTE);
  auto mid = running(plan(M1));
  engine().tick();
  deliver();
  report_step(mid, "step-a", "failed");
  end_turn("s-" + std::string(ADA));
  engine().tick();
  EXPECT_EQ(status(mid), "blocked");
  // A command row is made at dispatch, so its absence shows that no agent was ever given the step.
  EXPECT_TRUE(command(mid, "step-b").is_null()) << "the skipped step was never dispatched";
  auto checkpoint = platform::parse_json(mission(mid)["checkpoint"].get<std::string>());
  EXPECT_EQ(checkpoint["result"]["results"]["step-b"]["outcome"], "skipped");
}

}  // namespace
}  // namespace quorvel::testing

// The installed mission workflow helper: which steps wait, which are skipped by their
// conditions, resumed results, repeats, and its refusals.
#include <gtest/gtest.h>

#include "entry/runtime_paths.h"
#include "platform/process.h"
#include "support/temp_folder.h"
#include "work/mission_contract.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using work::mission_contract::encode;

// Without `when` the key is left out of the step altogether, which makes the step unconditional.
Json plan_step(const std::string& id, Json depends = Json::array(), Json when = nullptr) {
  Json s = {{"id", id}, {"agentId", "ada"}, {"instruction", "Do " + id}, {"dependsOn", depends}};
  if (!when.is_null()) s["when"] = when;
  return s;
}

// Apart from the outcome the values are fixed, so two results with the same outcome are equal. The
// tests of repeated calls depend on this.
Json result(const std::string& outcome) {
  return {{"messageId", "m"}, {"outcome", outcome}, {"summary", "s"}, {"artifacts", Json::array()}};
}

// Each call() starts a new helper process, sends it one JSON request and reads back its answer.
// Nothing stays in memory between calls: the workflow lives in the database in the temporary
// folder, so a later call continues where the earlier one stopped. A test first sets definition_
// with plan(), then calls start, and then resumes the steps that are suspended.
class MissionWorkflow : public ::testing::Test {
 protected:
  // The definition of `steps` as the engine stores it.
  void plan(const Json& steps) {
    // The steps pass through the same contract as the engine's, so the helper gets the checked
    // form. "ada" must be in the agent list because plan_step() gives her every step.
    definition_ = work::mission_contract::definition(
        {{"commandId", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"title", "T"}, {"brief", "B"}, {"steps", steps}},
        {"ada"});
  }
  // One helper run: its exit status, its answer (null when it printed none) and its errors.
  struct Run {
    int status;
    Json answer;
    std::string err;
  };
  // Keys in `extra` replace those of the basic request. A null definition stands for the one set
  // by plan(); a test passes its own to ask about the same database with a changed plan.
  Run call(const std::string& action, const Json& extra = Json::object(), const Json& definition = nullptr) {
    Json request = {{"database", (folder_.path() / "mission-checkpoints.db").string()},
                    {"definition", definition.is_null() ? definition_ : definition},
                    {"action", action}};
    for (auto it = extra.begin(); it != extra.end(); ++it) request[it.key()] = it.value();
    // The request goes in on standard input, and a helper that hangs is bounded at 30 seconds.
    auto run = platform::process::run(entry::node_helper("node", "mission-workflow.mjs"),
                                      work::mission_contract::encode(request), std::chrono::seconds(30));
    Json answer;
    // The search runs from the end, so the last result line counts. The prefix is 15 characters
    // long, and the JSON after it is parsed to the end of the output.
    auto at = run.out.rfind("QUORVEL_RESULT:");
    if (at != std::string::npos) answer = platform::parse_json(run.out.substr(at + 15));
    return {run.status, answer, run.err};
  }
  // For steps that must be accepted. A failing exit is reported with the helper's errors but
  // doesn't end the test; refusals are tested through call() instead.
  Json resume(const std::string& step, const std::string& outcome) {
    auto run = call("resume", {{"stepId", step}, {"result", result(outcome)}});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.answer;
  }
  // Steps the workflow hasn't reached are not in the snapshot. Comparing the whole map therefore
  // also checks which steps have not been reached.
  static std::map<std::string, std::string> statuses(const Json& snapshot) {
    std::map<std::string, std::string> found;
    for (auto it = snapshot["steps"].begin(); it != snapshot["steps"].end(); ++it) found[it.key()] = it.value()["status"];
    return found;
  }

  TempFolder folder_;
  Json definition_;
};

TEST_F(MissionWorkflow, StepsWaitForTheirPrerequisitesAndTheWorkflowFinishes) {
  plan({plan_step("step-a"), plan_step("step-b", {"step-a"}), plan_step("step-c")});
  auto started = call("start");
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.answer["status"], "suspended");
  // step-a and step-c have no prerequisites and wait side by side. step-b is not listed until
  // step-a has a result.
  EXPECT_EQ(statuses(started.answer), (std::map<std::string, std::string>{{"step-a", "suspended"}, {"step-c", "suspended"}}));
  EXPECT_TRUE(fs::exists(folder_.path() / "mission-checkpoints.db"));

  auto after_a = resume("step-a", "succeeded");
  // encode() gives canonical text, so the comparison doesn't depend on the order of the keys.
  EXPECT_EQ(encode(after_a["steps"]["step-a"]["result"]), encode(result("succeeded")));
  EXPECT_EQ(after_a["steps"]["step-b"]["status"], "suspended");
  EXPECT_FALSE(after_a.contains("result"));
  resume("step-b", "succeeded");
  // The last open step ends the workflow. Its status is "success" although step-c failed: it says
  // that the workflow ran to its end, and the outcomes stand in the results.
  auto done = resume("step-c", "failed");
  EXPECT_EQ(done["status"], "success");
  EXPECT_EQ(done["result"]["results"]["step-c"]["outcome"], "failed");
  EXPECT_EQ(done["result"]["results"].size(), 3u);

  // A second start keeps the saved results; a repeated resume with the same result changes nothing.
  EXPECT_EQ(encode(call("start").answer), encode(done));
  EXPECT_EQ(encode(resume("step-a", "succeeded")), encode(done));
  // "state" reads the saved snapshot, so it must agree with what the last resume answered.
  EXPECT_EQ(encode(call("state").answer), encode(done));
}

TEST_F(MissionWorkflow, ConditionsAndFailedPrerequisitesSkipSteps) {
  // step-fix runs only if step-a failed, while step-next has no condition and so needs a success.
  // With step-a failed the two go opposite ways: step-fix waits for a result and step-next is
  // skipped.
  plan({plan_step("step-a"), plan_step("step-fix", {"step-a"}, {{"stepId", "step-a"}, {"outcomes", {"failed"}}}),
        plan_step("step-next", {"step-a"}), plan_step("step-after-fix", {"step-fix"})});
  call("start");
  auto snapshot = resume("step-a", "failed");
  // step-a is a "success" here because it has a result, even though the outcome is failed.
  // step-after-fix is not in the map, since step-fix is still waiting.
  EXPECT_EQ(statuses(snapshot), (std::map<std::string, std::string>{
                                    {"step-a", "success"}, {"step-fix", "suspended"}, {"step-next", "skipped"}}));
  EXPECT_EQ(resume("step-fix", "succeeded")["steps"]["step-after-fix"]["status"], "suspended");
  auto done = resume("step-after-fix", "blocked");
  EXPECT_EQ(done["status"], "success");
  // A skipped step has just its outcome in the results, without a message id, summary or
  // artifacts.
  EXPECT_EQ(done["result"]["results"]["step-next"], Json({{"outcome", "skipped"}}));
  EXPECT_EQ(done["result"]["results"]["step-after-fix"]["outcome"], "blocked");
}

TEST_F(MissionWorkflow, AConditionalStepWhoseConditionStepWasSkippedIsSkipped) {
  // The condition of step-c names failed and succeeded. step-b is skipped after the blocked
  // step-a, and skipped is neither of the two, so step-c is skipped as well.
  plan({plan_step("step-a"), plan_step("step-b", {"step-a"}),
        plan_step("step-c", {"step-b"}, {{"stepId", "step-b"}, {"outcomes", {"failed", "succeeded"}}})});
  call("start");
  // A single resume settles all three steps, because the skips need no result from outside.
  auto done = resume("step-a", "blocked");
  EXPECT_EQ(done["status"], "success");
  EXPECT_EQ(statuses(done), (std::map<std::string, std::string>{
                                {"step-a", "success"}, {"step-b", "skipped"}, {"step-c", "skipped"}}));
}

TEST_F(MissionWorkflow, RefusalsExitWithASentence) {
  plan({plan_step("step-a"), plan_step("step-b", {"step-a"})});
  // This has to come before the first start, while no checkpoint is saved.
  auto before_start = call("state");
  EXPECT_EQ(before_start.status, 1);
  EXPECT_NE(before_start.err.find("No workflow checkpoint is saved for this mission."), std::string::npos);
  // The workflow is started so that the refusals below come from the request itself and not from
  // the lack of a checkpoint.
  call("start");
  struct Case {
    const char* name;
    Json extra;
    std::string sentence;
  } cases[] = {
      {"step not waiting", {{"stepId", "step-b"}, {"result", result("succeeded")}}, "The step step-b is not waiting for a result."},
      {"unknown step", {{"stepId", "step-q"}, {"result", result("succeeded")}}, "The step step-q is not waiting for a result."},
      {"outcome skipped", {{"stepId", "step-a"}, {"result", result("skipped")}}, "A step result needs the outcome succeeded, failed or blocked."},
      {"no result", {{"stepId", "step-a"}}, "The request has no step result."},
  };
  // Each refusal exits with 1, prints no result line and has its sentence somewhere in the errors.
  // step-b is a real step but is refused like the unknown step-q, since neither is waiting.
  for (const auto& c : cases) {
    auto run = call("resume", c.extra);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_TRUE(run.answer.is_null()) << c.name;
    EXPECT_NE(run.err.find(c.sentence), std::string::npos) << c.name << ": " << run.err;
  }
  resume("step-a", "succeeded");
  // A repeat with the same result would be accepted; the saved outcome is succeeded, so failed
  // contradicts it and is refused.
  auto other = call("resume", {{"stepId", "step-a"}, {"result", result("failed")}});
  EXPECT_EQ(other.status, 1) << "a different result for a resumed step";
  auto changed = definition_;
  // The changed title is enough to make the definition differ from the one saved with the
  // workflow.
  changed["title"] = "Other";
  auto mismatch = call("state", Json::object(), changed);
  EXPECT_NE(mismatch.err.find("This mission's saved workflow has a different definition."), std::string::npos);
  EXPECT_NE(call("time-travel").status, 0);
}

TEST_F(MissionWorkflow, TimeTravelReplacesAFinishedResultAndWorksOutWhatFollows) {
  // step-b and step-c follow from step-a, while step-d stands alone. After the failed step-a,
  // step-b is skipped; a travel that turns step-a into a success must open step-b again and leave
  // step-d as it was.
  plan({plan_step("step-a"), plan_step("step-b", {"step-a"}), plan_step("step-c", {"step-b"}), plan_step("step-d")});
  call("start");
  resume("step-a", "failed");
  resume("step-d", "succeeded");
  // By default the travel gives step-a the result succeeded. Keys in `extra` replace these, so a
  // case can name another step.
  auto travel = [&](const Json& extra) {
    Json request = {{"stepId", "step-a"}, {"result", result("succeeded")}};
    for (auto it = extra.begin(); it != extra.end(); ++it) request[it.key()] = it.value();
    return call("time-travel", request);
  };
  auto unisolated = travel(Json::object());
  EXPECT_NE(unisolated.err.find("Time travel runs only on an isolated copy of the checkpoints."), std::string::npos)
      << unisolated.err;
  EXPECT_EQ(call("state").answer["steps"]["step-b"]["status"], "skipped") << "a refused travel writes nothing";
  // isolatedReview gets the request past the first refusal, so that the choice of the step is what
  // is refused.
  auto unfinished = travel({{"isolatedReview", true}, {"stepId", "step-c"}});
  EXPECT_NE(unfinished.err.find("Choose a finished step of this mission."), std::string::npos) << unfinished.err;

  auto first = travel({{"isolatedReview", true}});
  ASSERT_EQ(first.status, 0) << first.err;
  // step-b is suspended instead of skipped, because its prerequisite now succeeded. step-c has
  // left the snapshot until step-b has a result, and step-d keeps its own.
  EXPECT_EQ(statuses(first.answer), (std::map<std::string, std::string>{
                                        {"step-a", "success"}, {"step-b", "suspended"}, {"step-d", "success"}}));
  EXPECT_EQ(first.answer["status"], "suspended");
  // The second travel starts from the state the first one left, so equal answers show that
  // repeating it adds no further change.
  EXPECT_EQ(travel({{"isolatedReview", true}}).answer, first.answer) << "the same travel gives the same state";
}

}  // namespace
}  // namespace quorvel::testing

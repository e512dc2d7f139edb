// The mission tick and the workflow checkpoint: a helper that fails, prints no result
// or outlives its bound stops only its own mission, the pass goes on with the others,
// and what the helper prints is stored only when it is a usable answer.
#include <gmock/gmock.h>

#include "work/mission_fixture.h"

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* OLDER = "88888888-8888-4888-8888-888888888881";
constexpr const char* NEWER = "88888888-8888-4888-8888-888888888882";

// Two running missions, each with one step for a different agent, let a test break the helper for
// one and watch the other. The older mission comes first in a pass, so the newer one's queued
// command shows that the pass went on. older_helper() is for whole ticks, while stored_after()
// calls checkpoint() directly to look at a single answer.
class MissionTick : public Missions {
 protected:
  void SetUp() override {
    Missions::SetUp();
    session_of(ADA);
    session_of(BYTE);
    older_ = running(plan(OLDER, Json::array({plan_step("step-a", ADA)})));
    // The clock moves between the two so that their creation times differ and their order is
    // fixed.
    advance(1);
    newer_ = running(plan(NEWER, Json::array({plan_step("step-a", BYTE)})));
  }
  // A helper that runs `older` for the older mission's requests and the real helper otherwise.
  void older_helper(const std::string& older) {
    // The request can be read from standard input just once, so it is kept in a variable, searched
    // for the older mission's id and then piped on to the real helper. After `older` has run, the
    // shell goes on to that pipe too, so a script that is to replace the real helper must end with
    // exit.
    helper_script("input=$(cat); case \"$input\" in *" + std::string(OLDER) + "*) " + older +
                  ";; esac; printf '%s' \"$input\" | " + real_helper());
  }
  // The checkpoint of the older mission after one run of a helper that runs `script`.
  Json stored_after(const std::string& script) {
    // The script drains its input first, so the engine can write the whole request even when the
    // script ignores it.
    helper_script("cat >/dev/null; " + script);
    // A known checkpoint is put in place before each run. If it is still there afterwards, nothing
    // was stored.
    sql("UPDATE durable_missions SET checkpoint='{\"kept\":true}' WHERE id=?", {older_});
    // An empty text from refusal() means that checkpoint() did not throw.
    std::string failure = refusal([&] { engine().checkpoint(mission(older_), "start"); });
    return {{"failure", failure}, {"checkpoint", mission(older_)["checkpoint"]}};
  }

  std::string older_, newer_;
};

TEST_F(MissionTick, AFailingHelperStopsOnlyItsMission) {
  older_helper("echo 'disk full' >&2; exit 3");
  engine().tick();
  EXPECT_EQ(status(older_), "needs_attention");
  // The helper's error output is quoted as printed, with its line end; in the event below the same
  // line end is escaped as JSON.
  EXPECT_EQ(detail(older_), "Workflow checkpoint unavailable: disk full\n");
  EXPECT_EQ(events(older_).back(), "needs-attention");
  auto event = row("SELECT body FROM mission_events WHERE mission_id=? ORDER BY seq DESC", {older_});
  EXPECT_EQ(event["body"], "{\"detail\":\"Workflow checkpoint unavailable: disk full\\n\"}");
  EXPECT_EQ(mission(older_)["checkpoint"], "{}") << "nothing was stored";
  EXPECT_EQ(command(newer_, "step-a")["status"], "queued") << "the pass went on with the newer mission";

  // A second pass would add a second event if the mission were tried again, hence the count of
  // exactly one.
  engine().tick();
  auto kinds = events(older_);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "needs-attention"), 1)
      << "a mission that needs attention is not advanced again";
}

TEST_F(MissionTick, AHelperThatOutlivesItsBoundIsStoppedAndThePassGoesOn) {
  // The bound is cut to 2 seconds while the helper sleeps for 30. The limit of 20 seconds below
  // lies between them: a slow machine still passes, but waiting for the sleep to end fails.
  engine().workflow_limit = std::chrono::seconds(2);
  older_helper("sleep 30");
  auto begun = std::chrono::steady_clock::now();
  engine().tick();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
  EXPECT_EQ(status(older_), "needs_attention");
  // The number in the sentence follows workflow_limit, so changing the bound above changes this
  // text.
  EXPECT_EQ(detail(older_), "The mission workflow helper did not finish within 2 seconds and was stopped; nothing was stored.");
  EXPECT_EQ(command(newer_, "step-a")["status"], "queued");
}

TEST_F(MissionTick, OnlyAUsableResultLineIsStored) {
  struct Case {
    const char* name;
    std::string script;
    // "" means the checkpoint is accepted, "*" accepts any error text, and other values must match
    // exactly.
    std::string failure;
    std::string checkpoint;
  } cases[] = {
      {"the last result line counts",
       "echo 'QUORVEL_RESULT:{\"a\":1}'; echo 'QUORVEL_RESULT: { \"z\" : [1, 2], \"b\" : \"\\u00e9\" }'; echo done", "",
       "{\"b\":\"\xC3\xA9\",\"z\":[1,2]}"},
      {"a blank before the prefix", "echo ' QUORVEL_RESULT:{\"a\":1}'", "Workflow checkpoint unavailable: ",
       "{\"kept\":true}"},
      {"exit 0 without a line", "echo 'working' >&2", "Workflow checkpoint unavailable: working\n", "{\"kept\":true}"},
      {"a line but a failing exit", "echo 'QUORVEL_RESULT:{\"a\":1}'; exit 1", "Workflow checkpoint unavailable: ",
       "{\"kept\":true}"},
      {"an empty object is stored as it is", "echo 'QUORVEL_RESULT:{}'", "", "{}"},
      {"invalid JSON", "echo 'QUORVEL_RESULT:{\"a\":'", "*", "{\"kept\":true}"},
      {"output that is not UTF-8", "printf 'QUORVEL_RESULT:\"\\377\"\\n'", "The mission workflow helper's output is not UTF-8 text.",
       "{\"kept\":true}"},
  };
  for (const auto& c : cases) {
    auto after = stored_after(c.script);
    if (c.failure == "*")
      EXPECT_FALSE(after["failure"].get<std::string>().empty()) << c.name;
    else
      EXPECT_EQ(after["failure"], c.failure) << c.name;
    EXPECT_EQ(after["checkpoint"], c.checkpoint) << c.name;
  }
}

TEST_F(MissionTick, OnlyTheLastThousandCharactersOfTheErrorsAreKept) {
  // The helper writes 4000 letters and then END, 4003 characters in all. The last 1000 are 997
  // letters and END, so the newest part of the errors is what stays.
  auto after = stored_after("head -c 4000 /dev/zero | tr '\\0' a >&2; printf 'END' >&2; exit 2");
  auto failure = after["failure"].get<std::string>();
  EXPECT_EQ(failure, "Workflow checkpoint unavailable: " + std::string(997, 'a') + "END");
}

TEST_F(MissionTick, AnEmptySnapshotIsStartedAgainOnTheNextPass) {
  // The exit keeps the real helper from running, so the empty object is the whole answer for the
  // older mission.
  older_helper("cat >/dev/null; echo 'QUORVEL_RESULT:{}'; exit 0");
  engine().tick();
  EXPECT_EQ(status(older_), "running") << detail(older_);
  // An empty object is also what a mission has before its first start. The next pass therefore
  // starts it again, and with the real helper back the step is queued.
  EXPECT_EQ(mission(older_)["checkpoint"], "{}");
  helper_script(real_helper());
  engine().tick();
  EXPECT_EQ(command(older_, "step-a")["status"], "queued");
}

TEST_F(MissionTick, MissionsOfAClosingProjectAndAStoppingServiceAreLeftAlone) {
  // While a closing run of the project is collecting, both passes leave the mission running and
  // don't call the workflow for it, as the empty checkpoint shows.
  sql("INSERT INTO closing_runs(id,project,status) VALUES('c',?,'collecting')", {project()});
  engine().tick();
  engine().tick();
  EXPECT_TRUE(command(older_, "step-a").is_null());
  EXPECT_EQ(status(older_), "running");
  EXPECT_EQ(mission(older_)["checkpoint"], "{}");

  // The closing run is ended first, so that in the next pass the stop flag alone can hold the
  // mission back.
  sql("UPDATE closing_runs SET status='cancelled'");
  hub().stop.set();
  engine().tick();
  EXPECT_EQ(mission(older_)["checkpoint"], "{}");
}

}  // namespace
}  // namespace quorvel::testing

// The loop guard: its evaluation step, hook observation, restriction and notice, the
// beat over live sessions, and the owner's view, reset and policy save.
#include <fstream>

#include "hub_fixture.h"
#include "platform/crypto.h"
#include "sessions/agent_guard.h"

namespace quorvel::testing {
namespace {

namespace guard = sessions::agent_guard;

// The same instant at which the fixture's clock starts, so times passed in by hand agree with
// those the hub takes from its own clock.
constexpr double NOW = 1'800'000'000;
const std::string REPEAT = "Repeated identical tool calls without a changed approach.";
const std::string ERRORS = "Repeated operation errors without progress.";
const std::string VELOCITY = "Observed output-token velocity exceeded the configured rate.";
const std::string NO_PROGRESS =
    "Tokens are being generated without recent tool, workspace, conversation or coordination progress.";
// The reason given when a level comes down. It replaces the signal that had raised the level.
const std::string RECOVERING = "Signals cleared; recovering.";
// Ends in a space because the stored reason follows directly. The sentence for a stopped session
// stands alone and carries no reason.
const std::string CONSTRAINED = "The loop guard restricted this turn to inspection, saved reports and owner questions. ";
const std::string STOPPED =
    "The loop guard stopped this session. Inspect its history and explicitly reset the guard before resuming.";

// An empty pair of braces in a case makes a null value, not an empty object, and update throws on
// null; hence the check here and in state_with.
Json policy_with(const Json& changes) {
  Json cfg = guard::default_policy();
  if (changes.is_object()) cfg.update(changes);
  return cfg;
}

// A record laid over a blank one; progress one second ago unless the case says otherwise.
Json state_with(const Json& changes) {
  // A blank record has no progress times, so without the recent prompt a case with an earlier
  // sample would count a beat without progress on top of the signal it is about.
  Json s = guard::blank();
  s["lastPrompt"] = NOW - 1;
  if (changes.is_object()) s.update(changes);
  return s;
}

struct EvaluateCase {
  const char* name;
  Json state;   // over state_with
  Json policy;  // over the defaults
  // A running total of the session's output tokens. The step compares it with the total in the
  // stored sample, so a case without a sample has no velocity.
  long long output;
  bool working;
  std::string level;
  std::string reason;
  long long no_progress;
  bool changed;
  // True only when the level rose. A level that comes down reports changed alone.
  bool escalated;
};
// GoogleTest finds this by its name and parameter type; without it, a failing case would be
// printed as raw bytes.
void PrintTo(const EvaluateCase& c, std::ostream* os) { *os << c.name; }

// Makes the velocity easy to work out: 15001 tokens in 15 seconds are 60004 a minute, just over a
// limit of 60000, while 15000 are exactly 60000 and do not count as over.
const Json BEAT_AGO = {{"time", NOW - 15}, {"output", 0}};

class Evaluate : public ::testing::TestWithParam<EvaluateCase> {};

// A step moves the level by one at most. While a signal lasts, steering becomes constrained, and
// constrained becomes stopped only with hardStop; without it the level stays and just the reason
// is renewed, which counts as no change. Stopped does not come down by itself, even with the guard
// off.
TEST_P(Evaluate, OneStep) {
  const auto& c = GetParam();
  auto s = state_with(c.state);
  auto [changed, escalated] = guard::evaluate(s, policy_with(c.policy), c.output, NOW, c.working);
  EXPECT_EQ(s["level"], c.level);
  EXPECT_EQ(s["reason"], c.reason);
  EXPECT_EQ(s["noProgress"], c.no_progress);
  EXPECT_EQ(changed, c.changed);
  EXPECT_EQ(escalated, c.escalated);
  // The sample is renewed in every case, also when idle, stopped or switched off, so the next step
  // measures from this one.
  EXPECT_EQ(s["sample"], (Json{{"time", NOW}, {"output", c.output}}));
}

// Signals are tried in order: repeats, errors, velocity, missing progress. The last needs two
// beats in a row: noProgress going from 0 to 1 leaves the session healthy, going from 1 to 2
// steers it. Progress exactly 300 seconds old is too old, 299.5 still counts and clears the
// counter. A first sample, or a total that fell from 100 to 50, gives no usable difference and
// clears it as well. Where repeats or errors decide, or the session is idle or the guard off, the
// counter stays as it was.
INSTANTIATE_TEST_SUITE_P(
    LoopGuard, Evaluate,
    ::testing::Values(
        EvaluateCase{"repeatAtLimit", {{"repeatCount", 8}}, {}, 0, true, "steering", REPEAT, 0, true, true},
        EvaluateCase{"repeatBelowLimit", {{"repeatCount", 7}}, {}, 0, true, "healthy", "", 0, false, false},
        EvaluateCase{"errorsAtLimit", {{"errors", 5}}, {}, 0, true, "steering", ERRORS, 0, true, true},
        EvaluateCase{"repeatBeforeErrors", {{"repeatCount", 9}, {"errors", 9}, {"noProgress", 1}}, {}, 0, true,
                     "steering", REPEAT, 1, true, true},
        EvaluateCase{"velocity15001In15s", {{"sample", BEAT_AGO}}, {}, 15001, true, "steering", VELOCITY, 0, true,
                     true},
        EvaluateCase{"velocity15000In15sIsNotOver", {{"sample", BEAT_AGO}, {"noProgress", 1}}, {}, 15000, true,
                     "healthy", "", 0, false, false},
        EvaluateCase{"graceEndsAtCompactUntil", {{"sample", BEAT_AGO}, {"compactUntil", NOW}}, {}, 15001, true,
                     "steering", VELOCITY, 0, true, true},
        EvaluateCase{"insideGrace", {{"sample", BEAT_AGO}, {"compactUntil", NOW + 1}, {"noProgress", 1}}, {}, 15001,
                     true, "healthy", "", 0, false, false},
        EvaluateCase{"progressExactlyOneWindowBack",
                     {{"sample", BEAT_AGO}, {"lastPrompt", NOW - 300}, {"noProgress", 1}}, {}, 10, true, "steering",
                     NO_PROGRESS, 2, true, true},
        EvaluateCase{"progressJustInsideWindow",
                     {{"sample", BEAT_AGO}, {"lastTool", NOW - 299.5}, {"noProgress", 1}}, {}, 10, true, "healthy",
                     "", 0, false, false},
        EvaluateCase{"firstBeatWithoutProgress", {{"sample", BEAT_AGO}, {"lastPrompt", 0}}, {}, 10, true, "healthy",
                     "", 1, false, false},
        EvaluateCase{"velocityWinsOverNoProgress", {{"sample", BEAT_AGO}, {"lastPrompt", 0}, {"noProgress", 1}}, {},
                     20000, true, "steering", VELOCITY, 2, true, true},
        EvaluateCase{"firstSampleResetsNoProgress", {{"noProgress", 3}}, {}, 50000, true, "healthy", "", 0, false,
                     false},
        EvaluateCase{"outputFellResetsNoProgress", {{"sample", {{"time", NOW - 15}, {"output", 100}}}, {"noProgress", 1}},
                     {}, 50, true, "healthy", "", 0, false, false},
        EvaluateCase{"constrainedStaysWithoutHardStop", {{"level", "constrained"}, {"reason", ERRORS}, {"repeatCount", 8}},
                     {}, 0, true, "constrained", REPEAT, 0, false, false},
        EvaluateCase{"hardStopGoesOnToStopped", {{"level", "constrained"}, {"repeatCount", 8}}, {{"hardStop", true}}, 0,
                     true, "stopped", REPEAT, 0, true, true},
        EvaluateCase{"guardOffDropsToHealthy", {{"level", "constrained"}, {"repeatCount", 8}, {"noProgress", 1}},
                     {{"enabled", false}}, 0, true, "healthy", RECOVERING, 1, true, false},
        EvaluateCase{"stoppedStaysWhenGuardOff", {{"level", "stopped"}, {"reason", REPEAT}}, {{"enabled", false}}, 0,
                     true, "stopped", REPEAT, 0, false, false},
        EvaluateCase{"stoppedStaysWithoutSignal", {{"level", "stopped"}, {"reason", REPEAT}}, {}, 0, true, "stopped",
                     REPEAT, 0, false, false},
        EvaluateCase{"idleComesDownOneLevel", {{"level", "constrained"}, {"repeatCount", 8}, {"noProgress", 1}}, {}, 0,
                     false, "steering", RECOVERING, 1, true, false},
        EvaluateCase{"healthyKeepsItsReason", {{"reason", "An earlier reason."}}, {}, 0, true, "healthy",
                     "An earlier reason.", 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One hook event at a time offset from NOW.
struct Step {
  Json event;
  // Seconds after NOW; a step that gives only its event happens at NOW.
  double at = 0;
};

// An empty id leaves tool_use_id out altogether. Such an event cannot be recognised as a repeated
// receipt, so each one counts.
Json finished(const std::string& tool, const Json& input, const std::string& id = "", bool failed = false) {
  Json event = {{"hook_event_name", failed ? "PostToolUseFailure" : "PostToolUse"}, {"tool_name", tool},
                {"tool_input", input}};
  if (!id.empty()) event["tool_use_id"] = id;
  return event;
}

Json kind(const std::string& name) { return {{"hook_event_name", name}}; }

struct ObserveCase {
  const char* name;
  std::vector<Step> steps;
  Json expected;  // keys of the stored record
};
void PrintTo(const ObserveCase& c, std::ostream* os) { *os << c.name; }

// Hub is already a GoogleTest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class Observe : public Hub, public ::testing::WithParamInterface<ObserveCase> {};

TEST_P(Observe, StoredRecord) {
  add_session("s1");
  Json row = {{"id", "s1"}, {"project", project_.string()}};
  // Each step runs in a database call of its own, so a count can grow only through the stored
  // record. Afterwards just the keys named by the case are compared.
  for (const auto& step : GetParam().steps)
    hub().db([&](Connection& c) { guard::observe(c, row, step.event, NOW + step.at); });
  auto s = hub().db([&](Connection& c) { return guard::read(c, "s1"); });
  for (const auto& [key, value] : GetParam().expected.items()) EXPECT_EQ(s[key], value) << key;
}

const Json BASH = {{"command", "ls"}, {"cwd", "src"}};

// The calls come one second apart, which lets a case tell the first from the last: three identical
// ones leave lastTool at NOW, because repeating a call is not progress.
std::vector<Step> repeated(int times, const Json& event) {
  std::vector<Step> steps;
  for (int i = 0; i < times; ++i) steps.push_back({event, static_cast<double>(i)});
  return steps;
}

// Ids 0 (first), then `newer` others, then 0 again.
std::vector<Step> receipt_window(int newer) {
  // With 63 ids in between, id-0 is still among the 64 remembered, so its return is ignored and
  // lastTool stays at NOW + 1. With 64 it has dropped out and counts as new, which moves lastTool
  // to NOW + 2.
  std::vector<Step> steps = {{finished("Read", Json::object(), "id-0"), 0}};
  // Each call has its own input, so none continues the repeat count and each one moves lastTool.
  for (int i = 1; i <= newer; ++i) steps.push_back({finished("Read", {{"n", i}}, "id-" + std::to_string(i)), 1});
  steps.push_back({finished("Read", Json::object(), "id-0"), 2});
  return steps;
}

// A call that differs from the last one sets the repeat count to 1 and drops earlier errors: a
// failed Bash followed by a failed Grep leaves one error. StopFailure adds an error but touches
// neither the repeat count nor lastTool. The end of a compaction grants 90 seconds from its own
// time, so 20 gives 110 and 250 gives 340; a SessionStart at 400 moves nothing, and one without a
// compaction grants nothing. Coordination counts only with the full tool prefix and only when the
// call succeeded.
INSTANTIATE_TEST_SUITE_P(
    LoopGuard, Observe,
    ::testing::Values(
        ObserveCase{"threeIdenticalCalls", repeated(3, finished("Bash", BASH)),
                    {{"repeatCount", 3}, {"errors", 0}, {"lastTool", NOW}}},
        ObserveCase{"reorderedKeysContinue",
                    {{finished("Bash", {{"cwd", "src"}, {"command", "ls"}})}, {finished("Bash", BASH), 1}},
                    {{"repeatCount", 2}, {"lastTool", NOW}}},
        ObserveCase{"changedValueStartsAgain",
                    {{finished("Bash", BASH)}, {finished("Bash", {{"command", "ls -a"}, {"cwd", "src"}}), 1}},
                    {{"repeatCount", 1}, {"lastTool", NOW + 1}}},
        ObserveCase{"failedCallsCountBoth", repeated(5, finished("Bash", BASH, "", true)),
                    {{"repeatCount", 5}, {"errors", 5}}},
        ObserveCase{"differentCallClearsErrors",
                    {{finished("Bash", BASH, "", true)}, {finished("Grep", BASH, "", true), 1}},
                    {{"repeatCount", 1}, {"errors", 1}}},
        ObserveCase{"successfulCoordination", {{finished("mcp__quorvel__report", BASH), 4}},
                    {{"lastCoordination", NOW + 4}, {"repeatCount", 1}}},
        ObserveCase{"failedCoordinationIsNoProgress", {{finished("mcp__quorvel__report", BASH, "", true), 4}},
                    {{"lastCoordination", 0}, {"errors", 1}}},
        ObserveCase{"unprefixedReportIsNoCoordination", {{finished("report", BASH), 4}}, {{"lastCoordination", 0}}},
        ObserveCase{"stopFailureAddsAnError",
                    {{finished("Bash", BASH)}, {finished("Bash", BASH), 1}, {kind("StopFailure"), 2}},
                    {{"repeatCount", 2}, {"errors", 1}, {"lastTool", NOW}}},
        ObserveCase{"repeatedReceiptIsIgnored", repeated(2, finished("Bash", BASH, "toolu_1")),
                    {{"repeatCount", 1}, {"receipts", {"toolu_1"}}}},
        ObserveCase{"receiptOutsideWindowCountsAgain", receipt_window(64), {{"repeatCount", 1}, {"lastTool", NOW + 2}}},
        ObserveCase{"receiptInsideWindowIsIgnored", receipt_window(63), {{"lastTool", NOW + 1}}},
        ObserveCase{"emptyIdCountsEveryTime", repeated(3, finished("Bash", BASH, "")), {{"repeatCount", 3}}},
        ObserveCase{"promptIsProgress", {{kind("UserPromptSubmit"), 7}}, {{"lastPrompt", NOW + 7}}},
        ObserveCase{"compactionGrace",
                    {{kind("PreCompact"), 0}, {kind("PostCompact"), 20}, {kind("SessionStart"), 400}},
                    {{"compactUntil", NOW + 110}}},
        ObserveCase{"lateCompactEndMovesGraceOut", {{kind("PreCompact"), 0}, {kind("PostCompact"), 250}},
                    {{"compactUntil", NOW + 340}}},
        ObserveCase{"sessionStartWithoutCompaction", {{kind("SessionStart"), 5}}, {{"compactUntil", 0}}},
        ObserveCase{"otherKindsChangeNothing", {{kind("PreToolUse")}, {kind("Stop")}, {Json::object()}},
                    {{"repeatCount", 0}, {"repeatKey", nullptr}, {"lastPrompt", 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

class LoopGuardStore : public Hub {
 protected:
  // The rows the guard takes as its session argument. This hides the query helper of the base
  // class, which is why queries in these tests are written as Hub::row.
  Json row(const std::string& sid) { return {{"id", sid}, {"project", project_.string()}}; }
  void observe(const std::string& sid, const Json& event, double at = NOW) {
    hub().db([&](Connection& c) { guard::observe(c, row(sid), event, at); });
  }
  // Goes past guard::read, which fills gaps with defaults, so a test can see the exact text stored
  // or a null when there is no row.
  Json stored(const std::string& sid) { return Hub::row("SELECT body FROM guard_states WHERE session_id=?", {sid}); }
  void put_state(const std::string& sid, const Json& state) {
    hub().db([&](Connection& c) { guard::write(c, sid, state); });
  }
  // Writes the table directly, without the checks and the journal record that saving through the
  // action brings.
  void put_policy(const Json& changes) {
    sql("INSERT OR REPLACE INTO guard_policies VALUES(?,?,?)",
        {project_.string(), 3, platform::json_text(policy_with(changes))});
  }
  Json act(const Json& body) { return guard::action(hub(), project_.string(), body); }
  // Turns the outcome into one string to compare: empty when the action was accepted, the sentence
  // of a UserError, or the word missing before that of a NotFound, so the two kinds cannot be
  // confused.
  std::string refusal(const Json& body) {
    try {
      act(body);
    } catch (const UserError& refused) {
      return refused.sentence;
    } catch (const NotFound& missing) {
      return "missing " + missing.sentence;
    }
    return "";
  }
  // The vault's control records; none while nothing made the vault.
  std::vector<Json> records() {
    if (!fs::exists(project_ / ".quorvel" / "vault" / "vault.sqlite3")) return {};
    return vault_rows("SELECT * FROM records WHERE kind='control' ORDER BY seq");
  }
};

// The digest covers the tool name and input as compact JSON with the keys sorted at every depth
// and other than ASCII characters escaped, the emoji as a surrogate pair. Sorting lets calls with
// reordered keys count as identical. Any change to this text would give calls new keys, and
// running counts would start again.
TEST_F(LoopGuardStore, RepeatKeyIsTheDigestOfTheCanonicalText) {
  add_session("s1");
  Json input = {{"z", {{"b", 1}, {"a", "\xc3\xa9\xf0\x9f\x98\x80"}}}, {"a", Json::array({true, nullptr})}};
  observe("s1", finished("Bash", input));
  const std::string text = "[\"Bash\",{\"a\":[true,null],\"z\":{\"a\":\"\\u00e9\\ud83d\\ude00\",\"b\":1}}]";
  auto s = hub().db([&](Connection& c) { return guard::read(c, "s1"); });
  EXPECT_EQ(s["repeatKey"], platform::crypto::sha256_hex(text));
}

// Without the early return this call would count as a new one, since the record has no repeat key
// yet, and lastTool would move to NOW + 50. The stored text must stay the same to the letter.
TEST_F(LoopGuardStore, ARepeatedReceiptStoresNothing) {
  add_session("s1");
  put_state("s1", state_with({{"receipts", {"toolu_9"}}}));
  auto before = stored("s1");
  observe("s1", finished("Bash", BASH, "toolu_9"), NOW + 50);
  EXPECT_EQ(stored("s1"), before);
}

TEST_F(LoopGuardStore, ReadLaysTheStoredBodyOverABlankRecord) {
  add_session("s1");
  EXPECT_EQ(hub().db([&](Connection& c) { return guard::read(c, "s1"); }), guard::blank());
  EXPECT_TRUE(stored("s1").is_null()) << "a read creates no row";
  // A body with one known key and one unknown key: the gaps are filled from the blank record, and
  // the unknown key is carried along.
  sql("INSERT INTO guard_states VALUES('s1',?)", {R"({"level":"steering","extra":[1]})"});
  auto s = hub().db([&](Connection& c) { return guard::read(c, "s1"); });
  EXPECT_EQ(s["level"], "steering");
  EXPECT_EQ(s["receipts"], Json::array());
  EXPECT_EQ(s["extra"], Json::array({1}));
  // A Stop event changes no counter, but it writes the record back, and the unknown key has to
  // survive that as well.
  observe("s1", kind("Stop"));
  EXPECT_NE(stored("s1")["body"].get<std::string>().find("\"extra\": [1]"), std::string::npos);
  // Each call must give a record of its own; with a shared one, a receipt added for one session
  // would show up in the others.
  auto a = guard::blank();
  a["receipts"].push_back("x");
  EXPECT_EQ(guard::blank()["receipts"], Json::array());
}

// The switch turns off judging, not recording. The counts stay current, so a guard switched on
// again starts from what really happened.
TEST_F(LoopGuardStore, ObservationGoesOnWithTheGuardOff) {
  add_session("s1");
  put_policy({{"enabled", false}});
  observe("s1", finished("Bash", BASH));
  auto s = hub().db([&](Connection& c) { return guard::read(c, "s1"); });
  EXPECT_EQ(s["repeatCount"], 1);
}

// An empty level means that no record is stored. No tool means the question is asked without
// naming one, and no refusal means the answer is to go ahead.
struct RestrictionCase {
  const char* name;
  std::string level;
  Json policy;
  std::optional<std::string> tool;
  std::optional<std::string> refusal;
};
void PrintTo(const RestrictionCase& c, std::ostream* os) { *os << c.name; }

class Restriction : public LoopGuardStore, public ::testing::WithParamInterface<RestrictionCase> {};

TEST_P(Restriction, Answer) {
  const auto& c = GetParam();
  add_session("s1");
  put_policy(c.policy);
  if (!c.level.empty()) put_state("s1", state_with({{"level", c.level}, {"reason", REPEAT}}));
  auto answer = hub().db([&](Connection& db) { return guard::restriction(db, row("s1"), c.tool); });
  EXPECT_EQ(answer, c.refusal);
}

// A constrained session may use only listed tools, matched by their full name: ask_owner passes
// with its prefix and is refused without it, and a question that names no tool is refused too. A
// stopped session is refused even Read. Switching the guard off lifts the restriction, although
// the stored level remains stopped.
INSTANTIATE_TEST_SUITE_P(
    LoopGuard, Restriction,
    ::testing::Values(
        RestrictionCase{"neverStored", "", {}, std::nullopt, std::nullopt},
        RestrictionCase{"steeringAnyTool", "steering", {}, "Bash", std::nullopt},
        RestrictionCase{"constrainedRead", "constrained", {}, "Read", std::nullopt},
        RestrictionCase{"constrainedGrep", "constrained", {}, "Grep", std::nullopt},
        RestrictionCase{"constrainedAskOwner", "constrained", {}, "mcp__quorvel__ask_owner", std::nullopt},
        RestrictionCase{"constrainedReport", "constrained", {}, "mcp__quorvel__report", std::nullopt},
        RestrictionCase{"constrainedUnprefixed", "constrained", {}, "ask_owner", CONSTRAINED + REPEAT},
        RestrictionCase{"constrainedDelegate", "constrained", {}, "mcp__quorvel__delegate", CONSTRAINED + REPEAT},
        RestrictionCase{"constrainedSandbox", "constrained", {}, "mcp__quorvel__sandbox_exec", CONSTRAINED + REPEAT},
        RestrictionCase{"constrainedNoTool", "constrained", {}, std::nullopt, CONSTRAINED + REPEAT},
        RestrictionCase{"stoppedRead", "stopped", {}, "Read", STOPPED},
        RestrictionCase{"stoppedNoTool", "stopped", {}, std::nullopt, STOPPED},
        RestrictionCase{"stoppedGuardOff", "stopped", {{"enabled", false}}, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopGuardStore, NoticeTexts) {
  add_session("s1");
  auto notice = [&] { return hub().db([&](Connection& c) { return guard::notice(c, row("s1")); }); };
  EXPECT_EQ(notice(), "");
  put_state("s1", state_with({{"level", "steering"}, {"reason", ERRORS}}));
  EXPECT_EQ(notice(),
            "\nQUORVEL LOOP GUARD \xe2\x80\x94 steering: Repeated operation errors without progress. Stop repeating the "
            "same approach. Inspect the current evidence, save a short plan and ask the owner for direction. This "
            "does not authorize new work.\n");
  // With the guard off even a stopped session gets no notice, in line with the restriction, which
  // is lifted then too.
  put_policy({{"enabled", false}});
  put_state("s1", state_with({{"level", "stopped"}, {"reason", ERRORS}}));
  EXPECT_EQ(notice(), "");
}

struct SaveCase {
  const char* name;
  Json body;  // over a valid save of version 0
  std::string refusal;
};
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class SaveRefusal : public LoopGuardStore, public ::testing::WithParamInterface<SaveCase> {};

// A request that would be accepted as it stands, so a refusal comes from what the case lays over
// it. Version 0 is the right one while no policy has been saved.
Json valid_save() { return {{"action", "save"}, {"policy", guard::default_policy()}, {"version", 0}}; }

Json with_setting(const char* key, const Json& value) {
  auto body = valid_save();
  body["policy"][key] = value;
  return body;
}

TEST_P(SaveRefusal, StoresAndJournalsNothing) {
  Json body = valid_save();
  // update replaces top-level keys as a whole. A case that brings its own policy therefore has to
  // list all six settings, unless a missing one is its point.
  if (GetParam().body.is_object()) body.update(GetParam().body);
  EXPECT_EQ(refusal(body), GetParam().refusal);
  EXPECT_TRUE(Hub::row("SELECT * FROM guard_policies").is_null());
  EXPECT_TRUE(records().empty());
}

// Used for a request of the wrong shape: an unknown action, a policy that is no object, or one
// with a key too few or too many. Wrong values inside a complete policy get one of the next two
// sentences.
const std::string COMPLETE = "Save the complete loop-guard settings.";
const std::string SWITCH = "Choose an enabled/disabled setting.";
const std::string THRESHOLD = "Choose a valid loop-guard threshold.";
const std::string STALE = "Loop-guard settings changed. Refresh before saving.";

// Takes only the policy out of a full request, so that laying it over the valid one leaves action
// and version alone.
Json policy_of(const Json& body) { return Json{{"policy", body["policy"]}}; }

// The numbers lie one step outside each range: 2 and 101 for the repeat limit, 999 and 1000001 for
// the rate, 59 and 3601 for the window. Limits must be written as whole numbers, so 8.0, 1e4, true
// and the text 8 are all refused. The huge value is the largest unsigned 64-bit number, which a
// careless conversion to a signed type would turn into -1. Where both a limit and the switch are
// wrong, the limit's sentence is returned.
INSTANTIATE_TEST_SUITE_P(
    LoopGuard, SaveRefusal,
    ::testing::Values(
        SaveCase{"noAction", {{"action", nullptr}}, COMPLETE},
        SaveCase{"otherAction", {{"action", "forget"}}, COMPLETE},
        SaveCase{"policyNotObject", {{"policy", "all"}}, COMPLETE},
        SaveCase{"missingHardStop", {{"policy", {{"enabled", true}, {"repeatedToolLimit", 8}, {"errorStormLimit", 5},
                                                 {"outputTokensPerMinute", 60000}, {"progressWindowSeconds", 300}}}},
                 COMPLETE},
        SaveCase{"versionInside", policy_of(with_setting("version", 0)), COMPLETE},
        SaveCase{"repeatLimitTwo", policy_of(with_setting("repeatedToolLimit", 2)), THRESHOLD},
        SaveCase{"repeatLimit101", policy_of(with_setting("repeatedToolLimit", 101)), THRESHOLD},
        SaveCase{"errorLimitTwo", policy_of(with_setting("errorStormLimit", 2)), THRESHOLD},
        SaveCase{"rate999", policy_of(with_setting("outputTokensPerMinute", 999)), THRESHOLD},
        SaveCase{"rate1000001", policy_of(with_setting("outputTokensPerMinute", 1000001)), THRESHOLD},
        SaveCase{"window59", policy_of(with_setting("progressWindowSeconds", 59)), THRESHOLD},
        SaveCase{"window3601", policy_of(with_setting("progressWindowSeconds", 3601)), THRESHOLD},
        SaveCase{"limitTrue", policy_of(with_setting("repeatedToolLimit", true)), THRESHOLD},
        SaveCase{"limitEightPointZero", policy_of(with_setting("repeatedToolLimit", 8.0)), THRESHOLD},
        SaveCase{"limitDigitsAsText", policy_of(with_setting("repeatedToolLimit", "8")), THRESHOLD},
        SaveCase{"limitHuge", policy_of(with_setting("repeatedToolLimit", 18446744073709551615ull)), THRESHOLD},
        SaveCase{"rateWithExponent", {{"policy", platform::parse_json(
                                                     R"({"enabled":true,"hardStop":false,"repeatedToolLimit":8,
                                                     "errorStormLimit":5,"outputTokensPerMinute":1e4,
                                                     "progressWindowSeconds":300})")}},
                 THRESHOLD},
        SaveCase{"enabledOne", policy_of(with_setting("enabled", 1)), SWITCH},
        SaveCase{"enabledText", policy_of(with_setting("enabled", "true")), SWITCH},
        SaveCase{"firstBadKeyDecides", {{"policy", {{"repeatedToolLimit", 2}, {"enabled", 1}, {"hardStop", false},
                                                    {"errorStormLimit", 5}, {"outputTokensPerMinute", 60000},
                                                    {"progressWindowSeconds", 300}}}},
                 THRESHOLD},
        SaveCase{"staleVersion", {{"version", 1}}, STALE},
        SaveCase{"missingVersion", {{"version", nullptr}}, STALE},
        SaveCase{"resetWithoutSession", {{"action", "reset"}}, "missing 'sessionId'"},
        SaveCase{"resetOfNoSession", {{"action", "reset"}, {"sessionId", "nobody"}},
                 "This agent session belongs to a different project or is unavailable."},
        SaveCase{"resetWithNumberId", {{"action", "reset"}, {"sessionId", 7}},
                 "This agent session belongs to a different project or is unavailable."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoopGuardStore, SaveStoresTheNextVersionAndJournalsFirst) {
  Json saved = guard::default_policy();
  // This rate and the window below sit exactly on the ends of their ranges and must be accepted.
  saved["outputTokensPerMinute"] = 1000;
  saved["progressWindowSeconds"] = 3600;
  auto view = act({{"action", "save"}, {"policy", saved}, {"version", 0}});
  EXPECT_EQ(view["version"], 1);
  EXPECT_EQ(view["outputTokensPerMinute"], 1000);
  // The first save raised the version to 1, so a second one that still says 0 comes from an
  // outdated view and would overwrite settings its sender never saw. It leaves no journal record
  // either, hence two records after three attempts.
  EXPECT_EQ(refusal({{"action", "save"}, {"policy", saved}, {"version", 0}}), STALE);
  EXPECT_EQ(act({{"action", "save"}, {"policy", saved}, {"version", 1}})["version"], 2);
  auto stored = Hub::row("SELECT * FROM guard_policies");
  EXPECT_EQ(stored["version"], 2);
  // The stored definition holds the settings alone; the version has its own column and is put
  // beside them only in the view and the journal.
  EXPECT_EQ(platform::parse_json(stored["definition"].get<std::string>()), saved);
  auto journal = records();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1]["title"], "Saved loop guard");
  EXPECT_EQ(journal[1]["agent"], "user");
  EXPECT_EQ(platform::parse_json(journal[1]["body"].get<std::string>()), (Json{{"policy", saved}, {"version", 2}}));
}

TEST_F(LoopGuardStore, ViewListsEverySessionOfTheProjectNewestFirst) {
  add_session("old", "closed");
  add_session("new", "working");
  add_session("foreign");
  // Sessions are added with the creation time t0, so the later t1 is what puts this one first.
  sql("UPDATE sessions SET created='t1' WHERE id='new'");
  // add_session uses the fixture's project for every row, so the foreign session has to be moved
  // afterwards.
  sql("UPDATE sessions SET project='/elsewhere' WHERE id='foreign'");
  put_state("old", state_with({{"level", "stopped"}, {"reason", REPEAT}, {"workHash", "ab"}}));
  auto view = guard::state(hub(), project_.string());
  EXPECT_EQ(view["version"], 0);
  EXPECT_EQ(view["enabled"], true);
  ASSERT_EQ(view["sessions"].size(), 2u);
  EXPECT_EQ(view["sessions"][0]["sessionId"], "new");
  EXPECT_EQ(view["sessions"][0]["level"], "healthy");
  EXPECT_EQ(view["sessions"][0]["sample"], nullptr);
  EXPECT_EQ(view["sessions"][1]["status"], "closed");
  EXPECT_EQ(view["sessions"][1]["level"], "stopped");
  // These keys serve the guard's own comparisons and stay out of the owner's view. The old session
  // has a workHash stored, so the check has something to find.
  for (const auto& entry : view["sessions"])
    for (const char* hidden : {"repeatKey", "workHash", "receipts"}) EXPECT_FALSE(entry.contains(hidden)) << hidden;
  EXPECT_EQ(view["detail"].get<std::string>().substr(0, 17), "Every 15 seconds,");
}

// The reset clears only the guard's judgement. The session stays closed and halted, since resuming
// it is a separate decision of the owner, and the journal record says so with
// manualControlsUnchanged.
TEST_F(LoopGuardStore, ResetBlanksTheStateAndLeavesTheSessionAsItWas) {
  add_session("s1", "closed", "coder", R"({"halted":true})");
  put_state("s1", state_with({{"level", "stopped"}, {"reason", REPEAT}, {"repeatCount", 9}}));
  EXPECT_EQ(act({{"action", "reset"}, {"sessionId", "s1"}}), (Json{{"reset", true}}));
  EXPECT_EQ(platform::parse_json(stored("s1")["body"].get<std::string>()), guard::blank());
  auto session = session_row("s1");
  EXPECT_EQ(session["status"], "closed");
  EXPECT_EQ(session["controls"], R"({"halted":true})");
  auto journal = records();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["title"], "Reset loop guard after inspection");
  EXPECT_EQ(journal[0]["run_id"], "s1");
  EXPECT_EQ(platform::parse_json(journal[0]["body"].get<std::string>()),
            (Json{{"sessionId", "s1"}, {"manualControlsUnchanged", true}}));
}

// Steering only advises, so its message goes out. The messages of the other two stay queued rather
// than fail, and need no new request once the level is down.
TEST_F(LoopGuardStore, TheDispatchLoopHoldsMessagesOfConstrainedAndStoppedSessions) {
  for (const std::string level : {"steering", "constrained", "stopped"}) {
    const auto sid = "s-" + level;
    add_session(sid);
    put_state(sid, state_with({{"level", level}, {"reason", REPEAT}}));
  }
  hub().enqueue("s-steering", "one", uuid(1));
  hub().enqueue("s-constrained", "two", uuid(2));
  hub().enqueue("s-stopped", "three", uuid(3));
  road().dispatch_pass();
  EXPECT_EQ(message_status(uuid(1)), "delivered");
  EXPECT_EQ(message_status(uuid(2)), "queued");
  EXPECT_EQ(message_status(uuid(3)), "queued");
  // A blank record is just what a reset stores; the very next pass then delivers the waiting
  // message.
  put_state("s-constrained", guard::blank());
  road().dispatch_pass();
  EXPECT_EQ(message_status(uuid(2)), "delivered") << "a reset lets the queue go on";
}

class LoopGuardBeat : public LoopGuardStore {
 protected:
  // Runs a single beat at a time chosen by the test, independent of the hub's clock. Beats here
  // come 15 seconds apart.
  void tick(double at = NOW) { guard::tick(road(), at); }
  std::string level(const std::string& sid) {
    return hub().db([&](Connection& c) { return guard::read(c, sid)["level"].get<std::string>(); });
  }
  // Returns the guard's entries in the session's event list, oldest first, so a test can count
  // level changes and read the reason for each.
  std::vector<Json> guard_events(const std::string& sid) {
    std::vector<Json> bodies;
    hub().db([&](Connection& c) {
      for (const auto& found : c.query("SELECT body FROM events WHERE session_id=? AND kind='guard' ORDER BY seq", {sid}))
        bodies.push_back(platform::parse_json(found.text("body")));
    });
    return bodies;
  }
};

// No hook event arrives between the beats, so the repeat count stays at 8 and the signal lasts.
// The levels are steering at 0 seconds, constrained at 15 and stopped at 30. The beat at 45 finds
// nothing to raise, which is why four beats leave three events and three journal records.
TEST_F(LoopGuardBeat, EscalatesOneLevelPerBeatAndTheHardStopCloses) {
  add_session("s1", "working");
  put_policy({{"hardStop", true}});
  put_state("s1", state_with({{"repeatCount", 8}}));
  std::vector<std::string> levels;
  for (int beat = 0; beat < 4; ++beat) {
    tick(NOW + 15 * beat);
    levels.push_back(level("s1"));
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"steering", "constrained", "stopped", "stopped"}));
  EXPECT_EQ(session_row("s1")["status"], "closed");
  auto events = guard_events("s1");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], (Json{{"level", "stopped"}, {"reason", REPEAT}, {"escalated", true}}));
  // The guard's own steps are journaled under harness, while the owner's saves and resets appear
  // under user.
  auto journal = vault_rows("SELECT * FROM records WHERE kind='control' AND agent='harness' ORDER BY seq");
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[2]["title"], "Loop guard stopped");
  EXPECT_EQ(journal[2]["run_id"], "s1");
}

TEST_F(LoopGuardBeat, WorkingCopyChangesCountAsProgressAfterTheFirstLook) {
  // The folder that add_session enters as the workspace; it does not exist until a test makes it.
  fs::create_directories(root_ / "ws");
  std::ofstream(root_ / "ws" / "app.js") << "1\n";
  add_session("s1", "working");
  tick(NOW);
  auto first = hub().db([&](Connection& c) { return guard::read(c, "s1"); });
  EXPECT_EQ(first["workHash"].get<std::string>().size(), 64u);
  // The first look has no earlier hash to compare with, so it only stores one. Counting it as
  // progress would credit the session with work it had not done.
  EXPECT_EQ(first["lastWork"], 0);
  // The stream is a temporary, so the file is written and closed before the beat reads it. Both
  // contents are two bytes long, so the size alone would not reveal the change.
  std::ofstream(root_ / "ws" / "app.js") << "2\n";
  tick(NOW + 15);
  EXPECT_EQ(hub().db([&](Connection& c) { return guard::read(c, "s1"); })["lastWork"], NOW + 15);
}

TEST_F(LoopGuardBeat, OutputTokensOfTheUsageTableDriveTheVelocity) {
  add_session("s1", "working");
  tick(NOW);
  // The rows are added up: 9000 and 6001 make 15001 tokens. The first beat sampled 0, so 15
  // seconds later this is 60004 a minute, just over the limit.
  sql("INSERT INTO usage(session_id,message_id,output_tokens) VALUES('s1','m1',9000),('s1','m2',6001)");
  tick(NOW + 15);
  EXPECT_EQ(level("s1"), "steering");
  EXPECT_EQ(guard_events("s1").at(0)["reason"], VELOCITY);
}

// An error in one session must not end the beat for the rest. It is reported on stderr with the
// session's id, and the good session still climbs one level in each of the two beats.
TEST_F(LoopGuardBeat, OneUnreadableSessionLeavesTheOthersJudged) {
  add_session("bad", "working");
  add_session("good", "working");
  add_session("shut", "maintenance");
  // Valid JSON but a list, so it cannot be laid over a blank record and reading it fails.
  sql("INSERT INTO guard_states VALUES('bad','[1]')");
  put_state("good", state_with({{"repeatCount", 8}}));
  put_state("shut", state_with({{"repeatCount", 8}}));
  ::testing::internal::CaptureStderr();
  tick(NOW);
  tick(NOW + 15);
  auto written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(level("good"), "constrained");
  EXPECT_EQ(hub().db([&](Connection& c) { return guard::read(c, "shut"); })["sample"], nullptr)
      << "a session under maintenance is skipped";
  // The body that could not be read is left as it was, not replaced by a blank record.
  EXPECT_EQ(Hub::row("SELECT body FROM guard_states WHERE session_id='bad'")["body"], "[1]");
  EXPECT_NE(written.find("loop guard of bad"), std::string::npos) << written;
}

}  // namespace
}  // namespace quorvel::testing

// The autonomy policy: stored document and defaults, the rule set of a submitted
// policy, the effective policy of a session, dispatch and capacity, the owner's form
// and its save.
#include "work/autonomy_policy.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <thread>

#include "platform/files.h"
#include "sessions/hub_fixture.h"
#include "support/refusal.h"

namespace quorvel::testing {
namespace {

namespace policy = work::autonomy_policy;

// A complete policy as the form sends it.
Json complete() {
  // The values are the defaults spelled out, so a test can change the one field it is about and
  // leave the rest acceptable.
  return {{"mode", "workspace"},      {"maxOpenSessions", 6},
          {"maxTools", 500},          {"maxSeconds", 7200},
          {"maxTurns", 50},           {"blockedTools", Json::array()},
          {"agents", Json::object()}, {"skipToolApprovals", false},
          {"allowLocalTests", false}};
}

// The helpers reach a policy by two routes: store writes a row directly, past the rules and the
// version check, while save goes through the component. That lets tests start from rows that a
// save would refuse, such as damaged ones.
class Autonomy : public Hub {
 protected:
  void SetUp() override { start(); }
  std::string project() const { return project_.string(); }
  // The default version 3 differs from the 0 of a project that never saved and from the 1 of a
  // first save, so a test can see where a version came from.
  void store(const std::string& definition, int version = 3) {
    sql("INSERT INTO autonomy_policies VALUES(?,?,?)", {project(), version, definition});
  }
  Json read() {
    return hub().db([&](Connection& c) { return policy::read(c, project()); });
  }
  Json effective(const std::string& agent) {
    return hub().db([&](Connection& c) {
      return policy::effective(c, Json{{"project", project()}, {"agent", agent}});
    });
  }
  // A null version leaves the key out of the body altogether, which is how a test sends a save
  // without any version.
  Json save(const Json& document, const Json& version) {
    Json body = {{"policy", document}, {"projectPath", project()}};
    if (!version.is_null()) body["version"] = version;
    return policy::save(hub(), project(), body);
  }
  std::vector<Json> journal() {
    return vault_rows("SELECT * FROM records WHERE title='Saved autonomy policy' ORDER BY seq");
  }
};

TEST_F(Autonomy, AProjectThatNeverSavedReadsAsTheDefaults) {
  auto record = read();
  // Comparing the text fixes the order of the keys as well as their values. Version 0 means that
  // nothing is stored.
  EXPECT_EQ(
      platform::json_text(record),
      "{\"version\": 0, \"mode\": \"workspace\", \"maxOpenSessions\": 6, \"maxTools\": 500, \"maxSeconds\": 7200, "
      "\"maxTurns\": 50, \"blockedTools\": [], \"agents\": {}, \"skipToolApprovals\": false, "
      "\"allowLocalTests\": false}");
  // The record must be a copy: changing it may affect neither the next read nor the shared
  // defaults.
  record["agents"]["x"] = Json::object();
  record["blockedTools"].push_back("Bash");
  EXPECT_EQ(read()["agents"], Json::object());
  EXPECT_EQ(policy::DEFAULT()["blockedTools"], Json::array());
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM autonomy_policies")["n"], 0);
}

TEST_F(Autonomy, AStoredDefinitionIsLaidOverTheDefaultsInPlace) {
  store(R"({"maxTurns": 10, "mode": "direct", "legacy": 1, "skipToolApprovals": true})");
  auto record = read();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // Known keys keep the position the defaults give them, whatever their order in the stored text,
  // and an unknown key such as legacy is kept at the end. The version comes from its own column,
  // not from the definition.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"version", "mode", "maxOpenSessions", "maxTools", "maxSeconds", "maxTurns",
                                      "blockedTools", "agents", "skipToolApprovals", "allowLocalTests", "legacy"}));
  EXPECT_EQ(record["version"], 3);
  EXPECT_EQ(record["mode"], "direct");
  EXPECT_EQ(record["maxTurns"], 10);
  EXPECT_EQ(record["allowLocalTests"], false);
  EXPECT_EQ(record["legacy"], 1);
  EXPECT_EQ(policy::state(hub(), project())["legacy"], 1);
}

TEST_F(Autonomy, ADamagedDefinitionFailsTheReadAndIsLeftAlone) {
  // This is valid JSON but not an object, so there is nothing to lay over the defaults. The read
  // fails instead of falling back to them.
  store("[1, 2]");
  EXPECT_THROW(read(), UserError);
  EXPECT_EQ(row("SELECT definition FROM autonomy_policies")["definition"], "[1, 2]");
}

struct RuleCase {
  std::string name;
  std::function<void(Json&)> change;  // applied to a complete policy
  std::string message;                // "" when accepted
};

class Rules : public ::testing::TestWithParam<RuleCase> {};

// Each case changes a complete policy and names the message of the first rule that it breaks. The
// saved agents are ada and byte, so an override for another id is refused.
TEST_P(Rules, FirstFailingRuleDecides) {
  const auto& c = GetParam();
  Json document = complete();
  c.change(document);
  Json body = {{"policy", document}};
  EXPECT_EQ(refusal([&] { policy::normalize(body, {"ada", "byte"}); }), c.message);
}

Json tool_list(int count) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) list.push_back("tool_" + std::to_string(i));
  return list;
}

// None of these agents is saved. 100 overrides pass the count and fail as unavailable, while 101
// are refused for their number, which shows that the count is checked first.
Json overrides(int count) {
  Json agents = Json::object();
  for (int i = 0; i < count; ++i) agents["agent" + std::to_string(i)] = Json::object();
  return agents;
}

const char* COMPLETE = "Save the complete project policy shown in this form.";
const char* LIMIT_TOOLS = "Choose a valid limit for maxTools.";
const char* TOOLS = "List up to 60 distinct named tools to block.";
const char* MODE = "Choose a supported autonomy mode.";
const char* UNKNOWN = "Unknown agent policy setting.";
const char* AGENTS = "Choose saved project agents for overrides.";
const char* UNAVAILABLE = "An override refers to an unavailable agent.";

// Cases that break two rules at once fix the order of the checks: local tests before skipped
// approvals, both before the limits, and the project's limits before the overrides. A limit must
// be an integer within its range: for maxSeconds 30 and 7200 pass, 29 and 7201 do not, and for
// maxTools true, 5.0, "5" and infinity are refused. A tool name starts with a letter, has at most
// 160 characters and is compared with its case.
INSTANTIATE_TEST_SUITE_P(
    Normalize, Rules,
    ::testing::Values(
        RuleCase{"complete", [](Json&) {}, ""},
        RuleCase{"booleansMayBeLeftOut",
                 [](Json& p) {
                   // Leaving out these two is accepted, unlike leaving out blockedTools or
                   // maxSeconds below.
                   p.erase("skipToolApprovals");
                   p.erase("allowLocalTests");
                 },
                 ""},
        RuleCase{"versionIsExtra", [](Json& p) { p["version"] = 1; }, COMPLETE},
        RuleCase{"modesIsExtra", [](Json& p) { p["modes"] = Json::object(); }, COMPLETE},
        RuleCase{"blockedToolsMissing", [](Json& p) { p.erase("blockedTools"); }, COMPLETE},
        RuleCase{"limitMissing", [](Json& p) { p.erase("maxSeconds"); }, COMPLETE},
        RuleCase{"notAnObject", [](Json& p) { p = Json::array(); }, COMPLETE},
        RuleCase{"localTestsAsNumber", [](Json& p) { p["allowLocalTests"] = 1; },
                 "Choose whether routine local tests may run."},
        RuleCase{"skipAsNull", [](Json& p) { p["skipToolApprovals"] = nullptr; },
                 "Choose whether to skip tool approvals."},
        RuleCase{"localTestsBeforeSkip",
                 [](Json& p) {
                   // 0 is not accepted as false, nor "yes" as true. With both fields wrong, the
                   // one about local tests is reported.
                   p["allowLocalTests"] = 0;
                   p["skipToolApprovals"] = "yes";
                 },
                 "Choose whether routine local tests may run."},
        RuleCase{"booleansBeforeLimits",
                 [](Json& p) {
                   p["skipToolApprovals"] = 0;
                   p["maxTools"] = 0;
                 },
                 "Choose whether to skip tool approvals."},
        RuleCase{"secondsLowest", [](Json& p) { p["maxSeconds"] = 30; }, ""},
        RuleCase{"secondsHighest", [](Json& p) { p["maxSeconds"] = 7200; }, ""},
        RuleCase{"secondsBelow", [](Json& p) { p["maxSeconds"] = 29; }, "Choose a valid limit for maxSeconds."},
        RuleCase{"secondsAbove", [](Json& p) { p["maxSeconds"] = 7201; }, "Choose a valid limit for maxSeconds."},
        RuleCase{"turnsZero", [](Json& p) { p["maxTurns"] = 0; }, "Choose a valid limit for maxTurns."},
        RuleCase{"toolsAsBoolean", [](Json& p) { p["maxTools"] = true; }, LIMIT_TOOLS},
        RuleCase{"toolsWithFraction", [](Json& p) { p["maxTools"] = 5.0; }, LIMIT_TOOLS},
        RuleCase{"toolsAsText", [](Json& p) { p["maxTools"] = "5"; }, LIMIT_TOOLS},
        RuleCase{"toolsBeyondAnyInteger", [](Json& p) { p["maxTools"] = 18446744073709551615ULL; }, LIMIT_TOOLS},
        RuleCase{"toolsInfinite", [](Json& p) { p["maxTools"] = platform::parse_json("1e400"); }, LIMIT_TOOLS},
        RuleCase{"sessionsSeven", [](Json& p) { p["maxOpenSessions"] = 7; },
                 "Choose a valid limit for maxOpenSessions."},
        RuleCase{"firstLimitInOrderIsNamed",
                 [](Json& p) {
                   // Both limits are out of range, and maxTools is the one named: the check
                   // follows its own order, in which maxTools comes before maxTurns.
                   p["maxTurns"] = 99;
                   p["maxTools"] = 0;
                 },
                 LIMIT_TOOLS},
        RuleCase{"modeOutside", [](Json& p) { p["mode"] = "free"; }, MODE},
        RuleCase{"modeCapitalised", [](Json& p) { p["mode"] = "Direct"; }, MODE},
        RuleCase{"modeAsList", [](Json& p) { p["mode"] = Json::array({"direct"}); }, MODE},
        RuleCase{"modeAsNumber", [](Json& p) { p["mode"] = 1; }, MODE},
        RuleCase{"sixtyTools", [](Json& p) { p["blockedTools"] = tool_list(60); }, ""},
        RuleCase{"sixtyOneTools", [](Json& p) { p["blockedTools"] = tool_list(61); }, TOOLS},
        RuleCase{"repeatedTool", [](Json& p) { p["blockedTools"] = {"Bash", "Bash"}; }, TOOLS},
        RuleCase{"caseMakesToolsDistinct", [](Json& p) { p["blockedTools"] = {"Bash", "bash"}; }, ""},
        RuleCase{"toolNamePunctuation", [](Json& p) { p["blockedTools"] = {"mcp__quorvel__team", "a.b:c-d_e"}; }, ""},
        RuleCase{"emptyToolName", [](Json& p) { p["blockedTools"] = {""}; }, TOOLS},
        RuleCase{"toolStartsWithDigit", [](Json& p) { p["blockedTools"] = {"1tool"}; }, TOOLS},
        RuleCase{"toolStartsWithUnderscore", [](Json& p) { p["blockedTools"] = {"_tool"}; }, TOOLS},
        RuleCase{"toolWithSpace", [](Json& p) { p["blockedTools"] = {"my tool"}; }, TOOLS},
        RuleCase{"toolWithNul", [](Json& p) { p["blockedTools"] = {std::string("Ba\0sh", 5)}; }, TOOLS},
        RuleCase{"toolNotText", [](Json& p) { p["blockedTools"] = {7}; }, TOOLS},
        RuleCase{"toolOf160", [](Json& p) { p["blockedTools"] = {std::string(160, 'a')}; }, ""},
        RuleCase{"toolOf161", [](Json& p) { p["blockedTools"] = {std::string(161, 'a')}; }, TOOLS},
        RuleCase{"blockedToolsAsText", [](Json& p) { p["blockedTools"] = "Bash"; }, TOOLS},
        RuleCase{"emptyOverride", [](Json& p) { p["agents"] = {{"ada", Json::object()}}; }, ""},
        RuleCase{"fullOverride",
                 [](Json& p) {
                   // An override may carry these five settings. maxOpenSessions and
                   // skipToolApprovals belong to the project alone and are refused in an override
                   // as unknown.
                   p["agents"] = {{"ada",
                                   {{"mode", "direct"},
                                    {"maxTools", 5},
                                    {"maxSeconds", 60},
                                    {"maxTurns", 2},
                                    {"blockedTools", {"Bash"}}}}};
                 },
                 ""},
        RuleCase{"overrideOfUnsavedAgent", [](Json& p) { p["agents"] = {{"ghost", Json::object()}}; }, UNAVAILABLE},
        RuleCase{"overrideIdComparedExactly", [](Json& p) { p["agents"] = {{"Ada", Json::object()}}; }, UNAVAILABLE},
        RuleCase{"overrideWithOpenSessions", [](Json& p) { p["agents"] = {{"ada", {{"maxOpenSessions", 2}}}}; },
                 UNKNOWN},
        RuleCase{"overrideWithSkip", [](Json& p) { p["agents"] = {{"ada", {{"skipToolApprovals", true}}}}; }, UNKNOWN},
        RuleCase{"overrideNotAnObject", [](Json& p) { p["agents"] = {{"ada", 5}}; }, UNKNOWN},
        RuleCase{"overrideBadLimit", [](Json& p) { p["agents"] = {{"byte", {{"maxTurns", 51}}}}; },
                 "Choose a valid limit for maxTurns."},
        RuleCase{"agentsAsList", [](Json& p) { p["agents"] = Json::array(); }, AGENTS},
        RuleCase{"hundredOverridesReachTheAgentCheck", [](Json& p) { p["agents"] = overrides(100); }, UNAVAILABLE},
        RuleCase{"hundredAndOneOverrides", [](Json& p) { p["agents"] = overrides(101); }, AGENTS},
        RuleCase{"projectSettingBeforeOverrides",
                 [](Json& p) {
                   p["agents"] = {{"ghost", Json::object()}};
                   p["maxTurns"] = 0;
                 },
                 "Choose a valid limit for maxTurns."}),
    [](const auto& info) { return info.param.name; });

TEST(Normalize, LeftOutBooleansTakeTheGivenDefaultsAndNothingElseChanges) {
  Json document = complete();
  document.erase("skipToolApprovals");
  document.erase("allowLocalTests");
  document["blockedTools"] = {"b", "a", "B"};
  document["agents"] = {{"ada", {{"maxTools", 900 - 899}}}};
  // The last two arguments fill in the missing booleans, which is how a save can keep stored
  // values. They differ here, so a mix-up of the two would show.
  auto result = policy::normalize({{"policy", document}}, {"ada"}, true, false);
  EXPECT_EQ(result["skipToolApprovals"], true);
  EXPECT_EQ(result["allowLocalTests"], false);
  // The blocked tools keep the order of the form, and b and B are two different tools.
  EXPECT_EQ(result["blockedTools"], (Json{"b", "a", "B"}));
  EXPECT_EQ(result["agents"], (Json{{"ada", {{"maxTools", 1}}}}));
  // A body without a policy and one with a null policy are both answered like an incomplete
  // document, not with a type error.
  EXPECT_EQ(refusal([] { policy::normalize(Json::object(), {}); }), COMPLETE);
  EXPECT_EQ(refusal([] { policy::normalize(Json{{"policy", nullptr}}, {}); }), COMPLETE);
}

struct EffectiveCase {
  std::string name;
  Json project;    // settings laid over a complete policy
  Json override_;  // the override of agent "ada"; null: none
  Json expected;   // keys of the effective record that the case checks
};

// The fixture already derives from a gtest Test through Hub, so the parameter comes in by
// WithParamInterface; TestWithParam would bring a second Test base.
class Effective : public Autonomy, public ::testing::WithParamInterface<EffectiveCase> {};

TEST_P(Effective, ProjectAndOverrideCombine) {
  const auto& c = GetParam();
  Json document = complete();
  for (const auto& [key, value] : c.project.items()) document[key] = value;
  if (!c.override_.is_null()) document["agents"] = {{"ada", c.override_}};
  store(platform::json_text(document), 4);
  auto record = effective("ada");
  for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(record[key], value) << key;
}

// Limits take the lower of the two values: 10 in the project and 50 in the override give 10, so an
// override can tighten a limit but not raise it. The mode is different, for the override replaces
// it in either direction. Blocked tools are joined: {b, A} and {a, b} give A, a, b, without
// repeats and with the capital first, as its code is lower.
INSTANTIATE_TEST_SUITE_P(
    Combine, Effective,
    ::testing::Values(
        EffectiveCase{"overrideLowersTurns", Json::object(), {{"maxTurns", 10}}, {{"maxTurns", 10}}},
        EffectiveCase{"overrideCannotRaiseTurns", {{"maxTurns", 10}}, {{"maxTurns", 50}}, {{"maxTurns", 10}}},
        EffectiveCase{"overrideWithoutTurnsKeepsProject",
                      {{"maxTurns", 12}},
                      {{"maxTools", 3}},
                      {{"maxTurns", 12}, {"maxTools", 3}, {"maxSeconds", 7200}}},
        EffectiveCase{"overrideFreesTheMode", {{"mode", "direct"}}, {{"mode", "workspace"}}, {{"mode", "workspace"}}},
        EffectiveCase{"overrideTightensTheMode", Json::object(), {{"mode", "direct"}}, {{"mode", "direct"}}},
        EffectiveCase{"blockedToolsUnitedAndSortedByCode",
                      {{"blockedTools", {"b", "A"}}},
                      {{"blockedTools", {"a", "b"}}},
                      {{"blockedTools", {"A", "a", "b"}}}},
        EffectiveCase{
            "projectOnlyKeys",
            {{"maxOpenSessions", 2}, {"skipToolApprovals", true}, {"allowLocalTests", true}},
            {{"maxSeconds", 40}},
            {{"maxOpenSessions", 2}, {"skipToolApprovals", true}, {"allowLocalTests", true}, {"version", 4}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Autonomy, TheEffectiveRecordHasExactlyItsNineKeys) {
  // The key order differs from that of the stored policy, and agents is gone, because the entry
  // for this agent has already been applied.
  auto defaults = effective("ada");
  EXPECT_EQ(platform::json_text(defaults),
            "{\"mode\": \"workspace\", \"skipToolApprovals\": false, \"allowLocalTests\": false, "
            "\"maxOpenSessions\": 6, \"maxTools\": 500, \"maxSeconds\": 7200, \"maxTurns\": 50, "
            "\"blockedTools\": [], \"version\": 0}");
  Json document = complete();
  document["mode"] = "direct";
  document["maxTurns"] = 9;
  // ada takes its mode and the lower limit of 3 from its override. byte has none and keeps direct
  // and 9, so one agent's override does not reach another.
  document["agents"] = {{"ada", {{"mode", "reviewed"}, {"maxTurns", 3}}}};
  store(platform::json_text(document));
  EXPECT_EQ(effective("byte")["mode"], "direct");
  EXPECT_EQ(effective("byte")["maxTurns"], 9);
  EXPECT_EQ(effective("ada")["mode"], "reviewed");
  EXPECT_FALSE(effective("ada").contains("agents"));
}

struct DispatchCase {
  std::string name;
  std::string mode;
  int turns;
  std::string source;
  bool allowed;
};

class DispatchRule : public Autonomy, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchRule, ModeAndTurnLimit) {
  const auto& c = GetParam();
  Json document = complete();
  document["mode"] = c.mode;
  // With a limit of 10, a session that has taken 9 turns may have one more; at 10 it is refused,
  // and this holds for the owner's own messages too.
  document["maxTurns"] = 10;
  store(platform::json_text(document));
  Json session = {{"project", project()}, {"agent", "ada"}, {"turns", c.turns}};
  EXPECT_EQ(hub().db([&](Connection& db) { return policy::dispatch_allowed(db, session, c.source); }), c.allowed);
}

// In direct mode the source has to be exactly "user": goals, missions, triggers, agents and even
// "User" are held back. The reviewed and workspace cases let other sources through while turns
// remain.
INSTANTIATE_TEST_SUITE_P(Sources, DispatchRule,
                         ::testing::Values(DispatchCase{"directOwner", "direct", 0, "user", true},
                                           DispatchCase{"directOwnerBelowLimit", "direct", 9, "user", true},
                                           DispatchCase{"turnLimitHoldsOwner", "direct", 10, "user", false},
                                           DispatchCase{"turnLimitHoldsWorkspaceOwner", "workspace", 11, "user", false},
                                           DispatchCase{"directGoal", "direct", 0, "goal:g1", false},
                                           DispatchCase{"directMission", "direct", 0, "mission:m1", false},
                                           DispatchCase{"directStructured", "direct", 0, "structured:r1", false},
                                           DispatchCase{"directTrigger", "direct", 0, "trigger:t1", false},
                                           DispatchCase{"directAgentReport", "direct", 0, "quorvel-coding-head", false},
                                           DispatchCase{"directCapitalisedUser", "direct", 0, "User", false},
                                           DispatchCase{"reviewedTrigger", "reviewed", 9, "trigger:t1", true},
                                           DispatchCase{"workspaceAgent", "workspace", 0, "quorvel-god", true}),
                         [](const auto& info) { return info.param.name; });

struct CapacityCase {
  std::string name;
  int limit;
  std::vector<std::string> here;  // statuses of the project's sessions
  int elsewhere;                  // open sessions of another project
  bool allowed;
};

class Capacity : public Autonomy, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(Capacity, OpenSessionsCount) {
  const auto& c = GetParam();
  Json document = complete();
  document["maxOpenSessions"] = c.limit;
  store(platform::json_text(document));
  int n = 0;
  for (const auto& status : c.here) add_session("h" + std::to_string(++n), status);
  for (int i = 0; i < c.elsewhere; ++i)
    sql("INSERT INTO sessions(id,project,agent,status) VALUES(?,'/elsewhere','ada','idle')", {"e" + std::to_string(i)});
  EXPECT_EQ(hub().db([&](Connection& db) { return policy::capacity(db, project()); }), c.allowed);
}

// Two limits apply: the project's own maxOpenSessions and a total of six over all projects. One
// open session here and four elsewhere make five, so another may start; six elsewhere refuse a
// project that has none itself. A failed or closing session still holds its place, a closed or
// interrupted one does not.
INSTANTIATE_TEST_SUITE_P(Limits, Capacity,
                         ::testing::Values(CapacityCase{"empty", 1, {}, 0, true},
                                           CapacityCase{"failedHoldsItsPlace", 1, {"failed"}, 0, false},
                                           CapacityCase{"closingHoldsItsPlace", 1, {"closing"}, 0, false},
                                           CapacityCase{"closedFreesIt", 1, {"closed"}, 0, true},
                                           CapacityCase{"interruptedFreesIt", 1, {"interrupted"}, 0, true},
                                           CapacityCase{"sixOpenElsewhereRefuseEveryProject", 6, {}, 6, false},
                                           CapacityCase{"fiveOpenAllowBelowTheProjectLimit", 6, {"idle"}, 4, true},
                                           CapacityCase{
                                               "projectLimitReached", 3, {"idle", "working", "starting"}, 0, false}),
                         [](const auto& info) { return info.param.name; });

// The environment belongs to the whole process, so the variable is cleared before the first check
// and again at the end, or its value would reach later tests.
TEST_F(Autonomy, FormStateNamesTheProvidersThatMaySkipApprovals) {
  ::unsetenv("TAMSORIC_CODEX_HOME");
  auto form = policy::state(hub(), project());
  EXPECT_EQ(form["version"], 0);
  // The form gets the settings at the top level next to its extras, not nested under policy as in
  // the body of a save.
  EXPECT_FALSE(form.contains("policy"));
  EXPECT_EQ(form["modes"], policy::MODES());
  EXPECT_EQ(form["toolApprovalSettings"], true);
  EXPECT_EQ(form["skipApprovalProviders"], Json::array({"claude"}));
  EXPECT_TRUE(form["detail"].get<std::string>().starts_with("Skip tool approvals is a project-wide opt-in"));
  ::setenv("TAMSORIC_CODEX_HOME", "", 1);
  // An empty value counts as unset; a variable with content adds codex to the list.
  EXPECT_EQ(policy::state(hub(), project())["skipApprovalProviders"], Json::array({"claude"}));
  ::setenv("TAMSORIC_CODEX_HOME", "/somewhere", 1);
  EXPECT_EQ(policy::state(hub(), project())["skipApprovalProviders"], Json::array({"claude", "codex"}));
  ::unsetenv("TAMSORIC_CODEX_HOME");
}

TEST_F(Autonomy, FirstSaveStoresVersionOneSortedAndJournalsIt) {
  Json document = complete();
  document["mode"] = "direct";
  document["maxTurns"] = 10;
  document["blockedTools"] = {"b", "a"};
  // save is given no list of agents and finds the known ones itself, so this must be the full id
  // of an agent that the fixture provides.
  document["agents"] = {{"quorvel-coding-ada", {{"maxTools", 4}}}};
  auto answer = save(document, 0);
  EXPECT_EQ(answer["version"], 1);
  EXPECT_EQ(answer["mode"], "direct");
  EXPECT_EQ(answer["maxTurns"], 10);
  EXPECT_TRUE(answer.contains("detail"));
  auto stored = row("SELECT * FROM autonomy_policies");
  EXPECT_EQ(stored["version"], 1);
  // The stored text has its keys sorted at both levels, while the list of blocked tools keeps the
  // order it was sent in.
  EXPECT_EQ(stored["definition"],
            "{\"agents\": {\"quorvel-coding-ada\": {\"maxTools\": 4}}, \"allowLocalTests\": false, "
            "\"blockedTools\": [\"b\", \"a\"], \"maxOpenSessions\": 6, \"maxSeconds\": 7200, \"maxTools\": 500, "
            "\"maxTurns\": 10, \"mode\": \"direct\", \"skipToolApprovals\": false}");
  auto records = journal();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["kind"], "control");
  EXPECT_EQ(records[0]["agent"], "user");
  EXPECT_EQ(records[0]["status"], "recorded");
  EXPECT_EQ(records[0]["scope"], "project");
  // The journal's body is itself JSON text that carries the policy with its new version, so it has
  // to be parsed before its parts can be compared.
  auto body = platform::parse_json(records[0]["body"].get<std::string>());
  EXPECT_EQ(body["version"], 1);
  EXPECT_EQ(body["policy"]["blockedTools"], (Json{"b", "a"}));
  EXPECT_EQ(vault_rows("SELECT * FROM reads WHERE operation='save-autonomy-policy' AND agent='user'").size(), 1u);
  EXPECT_EQ(save(complete(), 1)["version"], 2);
}

TEST_F(Autonomy, StaleOrMissingVersionsAreRefusedBeforeTheDocument) {
  const char* stale = "Autonomy settings changed. Refresh before saving.";
  // The document is invalid on purpose: with a wrong version the answer is still the stale one,
  // and with the right version the limit is named. That shows that the version is checked first.
  Json invalid = complete();
  invalid["maxTurns"] = 0;
  // A version must be a number equal to the stored one, so an absent one, text and NaN are all
  // refused.
  EXPECT_EQ(refusal([&] { save(complete(), nullptr); }), stale);
  EXPECT_EQ(refusal([&] { save(complete(), "0"); }), stale);
  EXPECT_EQ(refusal([&] { save(complete(), std::numeric_limits<double>::quiet_NaN()); }), stale);
  EXPECT_EQ(refusal([&] { save(invalid, 1); }), stale);
  EXPECT_EQ(refusal([&] { save(invalid, 0); }), "Choose a valid limit for maxTurns.");
  Json ghost = complete();
  ghost["agents"] = {{"ghost", Json::object()}};
  EXPECT_EQ(refusal([&] { save(ghost, 0); }), UNAVAILABLE);
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM autonomy_policies")["n"], 0);
  // A refused save does not even create the vault database, so no journal entry can have been
  // started.
  EXPECT_FALSE(fs::exists(project_ / ".quorvel" / "vault" / "vault.sqlite3"));
}

// A stored version at the top of its range has no successor: refused, never wrapped round.
TEST_F(Autonomy, AStoredVersionWithoutASuccessorIsRefusedAsDamaged) {
  const long long highest = std::numeric_limits<long long>::max();
  // The save below names exactly this version, so it passes the check for stale versions and
  // reaches the step to the next one. The empty definition is an object with nothing to lay over
  // the defaults, so the version is what makes the row damaged.
  sql("INSERT INTO autonomy_policies VALUES(?,?,?)", {project(), highest, "{}"});
  EXPECT_EQ(refusal([&] { save(complete(), highest); }), "The saved autonomy policy is damaged.");
  EXPECT_EQ(row("SELECT version FROM autonomy_policies")["version"], highest);
  EXPECT_FALSE(std::filesystem::exists(project_ / ".quorvel" / "vault" / "vault.sqlite3"));
}

TEST_F(Autonomy, AFormThatLeavesOutTheBooleansKeepsTheirSavedValues) {
  Json document = complete();
  // Both are set to true, the opposite of the defaults, so the values in the second answer must
  // come from the stored row.
  document["skipToolApprovals"] = true;
  document["allowLocalTests"] = true;
  save(document, 0);
  Json partial = complete();
  partial.erase("skipToolApprovals");
  partial.erase("allowLocalTests");
  auto answer = save(partial, 1);
  EXPECT_EQ(answer["skipToolApprovals"], true);
  EXPECT_EQ(answer["allowLocalTests"], true);
}

TEST_F(Autonomy, OfTwoSavesWithOneVersionExactlyOneIsStored) {
  std::vector<std::string> outcomes(2);
  {
    // The inner block ends the lifetime of the jthreads, which joins them, so both outcomes are
    // complete before they are sorted. Each thread writes its own element.
    std::vector<std::jthread> savers;
    for (int i = 0; i < 2; ++i)
      savers.emplace_back([&, i] {
        Json document = complete();
        document["maxTurns"] = 10 + i;
        outcomes[i] = refusal([&] { save(document, 0); });
      });
  }
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"", "Autonomy settings changed. Refresh before saving."}));
  // Version 1 and a single journal entry show that the losing save wrote neither a row nor a
  // record.
  EXPECT_EQ(row("SELECT version FROM autonomy_policies")["version"], 1);
  EXPECT_EQ(journal().size(), 1u);
}

TEST_F(Autonomy, ASaveThatCannotJournalStoresNothing) {
  fs::create_directories(project_ / ".quorvel");
  // A file stands where the vault folder should be, so the journal entry cannot be written. The
  // policy row must not survive that failure, or a policy would be in force without a record of
  // it.
  platform::files::atomic_write(project_ / ".quorvel" / "vault", "not a folder");
  EXPECT_NE(refusal([&] { save(complete(), 0); }), "");
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM autonomy_policies")["n"], 0);
}

TEST(CheckTool, BareOrPrefixedNamesInThePolicyBlock) {
  // check_tool gets the bare name, while the policy may list it bare or with the prefix
  // mcp__quorvel__, and either form blocks it.
  Json blocked = {{"blockedTools", {"documents", "mcp__quorvel__team"}}};
  EXPECT_EQ(refusal([&] { policy::check_tool(blocked, "documents"); }),
            "This tool is blocked by the saved project or agent policy.");
  EXPECT_EQ(refusal([&] { policy::check_tool(blocked, "team"); }),
            "This tool is blocked by the saved project or agent policy.");
  EXPECT_EQ(refusal([&] { policy::check_tool(blocked, "Documents"); }), "");
  EXPECT_EQ(refusal([&] { policy::check_tool(blocked, "recall"); }), "");
  // A policy without the list blocks nothing.
  EXPECT_EQ(refusal([&] { policy::check_tool(Json::object(), "recall"); }), "");
}

}  // namespace
}  // namespace quorvel::testing

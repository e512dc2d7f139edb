// Usage budgets: the stored document, measured usage, the hold reason of a session,
// the owner's form and its save.
#include "work/usage_budgets.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "sessions/hub_fixture.h"
#include "support/refusal.h"
#include "support/scoped_variables.h"

namespace quorvel::testing {
namespace {

namespace budgets = work::usage_budgets;

// Both agents belong to the project's saved team: the form lists them and a save accepts entries
// for them, where an unknown name such as ghost is refused.
const char* ADA = "quorvel-coding-ada";
const char* BYTE = "quorvel-coding-byte";

// Tests build their state by writing sessions, usage, metrics and cost segments straight into the
// tables, then ask the budget functions what they make of it. The public part exists for the hold
// cases, whose lambdas work on a Budgets reference from outside the class and so could not reach
// protected helpers.
class Budgets : public Hub {
 public:
  using Hub::sql;
  using Hub::wall;

 protected:
  void SetUp() override { start(); }
  std::string project() const { return project_.string(); }

 public:
  // The turn count decides what may be missing: a session with no turns needs neither usage nor a
  // cost estimate, while one that has started is held without them when the matching limit is set.
  void session(const std::string& sid, const std::string& agent = ADA, int turns = 0,
               const std::string& status = "idle", const std::string& profile = "{}") {
    add_session(sid, status, agent);
    sql("UPDATE sessions SET turns=?,provider_profile=? WHERE id=?", {turns, profile, sid});
  }
  // The helper takes cache writes before cache reads, but the row stores reads first; keep the
  // swap when changing either list. The counter gives every row its own message id, m1, m2 and so
  // on, so that each call counts as a further provider message.
  void usage(const std::string& sid, int input, int output = 0, int cache_write = 0, int cache_read = 0) {
    sql("INSERT INTO usage VALUES(?,?,'model',?,?,?,?)",
        {sid, "m" + std::to_string(++messages_), input, output, cache_read, cache_write});
  }
  // The current estimate sits in the body and the highest one in cost_max, and a test can leave
  // out either. The sampled time is what the freshness check compares with wall().
  void metrics(const std::string& sid, double sampled, const Json& estimate, const Json& cost_max = nullptr,
               int resets = 0) {
    sql("INSERT INTO provider_metrics(session_id,sampled,body,cost_max,resets) VALUES(?,?,?,?,?)",
        {sid, sampled, platform::json_text(Json{{"estimatedCostUsd", estimate}}),
         cost_max.is_null() ? platform::sqlite::Param(nullptr) : platform::sqlite::Param(cost_max.get<double>()),
         resets});
  }
  // A session's cumulative cost is committed plus peak, so 3.0 and 1.5 give 4.5. A zero in
  // complete marks a history with a gap in it, which holds work under a cost limit even when the
  // sum is low.
  void segment(const std::string& sid, double committed, double peak, int complete = 1) {
    sql("INSERT INTO provider_cost_segments VALUES(?,?,?,?,0)", {sid, committed, peak, complete});
  }
  // Writes the row directly, past the form checks and the version match of a save. Replacing the
  // old row lets a test change a ceiling halfway through.
  void limits(const Json& document, int version = 2) {
    sql("INSERT OR REPLACE INTO usage_budgets VALUES(?,?,?)", {project(), version, platform::json_text(document)});
  }

 protected:
  // An empty agent name means the whole project.
  Json measured(const std::string& agent = "") {
    return hub().db([&](Connection& c) { return budgets::measured(c, project(), agent); });
  }
  // An empty optional becomes a null Json, so one expected value can stand for either a hold text
  // or no hold. Sample ages are counted back from the wall() value passed here.
  Json reason(const std::string& sid) {
    return hub().db([&](Connection& c) {
      auto held = budgets::reason(c, session_row(sid), wall());
      return held ? Json(*held) : Json();
    });
  }
  // A null version is left out of the body altogether, which is how the missing version is tested;
  // other values go in as given, text included.
  Json save(const Json& document, const Json& version) {
    Json body = {{"policy", document}, {"projectPath", project()}};
    if (!version.is_null()) body["version"] = version;
    return budgets::save(hub(), project(), body);
  }

  int messages_ = 0;
};

// Null stands for no limit, in the project's two fields as in an agent's entry.
Json document(const Json& tokens, const Json& cost, const Json& agents = Json::object()) {
  return {{"workTokens", tokens}, {"estimatedCostUsd", cost}, {"agents", agents}};
}

TEST_F(Budgets, AProjectThatNeverSavedReadsAsTheEmptyBudget) {
  auto record = hub().db([&](Connection& c) { return budgets::read(c, project()); });
  // Compared as text because the order of keys matters too: the version comes first. Version 0 is
  // also what a first save must send.
  EXPECT_EQ(platform::json_text(record),
            "{\"version\": 0, \"workTokens\": null, \"estimatedCostUsd\": null, \"agents\": {}}");
  // Changing the returned record must not reach the shared default, or the next project without a
  // saved budget would start with this agent in it.
  record["agents"]["x"] = 1;
  EXPECT_EQ(budgets::DEFAULT()["agents"], Json::object());
  EXPECT_EQ(hub().db([&](Connection& c) { return budgets::read(c, project()); })["agents"], Json::object());
  sql("INSERT INTO usage_budgets VALUES(?,4,?)",
      {project(), R"({"agents": {}, "estimatedCostUsd": 2.5, "workTokens": 9})"});
  // The stored keys keep their own order, with the version from its column put in front.
  EXPECT_EQ(platform::json_text(hub().db([&](Connection& c) { return budgets::read(c, project()); })),
            "{\"version\": 4, \"agents\": {}, \"estimatedCostUsd\": 2.5, \"workTokens\": 9}");
}

TEST_F(Budgets, NothingMeasuredGivesNullTotalsAndZeroCounts) {
  session("s1");
  EXPECT_EQ(platform::json_text(measured()),
            "{\"workTokens\": null, \"cacheReadTokens\": null, \"providerMessages\": 0, "
            "\"maximumObservedEstimateUsd\": null, \"observedCumulativeEstimateUsd\": null, "
            "\"sessionsWithIncompleteCostHistory\": 0, \"costResetsObserved\": 0, \"sessionsWithoutCostEstimate\": 0}");
  // One message of zero tokens turns the total from null into 0. Null means nothing was measured,
  // and the hold check depends on that difference.
  usage("s1", 0);
  EXPECT_EQ(measured()["workTokens"], 0);
  EXPECT_EQ(measured()["providerMessages"], 1);
}

// The project total is 100 + 20 + 5 for s1 plus 7 for s2, which makes 132; the 1000 cache reads
// are reported apart. Closed sessions count. The 500 tokens of x1 do not, although its agent is
// the same, because it belongs to another project.
TEST_F(Budgets, WorkTokensCountInputOutputAndCacheWritesAcrossEverySessionInScope) {
  session("s1", ADA, 1, "closed");
  session("s2", BYTE, 1);
  sql("INSERT INTO sessions(id,project,agent,status,turns) VALUES('x1','/elsewhere',?,'idle',1)", {ADA});
  usage("s1", 100, 20, 5, 1000);
  usage("s2", 7);
  usage("x1", 500);
  auto whole = measured();
  EXPECT_EQ(whole["workTokens"], 132);
  EXPECT_EQ(whole["cacheReadTokens"], 1000);
  EXPECT_EQ(whole["providerMessages"], 2);
  auto ada = measured(ADA);
  EXPECT_EQ(ada["workTokens"], 125);
  EXPECT_EQ(ada["cacheReadTokens"], 1000);
  EXPECT_EQ(measured("nobody")["workTokens"], nullptr);
}

// The cumulative 6.5 is 3.0 + 1.5 from s1 plus 0 + 2 from s3, whose segment is also the incomplete
// one. The maximum of 3.0 comes from s1, the one session here with a cost_max.
TEST_F(Budgets, CostEstimatesAddPeaksAcrossResetsAndCountWhatIsMissing) {
  session("s1", ADA, 2, "closed");
  session("s2", ADA, 0);
  session("s3", BYTE, 1);
  session("s4", BYTE, 3);
  metrics("s1", 1, 3.0, 3.0, 1);
  segment("s1", 3.0, 1.5);
  metrics("s4", 1, nullptr);
  segment("s3", 0, 2, 0);
  auto whole = measured();
  EXPECT_EQ(whole["maximumObservedEstimateUsd"], 3.0);
  EXPECT_EQ(whole["observedCumulativeEstimateUsd"], 6.5);
  EXPECT_EQ(whole["costResetsObserved"], 1);
  EXPECT_EQ(whole["sessionsWithIncompleteCostHistory"], 1);
  // s3 has turns and no metrics row, s4 a row without a maximum; s2 never had a turn.
  EXPECT_EQ(whole["sessionsWithoutCostEstimate"], 2);
  EXPECT_EQ(measured(ADA)["observedCumulativeEstimateUsd"], 4.5);
  // For this agent s1 has its estimate and s2 has no turns, so nothing counts as missing.
  EXPECT_EQ(measured(ADA)["sessionsWithoutCostEstimate"], 0);
}

// The budget is stored before arrange runs, and a null budget leaves the project without a row,
// which differs from a saved document whose limits are null.
struct HoldCase {
  std::string name;
  Json budget;                            // the stored document
  std::function<void(Budgets&)> arrange;  // sessions and measurements; "s1" is asked
  Json expected;                          // the hold text, or null
};

class Holds : public Budgets, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(Holds, ReasonOfOneSession) {
  const auto& c = GetParam();
  if (!c.budget.is_null()) limits(c.budget);
  c.arrange(*this);
  EXPECT_EQ(reason("s1"), c.expected);
}

const std::string PROVIDER =
    "This provider\u2019s usage measurement is not verified yet. This session is held because a token or cost limit is "
    "configured; keep a provider with verified usage for budget-limited work.";
// The texts that open with a space follow the word Project or Agent, which names the scope whose
// limit caused the hold.
const std::string TOKENS =
    " cumulative work-token budget reached. Review usage and increase or remove this limit before continuing.";
const std::string BEHIND =
    "Usage collection is still catching up. Work waits while the configured token limit cannot be checked.";
const std::string NO_USAGE =
    "Provider token usage is unavailable for this session. Work waits because a token limit is configured.";
const std::string COST = " observed estimated-cost budget reached. This is a CLI estimate, not a billing receipt.";
const std::string COVERAGE =
    " CLI cost coverage is incomplete: an estimate is unavailable for some saved sessions. Review usage or use token "
    "limits before continuing.";
const std::string ESTIMATE =
    "A current CLI cost estimate is unavailable. Work waits because an estimated-cost limit is configured.";
const std::string RESET =
    "A historical CLI reset predates the cost ledger, so cumulative estimated cost is incomplete. Review the estimate "
    "and remove the cost limit or use token limits before continuing.";

// Puts one entry for ADA in the agents object; the hold cases and the form cases both use it.
Json agent_limits(const Json& tokens, const Json& cost) {
  return {{ADA, {{"workTokens", tokens}, {"estimatedCostUsd", cost}}}};
}

// The cases also fix which reason wins when several apply. Without a ceiling nothing is held,
// whatever the provider. With one, an unverified provider is refused even before its first turn,
// and a profile that cannot be parsed counts as unverified, while an empty one or one without a
// provider reads as Claude. The project's limits are tested before the agent's, and a reached
// token ceiling comes before a capture that is behind.
INSTANTIATE_TEST_SUITE_P(
    Reasons, Holds,
    ::testing::Values(
        HoldCase{"noBudgetsSaved", nullptr,
                 [](Budgets& t) { t.session("s1", ADA, 3, "idle", "{\"provider\": \"codex\"}"); },
                 nullptr},
        HoldCase{"nullCeilingsAndNullAgentEntry", document(nullptr, nullptr, agent_limits(nullptr, nullptr)),
                 [](Budgets& t) { t.session("s1", ADA, 3, "idle", "{\"provider\": \"codex\"}"); }, nullptr},
        HoldCase{"otherProviderWithACeiling", document(1000, nullptr),
                 [](Budgets& t) { t.session("s1", ADA, 0, "idle", "{\"provider\": \"gemini\"}"); }, PROVIDER},
        HoldCase{"agentCeilingOfAnotherProvider", document(nullptr, nullptr, agent_limits(nullptr, 5)),
                 [](Budgets& t) { t.session("s1", ADA, 0, "idle", "{\"provider\": \"local\"}"); }, PROVIDER},
        HoldCase{"profileWithoutProviderIsClaude", document(1000, nullptr),
                 [](Budgets& t) { t.session("s1", ADA, 0, "idle", "{\"transport\": \"pty\"}"); }, nullptr},
        HoldCase{"emptyProfileIsClaude", document(1000, nullptr),
                 [](Budgets& t) { t.session("s1", ADA, 0, "idle", ""); },
                 nullptr},
        HoldCase{"damagedProfileIsNotVerified", document(1000, nullptr),
                 [](Budgets& t) { t.session("s1", ADA, 0, "idle", "{\"provider\":"); }, PROVIDER},
        HoldCase{"belowTheProjectCeiling", document(1000, nullptr),
                 [](Budgets& t) {
                   // 999 of 1000 is still free to run; the next case reaches the ceiling exactly
                   // and is held.
                   t.session("s1", ADA, 1);
                   t.usage("s1", 999);
                 },
                 nullptr},
        HoldCase{"atTheProjectCeiling", document(1000, nullptr),
                 [](Budgets& t) {
                   // 1 + 999 makes 1000, and equal counts as reached. Most of it comes from a
                   // closed session of another agent, since the project ceiling covers them all.
                   t.session("s1", ADA, 1);
                   t.session("s2", BYTE, 1, "closed");
                   t.usage("s1", 1);
                   t.usage("s2", 999);
                 },
                 "Project" + TOKENS},
        HoldCase{"agentCeilingReached", document(nullptr, nullptr, agent_limits(10, nullptr)),
                 [](Budgets& t) {
                   // Input and output add up to the ceiling of 10.
                   t.session("s1", ADA, 1);
                   t.usage("s1", 5, 5);
                 },
                 "Agent" + TOKENS},
        HoldCase{"otherAgentsUsageLeavesTheAgentCeiling", document(nullptr, nullptr, agent_limits(10, nullptr)),
                 [](Budgets& t) {
                   // The agent ceiling sees 1 of 10; the 50 tokens of the other agent would break
                   // it if usage were not filtered by agent.
                   t.session("s1", ADA, 1);
                   t.session("s2", BYTE, 1);
                   t.usage("s1", 1);
                   t.usage("s2", 50);
                 },
                 nullptr},
        HoldCase{"bothReachedNamesTheProject", document(10, nullptr, agent_limits(10, nullptr)),
                 [](Budgets& t) {
                   t.session("s1", ADA, 1);
                   t.usage("s1", 10);
                 },
                 "Project" + TOKENS},
        HoldCase{"projectCostTestsPassThenAgentTokens", document(nullptr, 50, agent_limits(10, nullptr)),
                 [](Budgets& t) {
                   // The project's cost is 0 + 1.0 against a limit of 50, with a fresh sample and
                   // full coverage, so the check goes on to the agent, whose 10 tokens reach its
                   // ceiling.
                   t.session("s1", ADA, 1);
                   t.usage("s1", 10);
                   t.metrics("s1", t.wall(), 1.0, 1.0);
                   t.segment("s1", 0, 1.0);
                 },
                 "Agent" + TOKENS},
        HoldCase{"newSessionWithoutUsagePasses", document(1000, nullptr), [](Budgets& t) { t.session("s1"); }, nullptr},
        HoldCase{"startedSessionWithoutUsageOfItsOwn", document(1000, nullptr),
                 [](Budgets& t) {
                   // The project total of 10 is known, but s1 has had a turn and has no usage row
                   // of its own, so its share is missing from that total.
                   t.session("s1", ADA, 1);
                   t.session("s2", BYTE, 1);
                   t.usage("s2", 10);
                 },
                 NO_USAGE},
        HoldCase{"captureBehind", document(1000, nullptr),
                 [](Budgets& t) {
                   // The last column of the cursor row is the caught-up flag. With 0, the 10
                   // tokens counted so far may be too few, so being under the limit proves nothing
                   // yet.
                   t.session("s1", ADA, 1);
                   t.usage("s1", 10);
                   t.sql("INSERT INTO usage_cursors VALUES('s1','/t',10,0)");
                 },
                 BEHIND},
        HoldCase{"captureCaughtUp", document(1000, nullptr),
                 [](Budgets& t) {
                   t.session("s1", ADA, 1);
                   t.usage("s1", 10);
                   t.sql("INSERT INTO usage_cursors VALUES('s1','/t',10,1)");
                 },
                 nullptr},
        HoldCase{"reachedCeilingBeforeCaptureBehind", document(10, nullptr),
                 [](Budgets& t) {
                   // More usage could not lower the count, so a ceiling that is already reached is
                   // reported although the capture is behind.
                   t.session("s1", ADA, 1);
                   t.usage("s1", 10);
                   t.sql("INSERT INTO usage_cursors VALUES('s1','/t',10,0)");
                 },
                 "Project" + TOKENS},
        HoldCase{"costReached", document(nullptr, 2),
                 [](Budgets& t) {
                   // The cumulative 1.0 + 1.0 reaches the limit of 2, while the maximum of 1.5
                   // alone would not; the check must use the sum.
                   t.session("s1", ADA, 1);
                   t.metrics("s1", t.wall(), 1.0, 1.5);
                   t.segment("s1", 1.0, 1.0);
                 },
                 "Project" + COST},
        HoldCase{"closedSessionWithoutEstimateHoldsTheProject", document(nullptr, 20),
                 [](Budgets& t) {
                   // The sample of s1 is fresh and cheap, yet s2 had two turns and left no
                   // estimate, so the project's sum is known to be too low. Closing a session does
                   // not excuse the gap.
                   t.session("s1", ADA, 1);
                   t.metrics("s1", t.wall(), 1.0, 1.0);
                   t.session("s2", BYTE, 2, "closed");
                 },
                 "Project" + COVERAGE},
        HoldCase{"sampleOlderThanNinetySeconds", document(nullptr, 20),
                 [](Budgets& t) {
                   // One second past the limit. The maximum is still known, so coverage passes and
                   // the age of the sample alone causes the hold.
                   t.session("s1", ADA, 3);
                   t.metrics("s1", t.wall() - 91, 1.0, 1.0);
                 },
                 ESTIMATE},
        HoldCase{"sampleOfExactlyNinetySeconds", document(nullptr, 20),
                 [](Budgets& t) {
                   // Exactly ninety seconds is still current. The case relies on wall() giving the
                   // same time here and when the reason is asked.
                   t.session("s1", ADA, 3);
                   t.metrics("s1", t.wall() - 90, 1.0, 1.0);
                 },
                 nullptr},
        HoldCase{"sampleWithoutEstimate", document(nullptr, 20),
                 [](Budgets& t) {
                   // The earlier maximum satisfies coverage, but the sample itself holds no
                   // estimate, so the current cost is unknown.
                   t.session("s1", ADA, 3);
                   t.metrics("s1", t.wall() - 1, nullptr, 1.0);
                 },
                 ESTIMATE},
        HoldCase{"sampleResetByAConversationChange", document(nullptr, 20),
                 [](Budgets& t) {
                   // A sampled time of 0 counts as having no current sample, even though the row
                   // still holds an estimate and a maximum.
                   t.session("s1", ADA, 3);
                   t.metrics("s1", 0, 1.0, 1.0);
                 },
                 ESTIMATE},
        HoldCase{"unstartedSessionNeedsNoSample", document(nullptr, 20), [](Budgets& t) { t.session("s1"); }, nullptr},
        HoldCase{"resetBeforeTheLedger", document(nullptr, 20),
                 [](Budgets& t) {
                   // Estimate, maximum and sample are all in order and 1.0 is far below 20; the
                   // incomplete segment alone causes this hold.
                   t.session("s1", ADA, 3);
                   t.metrics("s1", t.wall(), 1.0, 1.0);
                   t.segment("s1", 0, 1.0, 0);
                 },
                 RESET}),
    [](const auto& info) { return info.param.name; });

// The two usage rows add up to 120 against a limit of 100, so s1 is held, and so is s3, which has
// had no turn. The closed s2 counts towards the total but is not listed. A failed session still
// is, and s4 gets the provider text because that check comes before the ceiling.
TEST_F(Budgets, FormListsEveryTeamAgentAndOnlyTheOpenSessionsThatAreHeld) {
  limits(document(100, nullptr));
  session("s1", ADA, 1);
  session("s2", BYTE, 1, "closed");
  session("s3", BYTE, 0);
  session("s4", BYTE, 1, "failed", "{\"provider\": \"codex\"}");
  usage("s1", 60);
  usage("s2", 60);
  auto form = budgets::state(hub(), project());
  EXPECT_EQ(form["version"], 2);
  EXPECT_EQ(form["workTokens"], 100);
  EXPECT_EQ(form["measured"]["workTokens"], 120);
  ASSERT_EQ(form["agentUsage"].size(), 7u);
  for (const auto& entry : form["agentUsage"]) {
    EXPECT_TRUE(entry.contains("name"));
    // The id and the name, plus the eight fields that measured returns.
    EXPECT_EQ(entry.size(), 10u);
    // Agents without usage show null, not 0, as in the project totals.
    const Json expected = entry["id"] == ADA || entry["id"] == BYTE ? Json(60) : Json();
    EXPECT_EQ(entry["workTokens"], expected) << entry["id"];
  }
  std::vector<std::string> held;
  for (const auto& hold : form["holds"])
    held.push_back(hold["sessionId"].get<std::string>() + ": " + hold["reason"].get<std::string>());
  // Sorted so that the test does not depend on the order in which the holds are listed.
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"s1: Project" + TOKENS, "s3: Project" + TOKENS, "s4: " + PROVIDER}));
  EXPECT_EQ(form["holds"][0].size(), 3u);
  EXPECT_TRUE(form["detail"].get<std::string>().starts_with("Usage totals include saved sessions in this project."));
  // The limits sit at the top level of the answer, unlike the body of a save, which wraps them in
  // policy.
  EXPECT_FALSE(form.contains("policy"));
}

struct FormCase {
  std::string name;
  Json policy;
  std::string message;  // "" when saved
};

class Forms : public Budgets, public ::testing::WithParamInterface<FormCase> {};

TEST_P(Forms, CheckedBeforeAnythingIsWritten) {
  const auto& c = GetParam();
  // Version 0 is right for a project without a saved budget, so a refusal here comes from the form
  // and not from a stale version.
  EXPECT_EQ(refusal([&] { save(c.policy, 0); }), c.message);
  if (!c.message.empty()) {
    EXPECT_EQ(row("SELECT COUNT(*) AS n FROM usage_budgets")["n"], 0);
    EXPECT_FALSE(fs::exists(project_ / ".quorvel" / "vault" / "vault.sqlite3"));
  }
}

// The three texts follow the depth of the fault: the outer form, with its exact keys and at most
// 100 agents; a limit's value; and the shape of one agent's entry.
const char* INCOMPLETE = "Save the complete usage budget form.";
const char* LIMIT = "Use a positive valid usage limit.";
const char* SHAPE = "Provide token and estimated-cost limits, or leave them empty.";

// The entries are valid in shape, so 101 of them fail on the count alone, while 100 pass it and
// are then refused because agent0 is not a saved agent.
Json many_agents(int count) {
  Json agents = Json::object();
  for (int i = 0; i < count; ++i)
    agents["agent" + std::to_string(i)] = {{"workTokens", nullptr}, {"estimatedCostUsd", nullptr}};
  return agents;
}

// Token limits are whole numbers above zero up to 2,000,000,000. A value written as 1000.0 or 1e6
// is refused although it is whole, because its number type is what counts. Costs may have
// fractions, must be above zero and end at 1,000,000, so infinity and NaN are refused as well.
// Booleans and text are not converted. The last case has two faults and shows that the project's
// own limits are checked before its agents.
INSTANTIATE_TEST_SUITE_P(
    Save, Forms,
    ::testing::Values(
        FormCase{"empty", document(nullptr, nullptr), ""}, FormCase{"noPolicy", nullptr, INCOMPLETE},
        FormCase{"agentsMissing", {{"workTokens", nullptr}, {"estimatedCostUsd", nullptr}}, INCOMPLETE},
        FormCase{"extraVersion",
                 {{"workTokens", nullptr}, {"estimatedCostUsd", nullptr}, {"agents", Json::object()}, {"version", 1}},
                 INCOMPLETE},
        FormCase{"agentsAsList", document(nullptr, nullptr, Json::array()), INCOMPLETE},
        FormCase{"hundredAgentsReachTheAgentCheck", document(nullptr, nullptr, many_agents(100)),
                 "Choose a saved project agent."},
        FormCase{"hundredAndOneAgents", document(nullptr, nullptr, many_agents(101)), INCOMPLETE},
        FormCase{"tokensHighest", document(2'000'000'000, nullptr), ""},
        FormCase{"tokensAboveHighest", document(2'000'000'001, nullptr), LIMIT},
        FormCase{"tokensZero", document(0, nullptr), LIMIT}, FormCase{"tokensNegative", document(-5, nullptr), LIMIT},
        FormCase{"tokensWithFraction", document(1000.0, nullptr), LIMIT},
        FormCase{"tokensWithExponent", document(platform::parse_json("1e6"), nullptr), LIMIT},
        FormCase{"tokensAsBoolean", document(true, nullptr), LIMIT},
        FormCase{"tokensAsText", document("5", nullptr), LIMIT}, FormCase{"costSmall", document(nullptr, 0.01), ""},
        FormCase{"costWhole", document(nullptr, 25), ""}, FormCase{"costHighest", document(nullptr, 1'000'000), ""},
        FormCase{"costZero", document(nullptr, 0), LIMIT},
        FormCase{"costAboveHighest", document(nullptr, 1'000'000.5), LIMIT},
        FormCase{"costInfinite", document(nullptr, platform::parse_json("1e400")), LIMIT},
        FormCase{"costNotANumber", document(nullptr, platform::parse_json("NaN")), LIMIT},
        FormCase{"costAsBoolean", document(nullptr, false), LIMIT},
        FormCase{"agentEntryEmpty", document(nullptr, nullptr, {{ADA, Json::object()}}), SHAPE},
        FormCase{"agentEntryNull", document(nullptr, nullptr, {{ADA, nullptr}}), SHAPE},
        FormCase{"agentEntryTokensAlone", document(nullptr, nullptr, {{ADA, {{"workTokens", 5}}}}), SHAPE},
        FormCase{"agentEntryBothNull", document(nullptr, nullptr, agent_limits(nullptr, nullptr)), ""},
        FormCase{"agentEntryBadLimit", document(nullptr, nullptr, agent_limits(nullptr, -1)), LIMIT},
        FormCase{"unsavedAgent",
                 document(nullptr, nullptr, {{"ghost", {{"workTokens", nullptr}, {"estimatedCostUsd", nullptr}}}}),
                 "Choose a saved project agent."},
        FormCase{"projectLimitsBeforeAgents", document(0, nullptr, {{"ghost", Json::object()}}), LIMIT}),
    [](const auto& info) { return info.param.name; });

TEST_F(Budgets, ASaveStoresTheFormAsReceivedAndJournalsIt) {
  // The keys stand in another order than document() gives, in the form and between the two
  // entries. The stored text is compared with this form below, so a save that rebuilt or sorted
  // the document would fail.
  Json form = {{"agents",
                {{BYTE, {{"estimatedCostUsd", 2.5}, {"workTokens", nullptr}}},
                 {ADA, {{"workTokens", 10}, {"estimatedCostUsd", nullptr}}}}},
               {"estimatedCostUsd", nullptr},
               {"workTokens", 500}};
  auto answer = save(form, 0);
  EXPECT_EQ(answer["version"], 1);
  EXPECT_EQ(answer["workTokens"], 500);
  EXPECT_EQ(answer["agents"], form["agents"]);
  // The answer carries the holds too, so the caller sees the effect of the new limits without a
  // second request.
  EXPECT_TRUE(answer.contains("holds"));
  auto stored = row("SELECT * FROM usage_budgets");
  EXPECT_EQ(stored["version"], 1);
  EXPECT_EQ(stored["definition"], platform::json_text(form));
  auto records = vault_rows("SELECT * FROM records WHERE title='Saved cumulative usage budgets'");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["kind"], "control");
  EXPECT_EQ(records[0]["agent"], "user");
  EXPECT_EQ(platform::parse_json(records[0]["body"].get<std::string>()), (Json{{"version", 1}, {"policy", form}}));
  EXPECT_EQ(vault_rows("SELECT * FROM reads WHERE operation='save-usage-budgets'").size(), 1u);
  // Sending back the version just received is what lets a second save through.
  EXPECT_EQ(save(document(nullptr, nullptr), 1)["version"], 2);
}

// The text "1" is refused although the stored version is 1: versions are compared without
// conversion, and a missing one does not mean overwrite. After three refusals the row and the
// single journal record are those of the first save.
TEST_F(Budgets, StaleMissingOrTextVersionsAreRefused) {
  const char* stale = "Usage budgets changed. Refresh before saving.";
  save(document(nullptr, nullptr), 0);
  EXPECT_EQ(refusal([&] { save(document(5, nullptr), 0); }), stale);
  EXPECT_EQ(refusal([&] { save(document(5, nullptr), nullptr); }), stale);
  EXPECT_EQ(refusal([&] { save(document(5, nullptr), "1"); }), stale);
  EXPECT_EQ(row("SELECT version FROM usage_budgets")["version"], 1);
  EXPECT_EQ(vault_rows("SELECT * FROM records WHERE title='Saved cumulative usage budgets'").size(), 1u);
}

// A stored version at the top of its range has no successor: refused, never wrapped round.
TEST_F(Budgets, AStoredVersionWithoutASuccessorIsRefusedAsDamaged) {
  // The same number is stored and sent, so the stale check passes and the refusal can come only
  // from the missing successor.
  const long long highest = std::numeric_limits<long long>::max();
  sql("INSERT INTO usage_budgets VALUES(?,?,?)", {project(), highest, platform::json_text(document(nullptr, nullptr))});
  EXPECT_EQ(refusal([&] { save(document(5, nullptr), highest); }), "The saved usage budgets are damaged.");
  EXPECT_EQ(row("SELECT version FROM usage_budgets")["version"], highest);
  EXPECT_FALSE(std::filesystem::exists(project_ / ".quorvel" / "vault" / "vault.sqlite3"));
}

TEST_F(Budgets, OfTwoSavesWithOneVersionExactlyOneIsStored) {
  // Each thread writes its own element, so the vector needs no lock.
  std::vector<std::string> outcomes(2);
  {
    // The inner block ends the life of the threads, and a jthread joins when destroyed; without it
    // the sort below could read outcomes still being written.
    std::vector<std::jthread> savers;
    for (int i = 0; i < 2; ++i)
      savers.emplace_back([&, i] { outcomes[i] = refusal([&] { save(document(10 + i, nullptr), 0); }); });
  }
  // Either save may win. Sorting puts the empty text of the winner first, whichever thread it came
  // from.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"", "Usage budgets changed. Refresh before saving."}));
  EXPECT_EQ(row("SELECT version FROM usage_budgets")["version"], 1);
}

// A ceiling held by the dispatch loop: the message stays queued with the reason, and
// raising the ceiling releases it at the next pass.
TEST_F(Budgets, DispatchHoldsAMessageWhileTheCeilingIsReached) {
  session("s1", ADA, 1);
  usage("s1", 100);
  limits(document(100, nullptr));
  // A reached ceiling does not stop a message from being queued; it is held when the dispatch pass
  // looks at it.
  hub().enqueue("s1", "more work", uuid(1));
  road().dispatch_pass();
  EXPECT_EQ(message_status(uuid(1)), "queued");
  EXPECT_EQ(row("SELECT reason FROM message_holds WHERE id=?", {uuid(1)})["reason"], "budget: Project" + TOKENS);
  // 100 used of 101 is below the ceiling again, and the next pass delivers the same message
  // without a new enqueue.
  limits(document(101, nullptr), 3);
  road().dispatch_pass();
  EXPECT_EQ(message_status(uuid(1)), "delivered");
}

// The token hold follows what the transcript capture has measured: it holds while the
// session's usage is unknown or the capture is behind, releases once the count is
// known and under the limit, and holds again when the count reaches it.
TEST_F(Budgets, ATokenLimitHoldsAndReleasesOnMeasuredTokens) {
  ScopedVariables variables;
  // Set before the capture runs, because the transcript below is laid out under this directory.
  variables.set("CLAUDE_CONFIG_DIR", (root_ / "claude").string());
  const auto transcript = root_ / "claude" / "projects" / "-ws" / "claude.jsonl";
  fs::create_directories(transcript.parent_path());
  // Input is zero, so an entry adds exactly its output to the work tokens.
  auto entry = [](const std::string& id, int output) {
    return R"({"type":"assistant","timestamp":"2026-01-02T03:04:05Z","message":{"id":")" + id +
           R"(","usage":{"input_tokens":0,"output_tokens":)" + std::to_string(output) + "}}}\n";
  };
  // The nine million bytes of filler stand before the first usage line, so one capture ends before
  // catching up and a second is needed. The stream is a temporary that closes at the end of the
  // statement, so the file is complete before it is read.
  std::ofstream(transcript, std::ios::binary) << R"({"type":"progress","data":")" << std::string(9'000'000, 'p')
                                              << "\"}\n" << entry("msg_1", 30);
  session("s1", ADA, 1);
  limits(document(100, nullptr));
  auto capture = [&] {
    stack().observability.capture(session_row("s1"), Json{{"transcript_path", transcript.string()}});
  };
  // Nothing has been captured yet, so the usage is unknown, not merely behind.
  EXPECT_EQ(reason("s1"), "Provider token usage is unavailable for this session. Work waits because a token limit is "
                          "configured.");
  capture();
  EXPECT_EQ(reason("s1"), "Usage collection is still catching up. Work waits while the configured token limit cannot "
                          "be checked.");
  capture();
  // Caught up at 30 of 100, so the hold is released.
  EXPECT_EQ(reason("s1"), nullptr);
  // Appending keeps the bytes already read in place. The new entry brings the count to 30 + 70,
  // exactly the limit.
  std::ofstream(transcript, std::ios::app | std::ios::binary) << entry("msg_2", 70);
  capture();
  EXPECT_EQ(reason("s1"), "Project cumulative work-token budget reached. Review usage and increase or remove this "
                          "limit before continuing.");
}

}  // namespace
}  // namespace quorvel::testing

// The tool gate: who may call which tool when, in which order the refusals come,
// and the read receipt that every admitted call leaves and no refused call does.
#include "sessions/tool_fixture.h"
#include "work/autonomy_policy.h"
#include "work/mission_engine.h"
#include "work/usage_budgets.h"

namespace quorvel::testing {
namespace {

// Calls agent tools through the hub and pins down which refusal wins when several apply, by
// comparing whole sentences. A call passes the session lookup, the token, the session's status, a
// budget hold, the owner's pause or halt, the session's block list and the saved policy before an
// unknown tool name is reported. Once admitted it leaves a read receipt in the project's vault and
// then reaches its handler, so the tests also read the receipts to tell a refusal by the gate from
// a failure behind it.
constexpr const char* IDENTITY = "Invalid agent identity.";
constexpr const char* CLOSED = "This agent session is closed. Reopen the saved session before using tools.";
constexpr const char* STOPPED =
    "Tools are blocked or this session is stopped. The owner must resume it before another operation.";
constexpr const char* SESSION_BLOCK = "This tool is blocked for this session.";
constexpr const char* UNKNOWN = "Unknown Quorvel tool.";
constexpr const char* UNAVAILABLE_SESSION = "This agent session belongs to a different project or is unavailable.";

class Gate : public Tools {};

TEST_F(Gate, RefusalsComeInTheGatesOrderAndLeaveNoReceipt) {
  // In sid, "s" stands for the session made for that case, and another value is used as it is.
  // Most cases break several rules at once to show which comes first: a closed, paused session
  // with a wrong token hears about the token, and a halted one with an unknown tool hears about
  // the halt. A tool may be gated by its bare or prefixed name, but calling it by the prefixed
  // name is unknown.
  struct Case {
    std::string status, controls, sid, name, token, refusal;
  } cases[] = {
      {"idle", "{}", "missing", "team", "tok", UNAVAILABLE_SESSION},
      {"idle", "{}", "missing", "team", "", UNAVAILABLE_SESSION},
      {"closed", R"({"paused": true})", "s", "team", "wrong", IDENTITY},
      {"idle", "{}", "s", "team", "", IDENTITY},
      {"idle", "{}", "s", "team", "tok2", IDENTITY},
      {"idle", "{}", "s", "team", "to", IDENTITY},
      {"closed", R"({"paused": true, "halted": true})", "s", "team", "tok", CLOSED},
      {"interrupted", "{}", "s", "team", "tok", CLOSED},
      {"closing", "{}", "s", "team", "tok", CLOSED},
      {"idle", R"({"paused": true})", "s", "team", "tok", STOPPED},
      {"working", R"({"halted": 1})", "s", "nonsense", "tok", STOPPED},
      {"idle", R"({"gatedTools": ["mcp__quorvel__documents"]})", "s", "documents", "tok", SESSION_BLOCK},
      {"idle", R"({"gatedTools": ["documents"]})", "s", "documents", "tok", SESSION_BLOCK},
      {"idle", R"({"gatedTools": ["mcp__quorvel__team"]})", "s", "mcp__quorvel__team", "tok", SESSION_BLOCK},
      {"idle", "{}", "s", "mcp__quorvel__team", "tok", UNKNOWN},
      {"idle", "{}", "s", "Bash", "tok", UNKNOWN},
      {"idle", "{}", "s", "", "tok", UNKNOWN},
  };
  add_session("other", "idle", CHIEF);
  // Makes tok2 a valid token of another session, so the case using it shows that a token counts
  // for its own session alone.
  sql("UPDATE sessions SET token='tok2' WHERE id='other'");
  int n = 0;
  for (const auto& c : cases) {
    // A new id for each case keeps the status and controls of one from reaching the next.
    auto sid = "s" + std::to_string(++n);
    add_session(sid, c.status, CHIEF, c.controls);
    EXPECT_EQ(refused(c.sid == "s" ? sid : c.sid, c.name, Json::object(), c.token), c.refusal)
        << c.status << " " << c.controls << " " << c.name;
  }
  // Reading the receipts once after the loop covers all the cases above.
  EXPECT_TRUE(tool_receipts().empty());
}

TEST_F(Gate, ABudgetHoldIsToldInItsOwnWordsBeforeTheOwnersControls) {
  // This session is also paused and has team gated, so getting the budget sentence proves that the
  // hold is checked before both.
  add_session("held", "idle", CHIEF, R"({"paused": true, "gatedTools": ["team"]})");
  add_session("closed", "closed", CHIEF, R"({"paused": true})");
  sql("INSERT INTO usage_budgets VALUES(?,2,?)",
      {project_.string(), R"({"workTokens": 10, "estimatedCostUsd": null, "agents": {}})"});
  // Each session is charged 100 against a limit of 10 work tokens.
  for (const char* sid : {"held", "closed"}) sql("INSERT INTO usage VALUES(?,?,'model',100,0,0,0)", {sid, sid});
  // The expected sentence is taken from the budget code itself, so a change of its wording does
  // not break the test.
  auto hold = hub().db([&](Connection& c) { return work::usage_budgets::reason(c, session_row("held")); });
  // An assertion and not an expectation, because the lines below dereference hold.
  ASSERT_TRUE(hold && !hold->empty());
  EXPECT_EQ(refused("held", "team"), *hold);
  // Bash is not a known tool here, yet the hold is told first.
  EXPECT_EQ(refused("held", "Bash"), *hold);
  // A closed session over the same budget is still told that it is closed, so status comes before
  // the hold.
  EXPECT_EQ(refused("closed", "team"), CLOSED);
  EXPECT_TRUE(tool_receipts().empty());
}

TEST_F(Gate, AStatusOfWorkOrFailureMayStillUseTools) {
  for (const char* status : {"starting", "idle", "working", "failed", "maintenance"}) {
    // An empty halted text counts as not halted, just as 1 counts as halted in the cases above,
    // and a block list naming another tool does not matter.
    add_session(status, status, CHIEF, R"({"paused": false, "halted": "", "gatedTools": ["vault_write"]})");
    EXPECT_EQ(use(status, "team")["agents"].size(), 7u) << status;
  }
}

TEST_F(Gate, AnAdmittedCallLeavesOneReceiptEvenWhenItsHandlerFails) {
  member("s", CHIEF);
  // The gate lets this call through and the handler then finds no such record, so a receipt must
  // remain.
  EXPECT_EQ(refused("s", "vault_read", {{"entryId", "nothing"}}), "This vault record is unavailable.");
  auto receipts = tool_receipts();
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["operation"], "quorvel-tool:vault_read");
  EXPECT_EQ(receipts[0]["agent"], CHIEF);
  // The receipt keeps the session's id in run_id.
  EXPECT_EQ(receipts[0]["run_id"], "s");
  // A vault write shares its receipt's commit, and a refused one still leaves the receipt.
  EXPECT_EQ(refused("s", "vault_write", {{"kind", "bogus"}, {"title", "T"}, {"body", "b"}}),
            "Unsupported agent record type.");
  EXPECT_EQ(tool_receipts().back()["operation"], "quorvel-tool:vault_write");
  use("s", "team");
  // Two failed calls and one that succeeded make three receipts, one for each admitted call.
  EXPECT_EQ(tool_receipts().size(), 3u);
}

TEST_F(Gate, ArgumentsThatAreNoObjectAreRefusedAndNullMeansNone) {
  member("s", CHIEF);
  // Even an empty array is refused; it is not taken for a lack of arguments.
  EXPECT_EQ(refused("s", "team", Json::array()), "Tool arguments must be a JSON object.");
  EXPECT_EQ(refused("s", "vault_write", "text"), "Tool arguments must be a JSON object.");
  EXPECT_EQ(use("s", "team", nullptr)["agents"].size(), 7u);
}

TEST_F(Gate, RemoteToolsReachTheirComponent) {
  member("s", CHIEF);
  EXPECT_EQ(use("s", "remote_connections")["connections"], Json::array());
  // This sentence comes from the remote component and not from the gate, which shows that the call
  // got through.
  EXPECT_EQ(refused("s", "remote_operation", {{"commandId", "x"}}), "This operation does not belong to this session.");
  EXPECT_EQ(refused("s", "remote_request", {{"query", "x"}}), "Use the exact supported remote request fields.");
}

TEST_F(Gate, OwnersWithoutGoalsRequestsOrMissionStepsAnswerWithTheirOwnSentences) {
  member("s", CHIEF);
  EXPECT_EQ(refused("s", "goal_context", {{"goalId", "g1"}}), "This goal is unavailable in the selected project.");
  EXPECT_EQ(refused("s", "goal_report", {{"goalId", "g1"}, {"outcome", "ready"}}),
            "This goal is unavailable in the selected project.");
  // A missing required argument is refused with its bare key as the whole message.
  EXPECT_EQ(refused("s", "goal_context"), "goalId");
  EXPECT_EQ(refused("s", "task_context", {{"requestId", "r1"}}),
            "Use the request ID assigned to your current queue message.");
  EXPECT_EQ(refused("s", "plan_mission", {{"goalId", "g1"}}), "This goal is unavailable in the selected project.");
  // The message id is a well-formed UUID, so the refusal concerns the assignment and not the
  // format.
  EXPECT_EQ(refused("s", "workflow_result",
                    {{"messageId", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"outcome", "succeeded"}, {"summary", "s"}}),
            "This result does not belong to your assigned mission step.");
}

TEST_F(Gate, PlanningIsTheChiefsAlone) {
  member("head", CODING_HEAD);
  member("ada", ADA);
  for (const char* sid : {"head", "ada"})
    EXPECT_EQ(refused(sid, "plan_mission", {{"goalId", "g1"}, {"commandId", "x"}}),
              "The Tolvane chief prepares city mission plans.");
  member("chief", CHIEF);
  // The chief passes the role check and fails on the first missing argument.
  EXPECT_EQ(refused("chief", "plan_mission", {{"title", "T"}}), "commandId");
  const std::string mid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto planned = use("chief", "plan_mission",
                     {{"commandId", mid}, {"title", "T"}, {"brief", "B"},
                      {"steps", {{{"id", "step-a"}, {"agentId", ADA}, {"instruction", "Do it."}}}}});
  // The caller's commandId becomes the id of the mission, which is how the lookup below finds it.
  EXPECT_EQ(planned["id"], mid);
  EXPECT_EQ(planned["status"], "draft");
  EXPECT_EQ(stack().missions.get(project_.string(), mid)["status"], "draft");
  // Planning also writes a plan record to the vault, and the two have different statuses: the
  // mission is a draft while the record is proposed.
  auto plan = vault_rows("SELECT status,agent FROM records WHERE kind='plan' AND title='Mission plan: T'");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0]["status"], "proposed");
  EXPECT_EQ(plan[0]["agent"], CHIEF);
}

TEST_F(Gate, TheTeamToolShowsAgentsAndSessionsWithoutTokens) {
  member("s", CHIEF);
  // A closed session is listed too, hence the two sessions expected below.
  member("t", ADA, "closed");
  auto team = use("s", "team");
  EXPECT_EQ(team["agents"][0]["id"], CHIEF);
  ASSERT_EQ(team["sessions"].size(), 2u);
  for (const auto& session : team["sessions"]) EXPECT_FALSE(session.contains("token"));
  // Searching the whole text for the value also catches a token that slipped out under some other
  // key.
  EXPECT_EQ(platform::json_text(team).find("\"tok\""), std::string::npos);
}

TEST_F(Gate, ToolsBeforeTheTeamStepWorkForAnAgentGoneFromTheTeam) {
  // The session is valid but its agent is in no team, so tools that need the agent's place there
  // must refuse while integrations still answers.
  member("s", "departed-agent");
  auto listing = use("s", "integrations");
  EXPECT_EQ(listing["services"], Json::array());
  for (const char* name : {"team", "vault_read", "delegate"})
    EXPECT_EQ(refused("s", name), "This session's agent is no longer in the project's team.") << name;
}

TEST_F(Gate, ASavedPolicyBlockComesAfterTheSessionsOwnBlocks) {
  Json saved = work::autonomy_policy::DEFAULT();
  // One prefixed and one bare entry, to show that each also blocks a call by the bare name.
  saved["blockedTools"] = {"mcp__quorvel__team", "vault_read"};
  sql("INSERT INTO autonomy_policies VALUES(?,?,?)", {project_.string(), 3, platform::json_text(saved)});
  add_session("s", "idle", CHIEF, R"({"gatedTools": ["vault_read"]})");
  const std::string policy = "This tool is blocked by the saved project or agent policy.";
  EXPECT_EQ(refused("s", "team"), policy);
  // Both lists hold vault_read, and the session's own sentence wins.
  EXPECT_EQ(refused("s", "vault_read"), SESSION_BLOCK);
  EXPECT_EQ(refused("s", "mcp__quorvel__team"), policy);  // the list holds exactly that text
  // A bare entry does not reach a call by the prefixed name, so this one passes the policy and
  // ends as an unknown tool.
  EXPECT_EQ(refused("s", "mcp__quorvel__vault_read"), UNKNOWN);
  EXPECT_TRUE(tool_receipts().empty());
  // A tool on neither list is admitted; it is called after the receipts are checked, since it
  // leaves one itself.
  EXPECT_EQ(use("s", "integrations")["services"], Json::array());
}

TEST_F(Gate, ThePolicysBlockListHoldsBareAndPrefixedNames) {
  // These cases call the policy check directly, without a session. The fourth shows that the
  // prefix is put in front of the name as given, even if it is there already: mcp__quorvel__team
  // matches an entry with the prefix twice.
  struct Case {
    Json blocked;
    std::string name;
    bool refused;
  } cases[] = {
      {Json::array({"mcp__quorvel__documents"}), "documents", true},
      {Json::array({"documents"}), "documents", true},
      {Json::array({"documents"}), "team", false},
      {Json::array({"mcp__quorvel__mcp__quorvel__team"}), "mcp__quorvel__team", true},
      {Json::array(), "team", false},
  };
  for (const auto& c : cases) {
    auto message = refusal([&] { work::autonomy_policy::check_tool(Json{{"blockedTools", c.blocked}}, c.name); });
    // The refusal helper gives an empty text when nothing was thrown, which stands for an allowed
    // tool.
    EXPECT_EQ(message, c.refused ? "This tool is blocked by the saved project or agent policy." : "") << c.name;
  }
}

}  // namespace
}  // namespace quorvel::testing

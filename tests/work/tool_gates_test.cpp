// Per-session tool blocks: the owner's change, the live control, refusals that leave
// no trace, and the checks that the tool gate and the hook chain make.
#include "work/tool_gates.h"

#include "sessions/hub_fixture.h"
#include "support/refusal.h"

namespace quorvel::testing {
namespace {

namespace gates = work::tool_gates;

// Runs its tests against a started hub. A test sends a change through save, then compares four
// places: the answer, the calls recorded on the live link, the session's row and the vault's rows.
class ToolGates : public Hub {
 protected:
  void SetUp() override { start(); }
  // Tool and value stay untyped Json so that the name cases can send numbers, text or null where a
  // name and a boolean belong.
  Json change(const std::string& sid, const Json& tool, const Json& value) {
    return gates::save(hub(), Json{{"id", sid}, {"project", project_.string()}},
                       Json{{"tool", tool}, {"value", value}});
  }
  Json controls(const std::string& sid) {
    return platform::parse_json(session_row(sid)["controls"].get<std::string>());
  }
  // The query has no ORDER BY, so tests that index the result rely on rows coming back in the
  // order they were written.
  std::vector<Json> journal() {
    return vault_rows("SELECT * FROM records WHERE title='Individual tool block changed'");
  }
  int receipts() {
    return static_cast<int>(vault_rows("SELECT * FROM reads WHERE operation='change-tool-block'").size());
  }
};

TEST_F(ToolGates, BlockingSavesTheSortedListTellsTheProcessAndJournalsTheChange) {
  // The custom key is unrelated to tool blocks and must survive both saves.
  add_session("s1", "idle", "quorvel-coding-ada", R"({"paused": false, "custom": 1})");
  advance(2);
  // Blocked in reverse of text order: Bash comes second but must be listed first, since "B" sorts
  // before "m".
  change("s1", "mcp__quorvel__documents", true);
  auto answer = change("s1", "Bash", true);
  EXPECT_EQ(answer,
            (Json{{"saved", true},
                  {"gatedTools", {"Bash", "mcp__quorvel__documents"}},
                  {"detail", "Saved for this session. Reopening restores these blocks; Resume work keeps them."}}));
  ASSERT_EQ(link_->calls.size(), 2u);
  // The process is told of the one tool that changed, not of the whole list.
  EXPECT_EQ(link_->calls[1],
            (Json{{"action", "control"},
                  {"values", {{"sessionId", "s1"}, {"control", "gate-tool"}, {"tool", "Bash"}, {"value", true}}}}));
  auto saved = controls("s1");
  EXPECT_EQ(saved["gatedTools"], (Json{"Bash", "mcp__quorvel__documents"}));
  EXPECT_EQ(saved["custom"], 1);
  EXPECT_EQ(saved["halted"], false);  // laid over from the bridge's answer
  EXPECT_EQ(session_row("s1")["updated"], hub().now());
  auto records = journal();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["kind"], "control");
  EXPECT_EQ(records[1]["agent"], "user");
  EXPECT_EQ(records[1]["run_id"], "s1");
  EXPECT_EQ(records[1]["scope"], "agent");
  EXPECT_EQ(records[1]["scope_key"], "quorvel-coding-ada");
  EXPECT_EQ(platform::parse_json(records[1]["body"].get<std::string>()),
            (Json{{"sessionId", "s1"}, {"tool", "Bash"}, {"blocked", true}}));
  EXPECT_EQ(receipts(), 2);
}

// A save has no shortcut for a change that alters nothing: the four requests give [Bash], [Bash],
// [Bash] and [], yet each reaches the process and adds a record.
TEST_F(ToolGates, RepeatingABlockOrUnblockingAnUnblockedToolStillSavesAndJournals) {
  add_session("s1");
  change("s1", "Bash", true);
  EXPECT_EQ(change("s1", "Bash", true)["gatedTools"], Json::array({"Bash"}));
  EXPECT_EQ(change("s1", "Edit", false)["gatedTools"], Json::array({"Bash"}));
  EXPECT_EQ(change("s1", "Bash", false)["gatedTools"], Json::array());
  EXPECT_EQ(link_->calls.size(), 4u);
  EXPECT_EQ(journal().size(), 4u);
  auto last = platform::parse_json(journal()[3]["body"].get<std::string>());
  EXPECT_EQ(last["blocked"], false);
}

// In these two states the list goes straight into the row, and the live link must stay unused.
TEST_F(ToolGates, ClosedAndInterruptedSessionsAreChangedWithoutTheirProcess) {
  add_session("s1", "closed");
  add_session("s2", "interrupted");
  EXPECT_EQ(change("s1", "Write", true)["gatedTools"], Json::array({"Write"}));
  EXPECT_EQ(change("s2", "Write", true)["gatedTools"], Json::array({"Write"}));
  EXPECT_TRUE(link_->calls.empty());
  EXPECT_EQ(controls("s1")["gatedTools"], Json::array({"Write"}));
}

// The limit applies to the list that would result, not to the number of requests, so a full list
// still takes a name it already holds.
TEST_F(ToolGates, SixtyFourBlocksAreTheMost) {
  Json names = Json::array();
  // Starting at 100 gives names of equal length, tool100 to tool163, so text order and number
  // order agree.
  for (int i = 0; i < 64; ++i) names.push_back("tool" + std::to_string(100 + i));
  add_session("s1", "closed", "coder", platform::json_text(Json{{"gatedTools", names}}));
  EXPECT_EQ(refusal([&] { change("s1", "another", true); }), "Use up to 64 individual tool blocks per session.");
  EXPECT_EQ(change("s1", "tool100", true)["gatedTools"].size(), 64u);
  EXPECT_EQ(change("s1", "tool100", false)["gatedTools"].size(), 63u);
  EXPECT_EQ(change("s1", "tool100", true)["gatedTools"].size(), 64u);
  EXPECT_EQ(journal().size(), 3u);
}

struct NameCase {
  std::string name;
  Json tool;
  Json value;
  bool accepted;
};

class Names : public ToolGates, public ::testing::WithParamInterface<NameCase> {};

TEST_P(Names, ExactToolNameAndABoolean) {
  const auto& c = GetParam();
  // A closed session keeps the live process out of the test, so the outcome rests on the name and
  // value alone. An accepted case gives an empty refusal text.
  add_session("s1", "closed");
  EXPECT_EQ(refusal([&] { change("s1", c.tool, c.value); }),
            c.accepted ? "" : "Use an exact tool name and choose whether to block it.");
}

// A name may have up to 160 characters: 160 passes and 161 fails. Underscores, dots, colons and
// hyphens pass after a leading letter; a leading digit, a space or a newline does not. The value
// must be a real boolean, so 1, "true" and null are refused, not converted.
INSTANTIATE_TEST_SUITE_P(
    Body, Names,
    ::testing::Values(NameCase{"longest", std::string(160, 'a'), true, true},
                      NameCase{"tooLong", std::string(161, 'a'), true, false},
                      NameCase{"punctuation", "mcp__x.y:z-w", false, true},
                      NameCase{"leadingDigit", "9tool", true, false}, NameCase{"space", "my tool", true, false},
                      NameCase{"empty", "", true, false}, NameCase{"controlByte", "Bash\n", true, false},
                      NameCase{"notText", 5, true, false}, NameCase{"valueAsNumber", "Bash", 1, false},
                      NameCase{"valueAsText", "Bash", "true", false}, NameCase{"valueNull", "Bash", nullptr, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ToolGates, SessionsInTransitionRefuseWithoutATrace) {
  for (const char* status : {"starting", "maintenance", "closing"}) {
    add_session(status, status);
    EXPECT_EQ(refusal([&] { change(status, "Bash", true); }),
              "Wait for this session transition before changing tool blocks.");
    EXPECT_EQ(session_row(status)["controls"], "{}");
  }
  EXPECT_TRUE(link_->calls.empty());
  // Not even a receipt is written, so the vault file must not exist yet.
  EXPECT_FALSE(fs::exists(project_ / ".quorvel" / "vault" / "vault.sqlite3"));
}

// A session of another project and one that does not exist get the same text, so the caller cannot
// tell them apart.
TEST_F(ToolGates, ASessionOfAnotherProjectOrNoneIsUnavailable) {
  sql("INSERT INTO sessions(id,project,agent,status,controls) VALUES('x1','/elsewhere','coder','idle','{}')");
  const char* unavailable = "This agent session belongs to a different project or is unavailable.";
  EXPECT_EQ(refusal([&] { change("x1", "Bash", true); }), unavailable);
  EXPECT_EQ(refusal([&] { change("ghost", "Bash", true); }), unavailable);
}

TEST_F(ToolGates, AFailedLiveControlKeepsTheSavedControls) {
  add_session("s1", "idle", "coder", R"({"gatedTools": ["Edit"]})");
  link_->refuse = true;
  link_->refuse_text =
      "The agent process did not acknowledge the action. Delivery is uncertain; inspect its history "
      "before retrying.";
  EXPECT_EQ(refusal([&] { change("s1", "Bash", true); }), link_->refuse_text);
  EXPECT_EQ(controls("s1")["gatedTools"], Json::array({"Edit"}));
  EXPECT_TRUE(journal().empty());
  // One receipt without a record shows the order: the receipt comes first, then the live control,
  // and the row and journal follow once that succeeds.
  EXPECT_EQ(receipts(), 1);
}

struct BlockCase {
  std::string name;
  Json controls;
  std::string tool;
  bool blocked;
};

class Blocked : public ::testing::TestWithParam<BlockCase> {};

TEST_P(Blocked, BareOrPrefixedNames) {
  const auto& c = GetParam();
  EXPECT_EQ(gates::blocked(c.controls, c.tool), c.blocked);
  EXPECT_EQ(refusal([&] { gates::check(c.controls, c.tool); }),
            c.blocked ? "This tool is blocked for this session." : "");
}

// A tool asked for by its bare name is matched by that name or by the same name behind
// mcp__quorvel__. Case counts, and a missing or malformed list, or controls that are not an
// object, block nothing.
INSTANTIATE_TEST_SUITE_P(
    Gate, Blocked,
    ::testing::Values(BlockCase{"bareListed", {{"gatedTools", {"documents"}}}, "documents", true},
                      BlockCase{"prefixedListed", {{"gatedTools", {"mcp__quorvel__documents"}}}, "documents", true},
                      BlockCase{"hookNameListed", {{"gatedTools", {"Bash"}}}, "Bash", true},
                      BlockCase{"caseMatters", {{"gatedTools", {"bash"}}}, "Bash", false},
                      BlockCase{"otherTool", {{"gatedTools", {"documents"}}}, "recall", false},
                      BlockCase{"noList", Json::object(), "documents", false},
                      BlockCase{"listNotAList", {{"gatedTools", "documents"}}, "documents", false},
                      BlockCase{"controlsNotAnObject", Json::array(), "documents", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel::testing

// Transcript entry accounting: token counts of every shape the transcript can hold,
// turn correlation by the current turn and by the windows of finished ones, and the
// provider's refusals of a structured proposal's JSON.
#include <gtest/gtest.h>

#include "hub/agent_observability.h"
#include "sessions/hub_fixture.h"

namespace quorvel::sessions {
namespace {

using platform::sqlite::Connection;

// The same instant in Unix seconds, so that turn starts and windows can be written as offsets from
// it while entries carry ISO times. The default time of assistant() is one second later, inside a
// turn that starts here.
constexpr double TURN = 1'767'323'045;  // 2026-01-02T03:04:05Z
const std::string MARKER =
    "<tool_use_error>InputValidationError: mcp__quorvel__structured_result was called with input that could not be "
    "parsed as JSON</tool_use_error>";

// Captures entries for one session, s1, and reads back the rows they leave. The tests pass the
// session row in by hand, so a turn is simulated by editing that row and none has to run.
class Accounting : public testing::Hub {
 protected:
  Accounting() { add_session("s1"); }

  hub::Observability& recorder() { return stack().observability; }
  // The session row as a capture sees it, working on `active` since `started`.
  Json working(const std::string& active, double started) {
    // This is a copy: setting the two members changes what the recorder is told, not the stored
    // session.
    auto row = session_row("s1");
    row["active_message"] = active;
    row["turn_started"] = started;
    return row;
  }
  static Json assistant(const std::string& id, const Json& usage, const Json& time = "2026-01-02T03:04:06.000Z") {
    Json entry = {{"type", "assistant"}, {"message", {{"id", id}, {"usage", usage}}}};
    // A null time leaves the member out, which is a different case from a timestamp that cannot be
    // parsed.
    if (!time.is_null()) entry["timestamp"] = time;
    return entry;
  }
  // Gives null when the message has no row, which the malformed cases rely on.
  Json usage(const std::string& id) { return row("SELECT * FROM usage WHERE message_id=?", {id}); }
  Json link(const std::string& id) { return row("SELECT * FROM usage_links WHERE provider_message_id=?", {id}); }
};

TEST_F(Accounting, TokenCountsOfEveryShape) {
  struct Case {
    Json usage;
    std::vector<long long> stored;  // input, output, cache read, cache write; empty: malformed
  };
  // Negative counts become 0, fractions are cut (2.9 gives 2), true counts as 1, and whole numbers
  // in text may have spaces and a sign. Null, empty text and an empty array count as 0. A number
  // too large for a double is stored as the cap, 2^40. Text with a fraction is malformed although
  // the number 2.9 is not, as are a filled array and an object.
  const std::vector<Case> cases = {
      {{{"input_tokens", -3}, {"cache_read_input_tokens", "7"}}, {0, 0, 7, 0}},
      {{{"input_tokens", true}, {"output_tokens", 2.9}, {"cache_creation_input_tokens", " +12 "}}, {1, 2, 0, 12}},
      {{{"input_tokens", nullptr}, {"output_tokens", ""}, {"cache_read_input_tokens", Json::array()}}, {0, 0, 0, 0}},
      {{{"output_tokens", "-4"}}, {0, 0, 0, 0}},
      {{{"output_tokens", 1e400}}, {0, 1LL << 40, 0, 0}},
      {{{"output_tokens", "1.5"}}, {}},
      {{{"output_tokens", Json::array({1})}}, {}},
      {{{"output_tokens", {{"n", 1}}}}, {}},
  };
  int n = 0;
  for (const auto& [counts, stored] : cases) {
    // A fresh id for each case, because captures under one id are merged into one row and would
    // hide a smaller count.
    auto id = "msg_" + std::to_string(++n);
    auto entry = assistant(id, counts);
    if (stored.empty()) {
      EXPECT_THROW(recorder().capture_message(session_row("s1"), entry), hub::MalformedEntry) << counts;
      EXPECT_EQ(usage(id), nullptr);
      continue;
    }
    recorder().capture_message(session_row("s1"), entry);
    auto row = usage(id);
    EXPECT_EQ(row["model"], "unknown");
    EXPECT_EQ((std::vector<long long>{row["input_tokens"], row["output_tokens"], row["cache_read_tokens"],
                                      row["cache_write_tokens"]}),
              stored)
        << counts;
  }
}

// Here the message id is missing, the usage is an array, the usage is missing, or the type is not
// assistant. Such entries are passed over without an exception; an entry that is no object, or
// whose message is null, throws instead.
TEST_F(Accounting, EntriesThatStoreNothing) {
  const std::vector<Json> entries = {
      {{"type", "assistant"}, {"message", {{"usage", {{"output_tokens", 1}}}}}},
      assistant("msg_a", Json::array({1})),
      {{"type", "assistant"}, {"message", {{"id", "msg_b"}}}},
      {{"type", "summary"}, {"message", {{"id", "msg_c"}, {"usage", {{"output_tokens", 1}}}}}},
  };
  for (const auto& entry : entries) recorder().capture_message(session_row("s1"), entry);
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM usage")["n"], 0);
  for (const Json& malformed : {Json::array(), Json("text"), Json{{"type", "assistant"}, {"message", nullptr}}})
    EXPECT_THROW(recorder().capture_message(session_row("s1"), malformed), hub::MalformedEntry) << malformed;
}

TEST_F(Accounting, CountsOnlyRiseAndTheFirstModelAndLinkStay) {
  auto row = working("q1", TURN);
  // The stored count is the maximum seen: 5, then 40, and the later 12 and 1 leave it at 40. A
  // transcript can therefore repeat a message without adding its tokens up.
  for (long output : {5, 40, 12}) recorder().capture_message(row, assistant("msg_1", {{"output_tokens", output}}));
  auto named = assistant("msg_1", {{"output_tokens", 1}});
  named["message"]["model"] = "claude-late";
  // The same message comes again with a model name and under another turn, q2. Neither replaces
  // what the first capture stored, so the model stays "unknown" and the link stays on q1.
  recorder().capture_message(working("q2", TURN), named);
  EXPECT_EQ(usage("msg_1")["output_tokens"], 40);
  EXPECT_EQ(usage("msg_1")["model"], "unknown");
  EXPECT_EQ(link("msg_1")["queue_message_id"], "q1");
  EXPECT_EQ(link("msg_1")["reported_at"], "2026-01-02T03:04:06.000Z");
}

TEST_F(Accounting, EntriesFindTheirTurnByTime) {
  // Two finished windows, one inside the other: old runs from TURN-100 to TURN-50 and inner from
  // TURN-80 to TURN-60.
  sql("INSERT INTO usage_turn_windows VALUES('s1','old',?,?)", {TURN - 100, TURN - 50});
  sql("INSERT INTO usage_turn_windows VALUES('s1','inner',?,?)", {TURN - 80, TURN - 60});
  struct Case {
    std::string id;
    Json time;
    Json row;
    Json queue;
  };
  // Both ends of a window and the start of the current turn are inclusive: 03:04:05 is TURN
  // itself, 03:03:15 is TURN-50, the end of old, and 03:02:45 is TURN-80, the start of inner. At
  // TURN-70 both windows match and inner wins; at TURN-95 old alone does. Without a readable time
  // no turn is chosen, even while one is active.
  const std::vector<Case> cases = {
      {"at-start", "2026-01-02T03:04:05Z", working("current", TURN), "current"},
      {"before-start", "2026-01-02T03:03:15+00:00", working("current", TURN), "old"},
      {"both-windows", "2026-01-02T03:02:55.000Z", session_row("s1"), "inner"},
      {"window-edge", "2026-01-02T03:02:45Z", session_row("s1"), "inner"},
      {"outer-only", "2026-01-02T03:02:30Z", session_row("s1"), "old"},
      {"between", "2026-01-01T00:00:00Z", session_row("s1"), nullptr},
      {"no-time", nullptr, working("current", TURN), nullptr},
      {"bad-time", "yesterday", working("current", TURN), nullptr},
  };
  for (const auto& [id, time, row, queue] : cases) {
    recorder().capture_message(row, assistant(id, {{"output_tokens", 1}}, time));
    EXPECT_EQ(link(id)["queue_message_id"], queue) << id;
  }
}

TEST_F(Accounting, RejectedProposalsOfTheCurrentTurnAreRecordedOnce) {
  sql("INSERT INTO structured_requests(id,session_id,status) VALUES('r1','s1','running')");
  sql("INSERT INTO structured_requests(id,session_id,status) VALUES('r2','s1','completed')");
  // One entry with three results: an error with plain text, a result that carries the marker but
  // is no error, and an error whose text sits in a list of blocks. The second must not be
  // recorded, so t-9 is absent from the expected events.
  auto rejection = [](const Json& time, const std::string& tool_use) {
    return Json{{"type", "user"},
                {"uuid", "entry-1"},
                {"timestamp", time},
                {"message",
                 {{"content",
                   {{{"type", "tool_result"}, {"tool_use_id", tool_use}, {"is_error", true}, {"content", MARKER}},
                    {{"type", "tool_result"}, {"tool_use_id", "t-9"}, {"is_error", false}, {"content", MARKER}},
                    {{"type", "tool_result"},
                     {"tool_use_id", "t-2"},
                     {"is_error", true},
                     {"content", {{{"type", "text"}, {"text", MARKER}}}}}}}}}};
  };
  auto now = "2026-01-02T03:04:06Z";
  // The first capture records t-1 and t-2, and the repeat adds nothing. An empty tool id falls
  // back to the entry's uuid, entry-1. The last three add nothing: the time is before the turn
  // began, the request is already completed, or the active message is no structured request.
  recorder().capture_message(working("r1", TURN), rejection(now, "t-1"));
  recorder().capture_message(working("r1", TURN), rejection(now, "t-1"));
  recorder().capture_message(working("r1", TURN), rejection(now, ""));
  recorder().capture_message(working("r1", TURN), rejection("2026-01-02T03:00:00Z", "t-old"));
  recorder().capture_message(working("r2", TURN), rejection(now, "t-done"));
  recorder().capture_message(working("plain", TURN), rejection(now, "t-plain"));
  std::vector<std::string> events;
  hub().db([&](Connection& c) {
    for (const auto& failure : c.query("SELECT * FROM structured_failures ORDER BY event_id")) {
      EXPECT_EQ(failure.text("request_id"), "r1");
      events.push_back(failure.text("event_id"));
    }
  });
  EXPECT_EQ(events, (std::vector<std::string>{"entry-1", "t-1", "t-2"}));
  EXPECT_EQ(row("SELECT error FROM structured_requests WHERE id='r1'")["error"],
            "Claude rejected the proposal before delivery because the tool input was not valid JSON. Saved file chunks "
            "remain available.");
  EXPECT_EQ(row("SELECT error FROM structured_requests WHERE id='r2'")["error"], nullptr);
}

}  // namespace
}  // namespace quorvel::sessions

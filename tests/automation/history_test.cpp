// The delivery history: key paging, filters, cursors, and where the work stands.
#include "automation/automation_fixture.h"
#include "automation/automation_history.h"
#include "platform/crypto.h"

namespace quorvel::testing {
namespace {

namespace history = automation::automation_history;

// Checks that trigger deliveries are read back newest first, in pages that continue from a cursor,
// and that a progress text is derived for each row. The tests write rows straight into
// trigger_deliveries with chosen ids and created texts, so the order does not depend on the clock,
// then read them through page(). The nextCursor of one answer is passed as before in the next
// call. HistoryProgress needs no database: it hands built rows to progress().
class History : public Automation {
 protected:
  void SetUp() override { start(); }
  // An intent of this project with the given created text.
  void intent_at(const std::string& id, const std::string& created, const std::string& state = "pending",
                 const std::string& in_project = "") {
    // The insert names no columns, so the six values must stay in table order: id, trigger,
    // project, created text, status, detail. An empty in_project means the fixture's own project.
    sql("INSERT INTO trigger_deliveries VALUES(?,?,?,?,?,?)",
        {id, "t", in_project.empty() ? project() : in_project, created, state, "detail of " + id});
  }
  Json page(std::optional<std::string> before = std::nullopt, std::optional<std::string> status = std::nullopt,
            long long limit = 50) {
    return history::page(automation(), project(), before, status, limit);
  }
  // Keeps the order of the answer, so comparing the result checks the sorting as well as the
  // members.
  std::vector<std::string> ids(const Json& answer) {
    std::vector<std::string> found;
    for (const auto& row : answer["history"]) found.push_back(row["id"]);
    return found;
  }
  // Builds forged cursors in the encoding that the test below decodes from nextCursor.
  static std::string cursor_of(const std::string& text) { return platform::crypto::base64url(text, true); }
};

TEST_F(History, PagesNewestFirstByKey) {
  intent_at(uuid(1), "2026-01-01T00:00:01+00:00");
  // This row and the next share one created text, so only the id can order them, and the first
  // page of two ends exactly between them.
  intent_at(uuid(2), "2026-01-01T00:00:02+00:00");
  intent_at(uuid(3), "2026-01-01T00:00:02+00:00");
  intent_at(uuid(4), "2026-01-01T00:00:03+00:00");
  intent_at(uuid(5), "2026-01-01T00:00:09+00:00", "pending", "/elsewhere");
  auto first = page(std::nullopt, std::nullopt, 2);
  EXPECT_EQ(ids(first), (std::vector<std::string>{uuid(4), uuid(3)}));
  EXPECT_EQ(first["policy"],
            "Delivery and provider-turn receipts are separate. A finished turn does not establish task success.");
  // The cursor holds the created text and the id of the last row shown. The text alone could not
  // tell uuid(3) from uuid(2).
  EXPECT_EQ(platform::crypto::base64url_decode(first["nextCursor"].get<std::string>()),
            "[\"2026-01-01T00:00:02+00:00\", \"" + uuid(3) + "\"]");
  // A newer intent recorded meanwhile shows only on a first page.
  intent_at(uuid(6), "2026-01-01T00:00:04+00:00");
  // The order is now 6, 4, 3, 2, 1. Skipping two rows by offset would show uuid(3) again;
  // continuing below the key gives 2 and 1.
  auto second = page(first["nextCursor"].get<std::string>(), std::nullopt, 2);
  EXPECT_EQ(ids(second), (std::vector<std::string>{uuid(2), uuid(1)}));
  // The page is full with two rows, yet nothing follows, so a full page alone must not produce a
  // cursor.
  EXPECT_TRUE(second["nextCursor"].is_null());
  EXPECT_EQ(ids(page(std::nullopt, std::nullopt, 5)).size(), 5u);
  EXPECT_TRUE(page(std::nullopt, std::nullopt, 5)["nextCursor"].is_null());
}

TEST_F(History, StatusFilterAndRefusals) {
  intent_at(uuid(1), "a", "queued");
  intent_at(uuid(2), "b", "held");
  EXPECT_EQ(ids(page(std::nullopt, "queued")), std::vector<std::string>{uuid(1)});
  // An empty status filters nothing, just like an absent one.
  EXPECT_EQ(ids(page(std::nullopt, "")).size(), 2u);
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> status;
    long long limit;
    const char* message;
  };
  const std::string cursor_refused = "Use the saved history cursor.";
  // The third case breaks both status and size, which shows that the size is checked first. The
  // cursor cases cover text that does not decode, a value that is no array, three items, a number
  // as id, an overlong text and a byte that is not valid UTF-8.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0, "Choose a history page size from 1 to 100."},
      {std::nullopt, std::nullopt, 101, "Choose a history page size from 1 to 100."},
      {std::nullopt, "bogus", 500, "Choose a history page size from 1 to 100."},
      {std::nullopt, "delivered", 1, "Choose a saved delivery status."},
      {std::nullopt, "' OR 1=1 --", 1, "Choose a saved delivery status."},
      {"not base64 !", std::nullopt, 1, "Use the saved history cursor."},
      {cursor_of("5"), std::nullopt, 1, "Use the saved history cursor."},
      {cursor_of(R"(["a", "b", "c"])"), std::nullopt, 1, "Use the saved history cursor."},
      {cursor_of(R"(["a", 5])"), std::nullopt, 1, "Use the saved history cursor."},
      {cursor_of("[\"" + std::string(400, 'a') + "\", \"b\"]"), std::nullopt, 1, "Use the saved history cursor."},
      {cursor_of(std::string("[\"\xff\", \"b\"]")), std::nullopt, 1, "Use the saved history cursor."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.value_or("") + " " + c.status.value_or(""));
    EXPECT_EQ(refusal([&] { page(c.before, c.status, c.limit); }), c.message);
  }
  // Both ends of the range are allowed; refusal() gives an empty text when nothing was refused.
  for (long long limit : {1, 100}) EXPECT_EQ(refusal([&] { page(std::nullopt, std::nullopt, limit); }), "");
}

TEST_F(History, CursorValuesAreDataNeverQuery) {
  intent_at(uuid(1), "a");
  intent_at(uuid(2), "b");
  auto hostile = cursor_of(R"(["z' OR '1'='1", "' OR 1=1 --"])");
  // As plain text the first value sorts after "b", so both rows count as older and are listed.
  EXPECT_EQ(ids(page(hostile)), (std::vector<std::string>{uuid(2), uuid(1)}));
  // Only the row created at "a" ties with this cursor, and its id does not sort below "0", so
  // nothing is left.
  EXPECT_TRUE(ids(page(cursor_of(R"(["a", "0"])"))).empty());
  EXPECT_EQ(count("SELECT * FROM trigger_deliveries"), 2);
}

TEST_F(History, RowsJoinAttemptsMessagesAndTurns) {
  intent_at(uuid(1), "a");
  auto bare = page()["history"][0];
  for (const char* key : {"attempts", "next_retry", "due", "session_id", "message_status", "turn_status",
                          "turn_started", "turn_finished", "duration_ms"})
    EXPECT_TRUE(bare[key].is_null()) << key;
  EXPECT_EQ(bare["progress"], "pending");
  EXPECT_EQ(bare["progressDetail"], "detail of " + uuid(1));
  // The span's id is "turn:" plus the intent's id, which would match, but its project differs, so
  // the turn must not show up in this history.
  sql("INSERT INTO trace_spans(id,project,status,started,finished,duration_ms) VALUES(?,?,?,?,?,?)",
      {"turn:" + uuid(1), "/elsewhere", "completed", "s", "f", 5.0});
  EXPECT_TRUE(page()["history"][0]["turn_status"].is_null());
}

TEST(HistoryProgress, TurnOutranksMessageAndMessageOutranksIntent) {
  struct Case {
    Json turn;
    Json message;
    const char* progress;
  };
  // The intent's status is "queued" in every case, so any other progress must come from the turn
  // or the message.
  const Case cases[] = {
      {"completed", "uncertain", "turn_finished"},  {"failed", nullptr, "turn_failed"},
      {"interrupted", nullptr, "turn_interrupted"}, {"open", "delivered", "working"},
      {nullptr, "uncertain", "needs_review"},       {nullptr, "cancelled", "needs_review"},
      {nullptr, "delivered", "awaiting_turn_receipt"}, {nullptr, "sending", "awaiting_turn_receipt"},
      {nullptr, "queued", "queued"},                {nullptr, nullptr, "queued"},
  };
  for (const auto& c : cases) {
    Json row = {{"status", "queued"}, {"detail", "Saved."}, {"turn_status", c.turn}, {"message_status", c.message}};
    EXPECT_EQ(history::progress(row).first, c.progress) << c.turn << c.message;
  }
  // A row may lack the other keys altogether; the second part of the result is the text for the
  // reader.
  EXPECT_EQ(history::progress({{"turn_status", "failed"}}).second,
            "The provider turn failed. Inspect partial effects before continuing.");
  // With neither turn nor message, the intent's own status and detail pass through unchanged.
  EXPECT_EQ(history::progress({{"status", "held"}, {"detail", "Why."}}), (std::pair<std::string, std::string>{"held", "Why."}));
}

}  // namespace
}  // namespace quorvel::testing

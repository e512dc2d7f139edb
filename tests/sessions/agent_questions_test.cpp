// "Ask me": the agents' questions and requests, the owner's answers and decisions, and
// the delivery of each answer to the session that asked.
#include <string>

#include "hub_fixture.h"
#include "platform/uuid.h"
#include "sessions/agent_questions.h"
#include "support/refusal.h"

namespace quorvel::testing {
namespace {

namespace questions = sessions::agent_questions;

// Each test drives the real question functions through these helpers against the hub's own tables,
// then reads the rows back. Session s1 is the default asker. The two helpers ending in _refused
// return the refusal text instead of failing, and that text is empty when the call is accepted, so
// a check against a non-empty message also proves that the call was refused.
class Questions : public Hub {
 protected:
  Questions() {
    add_session("s1");
    // These limits are the baseline for the budget tests: an ask stores them in its context, and
    // an approval is later compared with them. Changing them here changes the expected context and
    // the outcome of approvals.
    sql("UPDATE sessions SET max_tools=100, max_seconds=1800 WHERE id='s1'");
  }
  std::string project() const { return project_.string(); }

  Json ask(const Json& args, const std::string& sid = "s1") {
    return questions::ask(hub(), hub().session(sid), args);
  }
  std::string ask_refused(const Json& args, const std::string& sid = "s1") {
    return refusal([&] { ask(args, sid); });
  }
  // A null decision is left out of the body entirely, so the default call looks like a plain
  // written answer. A test that needs an explicit null has to build the body itself.
  Json answer(const std::string& qid, const Json& answer, const Json& decision = nullptr) {
    Json body = {{"questionId", qid}, {"answer", answer}};
    if (!decision.is_null()) body["decision"] = decision;
    return questions::answer(hub(), project(), body);
  }
  std::string answer_refused(const std::string& qid, const Json& given, const Json& decision = nullptr) {
    return refusal([&] { answer(qid, given, decision); });
  }
  // The prefix is pasted into a LIKE pattern, so a percent sign or underscore in it would act as a
  // wildcard. The colon matters: "question:" does not match ids that begin with
  // "question-answer:".
  std::vector<Json> records(const std::string& prefix) {
    return vault_rows("SELECT * FROM records WHERE id LIKE '" + prefix + "%' ORDER BY seq");
  }
  // The table name becomes part of the SQL text, so pass only fixed names, never data.
  int count(const std::string& table) {
    return static_cast<int>(row("SELECT COUNT(*) AS n FROM " + table)["n"].get<long long>());
  }
};

TEST_F(Questions, RequestKindsAreCheckedAndNormalized) {
  const std::string budget = "Request absolute per-turn limits of 1\u2013500 tools and 30\u20137200 seconds.";
  const std::string spend = "Specify a positive amount and a three-letter currency code.";
  const std::string kind = "Choose a supported owner request type.";
  const std::string text = "Use the question text to describe the scope or blocker.";
  // An empty refusal marks input that must be accepted.
  const struct {
    Json args;
    std::string refusal;
  } cases[] = {
      {{{"kind", "budget"}, {"request", {{"maxTools", 500}, {"maxSeconds", 7200}}}}, ""},
      {{{"kind", "budget"}, {"request", {{"maxTools", 1}, {"maxSeconds", 30}}}}, ""},
      {{{"kind", "budget"}, {"request", {{"maxTools", 501}, {"maxSeconds", 30}}}}, budget},
      {{{"kind", "budget"}, {"request", {{"maxTools", 0}, {"maxSeconds", 30}}}}, budget},
      {{{"kind", "budget"}, {"request", {{"maxTools", 1}, {"maxSeconds", 29}}}}, budget},
      {{{"kind", "budget"}, {"request", {{"maxTools", 1}, {"maxSeconds", 7201}}}}, budget},
      {{{"kind", "budget"}, {"request", {{"maxTools", true}, {"maxSeconds", 30}}}}, budget},
      {{{"kind", "budget"}, {"request", {{"maxTools", 10.0}, {"maxSeconds", 30}}}}, budget},
      {{{"kind", "budget"}, {"request", {{"maxTools", 10}}}}, budget},
      {{{"kind", "budget"}, {"request", {{"maxTools", 10}, {"maxSeconds", 30}, {"x", 1}}}}, budget},
      {{{"kind", "budget"}, {"request", {{"maxTools", 18446744073709551615ull}, {"maxSeconds", 30}}}}, budget},
      {{{"kind", "spend"}, {"request", {{"amount", 1000000}, {"currency", "eur"}}}}, ""},
      {{{"kind", "spend"}, {"request", {{"amount", 1000000.5}, {"currency", "EUR"}}}}, spend},
      {{{"kind", "spend"}, {"request", {{"amount", 0}, {"currency", "EUR"}}}}, spend},
      {{{"kind", "spend"}, {"request", {{"amount", -3}, {"currency", "EUR"}}}}, spend},
      {{{"kind", "spend"}, {"request", {{"amount", true}, {"currency", "EUR"}}}}, spend},
      {{{"kind", "spend"}, {"request", {{"amount", 5}, {"currency", "EU1"}}}}, spend},
      {{{"kind", "spend"}, {"request", {{"amount", 5}, {"currency", "EU"}}}}, spend},
      {{{"kind", "spend"}, {"request", {{"amount", 5}, {"currency", "EURO"}}}}, spend},
      {{{"kind", "spend"}, {"request", {{"amount", 5}, {"currency", "\u00c9UR"}}}}, spend},
      {{{"kind", "question"}, {"request", Json::object()}}, ""},
      {{{"kind", "scope"}, {"request", {{"a", 1}}}}, text},
      {{{"kind", "question"}, {"request", nullptr}}, kind},
      {{{"kind", "Question"}}, kind},
      {{{"kind", nullptr}}, kind},
      {Json::object(), ""},
  };
  // Both ends of each range are tried from inside and outside: 500 tools pass and 501 do not, 30
  // seconds pass and 29 do not. Budget limits must be true integers, so true and 10.0 are refused,
  // as is an extra key or a value too large for a signed 64-bit integer. An amount may equal
  // 1000000 but not exceed it. The currency with an accented letter has three characters but is
  // still refused, because only plain letters count.
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { questions::normalize(c.args); }), c.refusal) << c.args;
  // A missing kind means an ordinary question with an empty request, whereas an explicit null kind
  // is refused in the table above.
  EXPECT_EQ(questions::normalize(Json::object()), (std::pair<std::string, Json>{"question", Json::object()}));
  // Fractional amounts are kept as given, and only the currency is rewritten, from usd to USD.
  auto [name, request] = questions::normalize({{"kind", "spend"}, {"request", {{"amount", 2.5}, {"currency", "usd"}}}});
  EXPECT_EQ(request, (Json{{"amount", 2.5}, {"currency", "USD"}}));
}

TEST_F(Questions, AnAskIsSavedOnceAndTiedToTheSessionsLimits) {
  auto id = platform::uuid::v4();
  auto saved = ask({{"commandId", id}, {"question", "Which port?"}, {"kind", "budget"},
                    {"request", {{"maxTools", 200}, {"maxSeconds", 3600}}}});
  EXPECT_EQ(saved["id"], id);
  EXPECT_EQ(saved["status"], "pending");
  EXPECT_EQ(saved["detail"],
            "Your question is saved in Ask me. Stop this turn and wait; the owner\u2019s answer will be queued to this "
            "session. Do not invent an answer or repeatedly poll.");
  // The context is a snapshot taken when the question is asked. The messageId is null because s1
  // has no active message in this test.
  auto details = hub().db([&](Connection& c) { return questions::details(c, id); });
  EXPECT_EQ(details["context"], (Json{{"limits", {{"maxSeconds", 1800}, {"maxTools", 100}}}, {"messageId", nullptr}}));
  // The stored text has its keys in alphabetical order although the caller gave maxTools first.
  // That fixed form lets the repeat below, with its keys the other way round, count as the same
  // request.
  EXPECT_EQ(row("SELECT request FROM question_details")["request"], "{\"maxSeconds\": 3600, \"maxTools\": 200}");

  // The same UUID in another spelling is the same question; the repeat is the stored entry.
  std::string upper = id;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto repeated = ask({{"commandId", upper}, {"question", "Which port?"}, {"kind", "budget"},
                       {"request", {{"maxSeconds", 3600}, {"maxTools", 200}}}});
  EXPECT_FALSE(repeated.contains("detail"));
  EXPECT_EQ(repeated["id"], id);
  EXPECT_EQ(repeated["status"], "pending");
  EXPECT_EQ(repeated["kind"], "budget");
  // The repeat must add neither a second row nor a second vault record.
  EXPECT_EQ(count("questions"), 1);
  EXPECT_EQ(records("question:").size(), 1u);

  add_session("s2");
  const std::string other = "This question ID belongs to different input.";
  // From here one thing differs per call: a trailing space in the question, the kind, one limit
  // (201 instead of 200), and finally the session. Each is enough to make the id belong to
  // different input, so question text is compared exactly, without trimming.
  EXPECT_EQ(ask_refused({{"commandId", id}, {"question", "Which port? "}, {"kind", "budget"},
                         {"request", {{"maxTools", 200}, {"maxSeconds", 3600}}}}),
            other);
  EXPECT_EQ(ask_refused({{"commandId", id}, {"question", "Which port?"}, {"kind", "scope"}}), other);
  EXPECT_EQ(ask_refused({{"commandId", id}, {"question", "Which port?"}, {"kind", "budget"},
                         {"request", {{"maxTools", 201}, {"maxSeconds", 3600}}}}),
            other);
  EXPECT_EQ(ask_refused({{"commandId", id}, {"question", "Which port?"}, {"kind", "budget"},
                         {"request", {{"maxTools", 200}, {"maxSeconds", 3600}}}},
                        "s2"),
            other);
}

TEST_F(Questions, QuestionTextsAndIdsAreChecked) {
  const std::string focused = "Ask a focused question up to 4,000 characters.";
  EXPECT_EQ(ask_refused({{"commandId", platform::uuid::v4()}, {"question", std::string(4001, 'q')}}), focused);
  EXPECT_EQ(ask_refused({{"commandId", platform::uuid::v4()}, {"question", ""}}), focused);
  // A missing question and one that is not a string get the same message as an empty or overlong
  // one.
  EXPECT_EQ(ask_refused({{"commandId", platform::uuid::v4()}}), focused);
  EXPECT_EQ(ask_refused({{"commandId", platform::uuid::v4()}, {"question", 7}}), focused);
  // This call has no question either, yet the refusal is about the kind, so the kind is checked
  // before the text.
  EXPECT_EQ(ask_refused({{"commandId", platform::uuid::v4()}, {"kind", "poll"}}), "Choose a supported owner request type.");
  EXPECT_EQ(ask_refused({{"commandId", "not-a-uuid"}, {"question", "x"}}), platform::uuid::malformed);
  EXPECT_EQ(ask_refused({{"commandId", 12}, {"question", "x"}}), platform::uuid::malformed);
  // A missing commandId raises NotFound, unlike a malformed one, which is refused with the UUID
  // message.
  EXPECT_THROW(ask({{"question", "x"}}), NotFound);
  EXPECT_EQ(count("questions"), 0);
  // 4,000 characters of three bytes each, and blanks only, are questions.
  std::string wide;
  // The text comes to 12,000 bytes in UTF-8, so a limit that counted bytes would refuse it.
  for (int i = 0; i < 4000; ++i) wide += "\u20ac";
  EXPECT_EQ(ask({{"commandId", platform::uuid::v4()}, {"question", wide}})["status"], "pending");
  EXPECT_EQ(ask({{"commandId", platform::uuid::v4()}, {"question", "   "}})["status"], "pending");
}

TEST_F(Questions, AnAnswerIsQueuedOnceUnderTheDerivedIdAndTheQuestionIsAnswered) {
  auto id = platform::uuid::v4();
  sql("INSERT INTO messages VALUES('m1','s1','work','user','delivered','t0')");
  // This has to be set before the ask, because the message id is captured in the question's
  // context then and later closes the delivered body.
  sql("UPDATE sessions SET active_message='m1' WHERE id='s1'");
  ask({{"commandId", id}, {"question", "Which port?"}});
  auto delivered = answer(id, "8080");
  // The message id is computed from the question id and a fixed name, so every retry arrives at
  // the same id and can be recognised as a duplicate instead of queuing a second message.
  auto mid = platform::uuid::v5(id, "owner-answer");
  EXPECT_EQ(delivered, (Json{{"id", mid}, {"duplicate", false}}));
  auto message = row("SELECT * FROM messages WHERE id=?", {mid});
  EXPECT_EQ(message["source"], "user");
  EXPECT_EQ(message["status"], "queued");
  EXPECT_EQ(message["body"],
            "OWNER ANSWER TO YOUR QUESTION:\nWhich port?\nANSWER:\n8080\nOriginal work message: m1");
  EXPECT_EQ(row("SELECT status FROM questions")["status"], "answered");

  EXPECT_EQ(answer(id, "8080")["duplicate"], true);
  // Written answers are compared exactly: one leading space makes this a different answer.
  EXPECT_EQ(answer_refused(id, " 8080"), "This question already has a different answer.");
  // The two messages are m1, inserted above, and the single delivered answer.
  EXPECT_EQ(count("messages"), 2);
  EXPECT_EQ(records("question-answer:").size(), 1u);
  // Delivering again directly, after the question is already answered, reports the existing
  // message and does not fail.
  EXPECT_EQ(questions::deliver(hub(), id)["duplicate"], true);
}

TEST_F(Questions, AnswersAreCheckedAgainstTheKindOfRequest) {
  auto scope = platform::uuid::v4(), plain = platform::uuid::v4(), spend = platform::uuid::v4();
  ask({{"commandId", scope}, {"question", "Widen the scope?"}, {"kind", "scope"}});
  ask({{"commandId", plain}, {"question", "q"}});
  ask({{"commandId", spend}, {"question", "Buy?"}, {"kind", "spend"}, {"request", {{"amount", 3}, {"currency", "eur"}}}});
  const struct {
    std::string qid;
    Json answer, decision;
    std::string refusal;
  } cases[] = {
      {scope, "yes", "Approved", "Explicitly approve or deny this request."},
      {scope, "yes", nullptr, "Explicitly approve or deny this request."},
      {plain, "  ", nullptr, "Enter an answer."},
      {plain, "yes", "approved", "This request needs a written answer."},
      {plain, "yes", false, "This request needs a written answer."},
      {plain, nullptr, nullptr, "Enter an answer up to 9,000 characters."},
      {plain, std::string(9001, 'a'), nullptr, "Enter an answer up to 9,000 characters."},
      {plain, std::string(9000, 'a'), nullptr,
       "Shorten this answer so the question and answer together fit within 9,000 characters."},
      {platform::uuid::v4(), "yes", nullptr, "This question is unavailable."},
  };
  // The decision key is present in every body here, even when null, which shows that null is
  // treated like a missing decision. Any other value counts as a decision, so false is refused for
  // a plain question. Decisions are case-sensitive, so "Approved" is not accepted for the scope
  // request.
  for (const auto& c : cases) {
    Json body = {{"questionId", c.qid}, {"answer", c.answer}, {"decision", c.decision}};
    EXPECT_EQ(refusal([&] { questions::answer(hub(), project(), body); }), c.refusal) << body;
  }
  // All checks run before anything is saved, so no refused call may leave an answer behind.
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM questions WHERE answer IS NOT NULL")["n"], 0);
  // The question exists but belongs to another project, and the refusal is the same as for an
  // unknown id.
  EXPECT_EQ(refusal([&] { questions::answer(hub(), "/elsewhere", {{"questionId", plain}, {"answer", "x"}}); }),
            "This question is unavailable.");

  // The combined limit counts only the question and the answer, not the wording around them. The
  // question "q" is one character, so 8,999 more make exactly 9,000 and fit, while the 9,000
  // refused above would have made 9,001.
  EXPECT_EQ(answer(plain, std::string(8999, 'a'))["duplicate"], false);
  // A blank answer to a request records the decision; blanks again are the same answer.
  answer(spend, "   ", "denied");
  EXPECT_EQ(row("SELECT answer FROM questions WHERE id=?", {spend})["answer"], "Request denied.");
  // Three blanks and one blank both turn into "Request denied." before the comparison, so this is
  // a duplicate. The next call differs in its decision and is refused.
  EXPECT_EQ(answer(spend, " ", "denied")["duplicate"], true);
  EXPECT_EQ(answer_refused(spend, " ", "approved"), "This question already has a different answer.");
  // The request is quoted in its normalized form, with eur now EUR. There is no line for an
  // original work message, because none was active when this was asked.
  auto body = row("SELECT body FROM messages WHERE id=?", {platform::uuid::v5(spend, "owner-answer")})["body"];
  EXPECT_EQ(body,
            "OWNER ANSWER TO YOUR QUESTION:\nBuy?\nANSWER:\nRequest denied.\nDecision: denied\nRequest: {\"amount\": 3, "
            "\"currency\": \"EUR\"}\nThis decision covers only this request; other tool, mission and source-apply "
            "controls still apply. It does not execute a purchase.");
}

TEST_F(Questions, AnApprovedBudgetSetsTheLimitsItWasAskedAgainst) {
  auto first = platform::uuid::v4(), second = platform::uuid::v4(), third = platform::uuid::v4();
  const Json request = {{"maxTools", 200}, {"maxSeconds", 3600}};
  // All three requests are asked while the limits are still 100 tools and 1800 seconds, so each
  // one stores that same context.
  for (const auto& id : {first, second, third})
    ask({{"commandId", id}, {"question", "More room?"}, {"kind", "budget"}, {"request", request}});
  answer(first, "", "approved");
  auto limits = session_row("s1");
  EXPECT_EQ(limits["max_tools"], 200);
  EXPECT_EQ(limits["max_seconds"], 3600);
  // The first approval moved the limits to 200 and 3600, which no longer match the 100 and 1800
  // stored with this request. It is refused even though it asks for exactly the values now in
  // force, and its answer stays empty.
  EXPECT_EQ(answer_refused(second, "", "approved"),
            "These limits changed after the request. Ask for a new request or change the limits directly.");
  EXPECT_TRUE(row("SELECT answer FROM questions WHERE id=?", {second})["answer"].is_null());
  // A denial changes no limits, so it is accepted although its stored context is just as outdated
  // as the second one's.
  answer(third, "No.", "denied");
  EXPECT_EQ(session_row("s1")["max_tools"], 200);
  EXPECT_EQ(row("SELECT decision FROM question_details WHERE id=?", {third})["decision"], "denied");
}

TEST_F(Questions, AFirstAnswerNeedsTheAskingSession) {
  auto id = platform::uuid::v4();
  ask({{"commandId", id}, {"question", "q"}});
  sql("DELETE FROM sessions WHERE id='s1'");
  EXPECT_EQ(answer_refused(id, "a"), "The original agent session is unavailable.");
  // The session is checked before the answer is saved. This differs from a full queue, where the
  // answer is kept and delivered later.
  EXPECT_TRUE(row("SELECT answer FROM questions")["answer"].is_null());
}

TEST_F(Questions, AFullQueueLeavesTheAnswerSavedForTheDispatchLoop) {
  auto id = platform::uuid::v4();
  ask({{"commandId", id}, {"question", "q"}});
  // One hundred queued messages fill the session's queue exactly, so the next one is refused.
  for (int i = 0; i < 100; ++i)
    sql("INSERT INTO messages VALUES(?,'s1','x','user','queued','t0')", {"full-" + std::to_string(i)});
  EXPECT_EQ(answer_refused(id, "a"), "This agent has 100 queued messages. Review or cancel queued work before adding more.");
  // The refusal concerns delivery only: the answer is already saved and waits in answer_pending. A
  // pass over the still full queue must leave it there and must not throw.
  EXPECT_EQ(row("SELECT status FROM questions")["status"], "answer_pending");
  questions::deliver_pending(hub());
  EXPECT_EQ(row("SELECT status FROM questions")["status"], "answer_pending");
  // Only queued messages count towards the limit, so cancelling one leaves 99 and makes room for
  // the answer.
  sql("UPDATE messages SET status='cancelled' WHERE id='full-0'");
  questions::deliver_pending(hub());
  EXPECT_EQ(row("SELECT status FROM questions")["status"], "answered");
}

// Questions of every project are delivered by one pass: one whose project folder is
// gone keeps its answer and never holds back the others.
TEST_F(Questions, AQuestionWhoseProjectIsGoneNeverStopsTheOthers) {
  const std::string gone = (root_ / "gone").string();
  // The asking session does exist, so the missing folder is what keeps these questions from being
  // delivered, not a missing session.
  sql("INSERT INTO sessions(id,project,agent,workspace,status,token) VALUES('g','" + gone + "','coder','w','idle','t')");
  for (int i = 0; i < 25; ++i) {
    auto id = uuid(i);
    // Adding 10 keeps the seconds at two digits, 10 to 34, so the timestamps also sort correctly
    // as text.
    sql("INSERT INTO questions VALUES(?,?,'g','q','a','answer_pending',?)", {id, gone, "2020-01-01T00:00:" + std::to_string(10 + i)});
  }
  auto good = platform::uuid::v4();
  ask({{"commandId", good}, {"question", "q"}});
  // Writing the state directly gives an answered but undelivered question without calling answer,
  // which would try to deliver it at once.
  sql("UPDATE questions SET answer='a', status='answer_pending' WHERE id=?", {good});
  // The good question must be through after two passes at the latest; the test does not require
  // the first pass to reach it.
  questions::deliver_pending(hub());
  questions::deliver_pending(hub());
  EXPECT_EQ(row("SELECT status FROM questions WHERE id=?", {good})["status"], "answered");
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM questions WHERE status='answer_pending'")["n"], 25);
}

TEST_F(Questions, TheListShowsWhereEachAnswerIs) {
  add_session("closed", "closed");
  auto ids = std::vector<std::string>{platform::uuid::v4(), platform::uuid::v4(), platform::uuid::v4()};
  ask({{"commandId", ids[0]}, {"question", "first"}}, "closed");
  // Moving the clock between asks gives each question its own creation time, which makes the
  // newest-first order below certain.
  advance(1);
  ask({{"commandId", ids[1]}, {"question", "second"}}, "closed");
  advance(1);
  ask({{"commandId", ids[2]}, {"question", "third"}});
  answer(ids[0], "a");
  auto list = questions::state(hub(), project());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["question"], "third");
  // The oldest question is last in the list. Its answer is queued for a closed session, so it
  // waits until that session is resumed.
  EXPECT_EQ(list[2]["requiresResume"], true);
  EXPECT_EQ(list[2]["deliveryStatus"], "queued");
  EXPECT_EQ(list[1]["requiresResume"], false) << "an unanswered question never needs a resume";
  EXPECT_EQ(list[0]["sessionStatus"], "idle");
  EXPECT_EQ(list[0]["agentId"], "coder");
  // Without an answer there is no message, and so no delivery status to report.
  EXPECT_TRUE(list[0]["deliveryStatus"].is_null());
  std::vector<std::string> keys;
  for (const auto& [key, value] : list[0].items()) keys.push_back(key);
  // Both the names and their order are fixed here, so adding, renaming or moving a field in the
  // list breaks this check.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project", "session_id", "question", "answer", "status", "created", "kind",
                                            "request", "context", "decision", "agentId", "sessionStatus",
                                            "deliveryStatus", "requiresResume", "deliveryNeedsReview"}));

  // An uncertain delivery asks for a review instead of a resume, so the two flags swap even though
  // the session is still closed.
  sql("UPDATE messages SET status='uncertain' WHERE id=?", {platform::uuid::v5(ids[0], "owner-answer")});
  list = questions::state(hub(), project());
  EXPECT_EQ(list[2]["deliveryNeedsReview"], true);
  EXPECT_EQ(list[2]["requiresResume"], false);
  sql("DELETE FROM sessions WHERE id='closed'");
  list = questions::state(hub(), project());
  EXPECT_EQ(list[1]["sessionStatus"], "unavailable");
  EXPECT_TRUE(list[1]["agentId"].is_null());
  EXPECT_TRUE(questions::state(hub(), "/elsewhere").empty());
}

TEST_F(Questions, TheListHoldsTheHundredNewest) {
  // One question more than the list can hold, each with a later creation time than the one before.
  for (int i = 0; i < 101; ++i) {
    ask({{"commandId", uuid(i)}, {"question", "q" + std::to_string(i)}});
    advance(1);
  }
  auto list = questions::state(hub(), project());
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0]["question"], "q100");
  // The last entry is q1, so the oldest question, q0, is the one left out.
  EXPECT_EQ(list[99]["question"], "q1");
}

}  // namespace
}  // namespace quorvel::testing

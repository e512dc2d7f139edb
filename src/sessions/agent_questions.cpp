/*
 * Keeps the questions that agents put to the owner and carries the answers back as session
 * messages. `ask` stores a question as "pending", `answer` saves the reply as "answer_pending",
 * and `deliver` queues the message and sets "answered"; `deliver_pending` tries again for answers
 * still waiting. The question id ties the steps together: it keys the question, its details and
 * its failure record, and the message id is derived from it, so a repeated step meets the same
 * records. `manager.lock` covers saving and queueing, and it must allow the same thread to take it
 * twice, because `answer` holds it while `deliver` takes it again.
 */
#include "sessions/agent_questions.h"

#include <array>
#include <cctype>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "sessions/agent_road.h"
#include "vault/project_vault.h"
#include "work/work_questions.h"

namespace quorvel::sessions::agent_questions {

namespace {

using platform::Style;
using platform::text::code_points;

constexpr int BATCH = 20;
constexpr int LIST = 100;
constexpr std::size_t QUESTION_LIMIT = 4000;
constexpr std::size_t ANSWER_LIMIT = 9000;
constexpr const char* SAVED_DETAIL =
    "Your question is saved in Ask me. Stop this turn and wait; the owner\u2019s answer will be queued to this session. "
    "Do not invent an answer or repeatedly poll.";
constexpr const char* WAITING_DETAIL =
    "Your answer is saved. Delivery waits for the saved operation to be eligible; cancelled work stays stopped.";
constexpr const char* DECISION_NOTE =
    "This decision covers only this request; other tool, mission and source-apply controls still apply. It does not "
    "execute a purchase.";
constexpr const char* CONTINUE_NOTE =
    "Continue the SAME saved operation from its existing artifacts and last completed action. Do not replay completed "
    "effects. Existing scope, plan and permission limits still apply.";

// The kinds that the owner approves or denies; the others need a written answer.
bool approvable(const std::string& kind) { return kind == "scope" || kind == "budget" || kind == "spend"; }

// The one text form of request and context objects: keys sorted, so equal objects
// give equal texts.
std::string sorted(const Json& value) { return platform::json_text(value, Style::sorted_compact()); }

Json parse_object(const std::string& text) {
  if (text.empty()) return Json::object();
  auto value = platform::parse_json(text);
  return value.is_object() ? value : Json::object();
}

// Takes integers only, so 5.0 is refused where 5 passes. `high` must not be negative, since the
// first check casts it to unsigned.
bool integer_within(const Json& value, long long low, long long high) {
  if (!value.is_number_integer()) return false;
  // Non-negative integers are read as unsigned, which may pass the signed range.
  if (value.is_number_unsigned() && value.get<unsigned long long>() > static_cast<unsigned long long>(high)) return false;
  auto number = value.get<long long>();
  return number >= low && number <= high;
}

// Equal size plus the presence of each key rules out extra members, provided the listed keys are
// distinct.
bool keys_are(const Json& request, std::initializer_list<const char*> keys) {
  if (request.size() != keys.size()) return false;
  for (const char* key : keys)
    if (!request.contains(key)) return false;
  return true;
}

// The key check comes first because indexing a const object with a missing key is undefined.
Json checked_budget(const Json& request) {
  if (!keys_are(request, {"maxTools", "maxSeconds"}) || !integer_within(request["maxTools"], 1, 500) ||
      !integer_within(request["maxSeconds"], 30, 7200))
    throw UserError("Request absolute per-turn limits of 1\u2013500 tools and 30\u20137200 seconds.");
  return request;
}

Json checked_spend(const Json& request) {
  constexpr const char* refusal = "Specify a positive amount and a three-letter currency code.";
  if (!keys_are(request, {"amount", "currency"})) throw UserError(refusal);
  const Json& amount = request["amount"];
  // Written as a negated range so that a NaN, which fails every comparison, is refused too.
  if (!amount.is_number() || !(amount.get<double>() > 0 && amount.get<double>() <= 1'000'000)) throw UserError(refusal);
  const Json& currency = request["currency"];
  if (!currency.is_string() || currency.get_ref<const std::string&>().size() != 3) throw UserError(refusal);
  std::string code;
  for (unsigned char c : currency.get_ref<const std::string&>()) {
    // Bytes from 0x80 up are refused before `isalpha`, whose answer for them depends on the
    // locale. With the size check this leaves exactly three ASCII letters, and "eur" becomes
    // "EUR", so both spellings count as the same request in `ask`.
    if (c >= 0x80 || !std::isalpha(c)) throw UserError(refusal);
    code += static_cast<char>(std::toupper(c));
  }
  return {{"amount", amount}, {"currency", code}};
}

// The canonical spelling is the one stored and looked up, and the message id is derived from it as
// well.
std::string question_id(const Json& value) {
  if (!value.is_string()) throw UserError(platform::uuid::malformed);
  return platform::uuid::canonical(value.get_ref<const std::string&>());
}

// The stored entry: the question's columns in table order, then its detail record.
Json entry(sqlite::Connection& c, const sqlite::Row& row) {
  Json stored = row.json();
  const Json detail = details(c, row.text("id"));
  for (const auto& [key, value] : detail.items()) stored[key] = value;
  return stored;
}

// The session id goes in as the run id. Callers build `entry_id` from the question id, so a
// repeated delivery names the same entry as the first.
void journal(const std::string& project, const std::string& agent, const std::string& session, const std::string& title,
             const Json& body, const std::string& entry_id) {
  vault::AppendOptions options;
  options.run_id = session;
  options.entry_id = entry_id;
  vault::append(project, "approval", agent, title, body, options);
}

// The answer message: the question and answer, the decision on a request, and how the
// agent finds the work it resumes.
std::string answer_text(const Json& question, const Json& detail) {
  std::string text = "OWNER ANSWER TO YOUR QUESTION:\n" + field(question, "question") + "\nANSWER:\n" +
                     field(question, "answer");
  auto kind = field(detail, "kind");
  // Questions and blockers carry no decision, so only scope, budget and spend answers show one,
  // along with the request it covers.
  if (kind != "question" && kind != "blocker")
    text += "\nDecision: " + field(detail, "decision") + "\nRequest: " + sorted(detail["request"]) + "\n" + DECISION_NOTE;
  const Json& context = detail["context"];
  if (auto message = platform::text_member(context, "messageId"); !message.empty())
    text += "\nOriginal work message: " + message;
  // The goal and work lines appear only when the saved context holds those ids; `ask` itself sets
  // just the message, the limits and the mission step.
  if (auto goal = platform::text_member(context, "goalId"); !goal.empty())
    text += "\nContinue goalId " + goal + " in phase " + field(context, "goalPhase") +
            ". Use goal_context and the same plan_mission or goal_report channel.";
  if (auto work = platform::text_member(context, "workMessageId"); !work.empty())
    text += "\nUse workflow_result with original messageId " + work + " when the assigned step is finished.";
  return text;
}

// The answer as it is saved: a blank answer to a request becomes "Request <decision>.".
// Refuses a decision that the kind does not take, or a missing one it needs.
std::string checked_answer(const std::string& kind, const std::string& answer, const Json& decision) {
  // Whitespace alone counts as blank, but an answer with other text is saved untrimmed, because
  // `answer` later compares a repeated submission with the saved text. For a spend request, " "
  // with "denied" is saved as "Request denied.".
  bool blank = platform::text::trim(answer).empty();
  if (approvable(kind)) {
    // After this check the decision is known to be a string, so reading it as one below cannot
    // throw.
    if (decision != "approved" && decision != "denied") throw UserError("Explicitly approve or deny this request.");
    return blank ? "Request " + decision.get<std::string>() + "." : answer;
  }
  if (blank) throw UserError("Enter an answer.");
  if (!decision.is_null()) throw UserError("This request needs a written answer.");
  return answer;
}

// An approved budget request takes effect only on the limits it was asked against.
void apply_budget(sqlite::Connection& c, const sqlite::Row& session, const Json& detail) {
  // Compares the session's limits now with those `ask` saved in the context, as key-sorted texts.
  // If a request was made at 50 tools and 600 seconds and the session has since moved to 80 tools,
  // the texts differ and the approval is refused before anything is written.
  Json current = {{"maxTools", session.integer("max_tools")}, {"maxSeconds", session.integer("max_seconds")}};
  const Json& asked = platform::member(detail["context"], "limits");
  if (!asked.is_object() || sorted(asked) != sorted(current))
    throw UserError("These limits changed after the request. Ask for a new request or change the limits directly.");
  const Json& request = detail["request"];
  // The requested values replace the old limits; they are not added to them.
  c.run("UPDATE sessions SET max_tools=?, max_seconds=? WHERE id=?",
        {request["maxTools"].get<long long>(), request["maxSeconds"].get<long long>(), session.text("id")});
}

}  // namespace

// Repeating this is harmless, as each table is created only if absent. `deliver` does not call it
// and relies on its caller having done so.
void setup(AgentSessions& manager) {
  manager.db([](sqlite::Connection& c) {
    // `question_delivery_failures` holds the pass in which a question's delivery last
    // failed, so that failing questions go behind the others in later passes.
    c.script(
        "CREATE TABLE IF NOT EXISTS questions(id TEXT PRIMARY KEY, project TEXT, session_id TEXT, question TEXT, "
        "answer TEXT, status TEXT, created TEXT);"
        "CREATE TABLE IF NOT EXISTS question_details(id TEXT PRIMARY KEY, kind TEXT, request TEXT, context TEXT, "
        "decision TEXT);"
        "CREATE TABLE IF NOT EXISTS question_delivery_failures(id TEXT PRIMARY KEY, pass INTEGER)");
  });
}

// The same question gives the same id each time. A repeated delivery therefore names the same
// message, and `state` can find the delivery status without a stored link.
std::string answer_message_id(const std::string& qid) { return platform::uuid::v5(qid, "owner-answer"); }

// A question without a detail row reads as a plain question with an empty request. The decision is
// null until an answer that carries one is saved.
Json details(sqlite::Connection& db, const std::string& qid) {
  auto row = db.query_one("SELECT kind, request, context, decision FROM question_details WHERE id=?", {qid});
  if (!row) return {{"kind", "question"}, {"request", Json::object()}, {"context", Json::object()}, {"decision", nullptr}};
  return {{"kind", row->text("kind")},
          {"request", parse_object(row->text("request"))},
          {"context", parse_object(row->text("context"))},
          {"decision", row->is_null("decision") ? Json() : Json(row->text("decision"))}};
}

// Returns the kind and the request in the form that is stored and compared. A missing kind means
// "question" and a missing request an empty object. For example, kind "spend" with amount 12.5 and
// currency "eur" gives "spend" with 12.5 and "EUR".
std::pair<std::string, Json> normalize(const Json& args) {
  const Json kind = args.contains("kind") ? args["kind"] : Json("question");
  const Json request = args.contains("request") ? args["request"] : Json::object();
  if (!kind.is_string() || !request.is_object() ||
      !platform::text::among(std::array<std::string_view, 5>{"question", "blocker", "scope", "budget", "spend"},
                             kind.get_ref<const std::string&>()))
    throw UserError("Choose a supported owner request type.");
  const auto& name = kind.get_ref<const std::string&>();
  if (name == "budget") return {name, checked_budget(request)};
  if (name == "spend") return {name, checked_spend(request)};
  if (!request.empty()) throw UserError("Use the question text to describe the scope or blocker.");
  return {name, request};
}

// Safe to repeat with the same `commandId`: the same session, text, kind and request return the
// stored entry, with its answer if there is one, while a difference in any of them is refused. All
// input is checked before the question is written.
Json ask(AgentSessions& manager, const Json& row, const Json& args) {
  setup(manager);
  auto qid = question_id(platform::required(args, "commandId"));
  const Json question = args.contains("question") ? args["question"] : Json("");
  const auto normalized = normalize(args);
  const std::string& kind = normalized.first;
  const Json& request = normalized.second;
  // The limit counts code points, not bytes. A missing question was replaced by an empty text
  // above and is refused here.
  if (!question.is_string() || code_points(question.get_ref<const std::string&>()) < 1 ||
      code_points(question.get_ref<const std::string&>()) > QUESTION_LIMIT)
    throw UserError("Ask a focused question up to 4,000 characters.");
  const auto& text = question.get_ref<const std::string&>();
  auto sid = field(row, "id");
  auto project = field(row, "project");

  std::optional<Json> stored;
  Json context;
  manager.db([&](sqlite::Connection& c) {
    if (auto found = c.query_one("SELECT * FROM questions WHERE id=?", {qid})) {
      auto detail = details(c, qid);
      if (found->text("session_id") != sid || found->text("question") != text || detail["kind"] != kind ||
          sorted(detail["request"]) != sorted(request))
        throw UserError("This question ID belongs to different input.");
      stored = entry(c, *found);
      return;
    }
    auto active = field(row, "active_message");
    // The limits are recorded as they stand when the question is asked; `apply_budget` later
    // approves only against these values.
    context = {{"messageId", active.empty() ? Json() : Json(active)},
               {"limits", {{"maxTools", row.value("max_tools", Json())}, {"maxSeconds", row.value("max_seconds", Json())}}}};
    // No columns means that the mission table does not exist in this database, and querying it
    // would fail.
    if (!active.empty() && !c.columns("mission_commands").empty())
      if (auto step = c.query_one("SELECT mission_id, step_id FROM mission_commands WHERE message_id=?", {active})) {
        context["missionId"] = step->text("mission_id");
        context["stepId"] = step->text("step_id");
      }
    c.run("INSERT INTO questions VALUES(?,?,?,?,?,?,?)", {qid, project, sid, text, nullptr, "pending", manager.now()});
    // Runs before the details are inserted, so the context is saved as it stands after this call.
    work::work_questions::waiting(c, row, qid, context);
    c.run("INSERT INTO question_details VALUES(?,?,?,?,?)", {qid, kind, sorted(request), sorted(context), nullptr});
  });
  // A repeated question returns here and writes no second journal entry.
  if (stored) return *stored;
  journal(project, field(row, "agent"), sid, "Owner request: " + kind,
          Json{{"question", text}, {"request", request}, {"context", context}}, "question:" + qid);
  return {{"id", qid}, {"status", "pending"}, {"detail", SAVED_DETAIL}};
}

Json state(AgentSessions& manager, const std::string& project) {
  setup(manager);
  return manager.db([&](sqlite::Connection& c) { return state(c, project); });
}

// Lists the newest questions first, up to `LIST`. A question whose session row is gone stays
// listed, with a null agent and the status "unavailable".
Json state(sqlite::Connection& c, const std::string& project) {
  Json list = Json::array();
  for (const auto& row : c.query("SELECT * FROM questions WHERE project=? ORDER BY created DESC LIMIT ?", {project, LIST})) {
    Json record = entry(c, row);
    auto session = c.query_one("SELECT agent, status FROM sessions WHERE id=?", {row.text("session_id")});
    record["agentId"] = session ? Json(session->text("agent")) : Json();
    record["sessionStatus"] = session ? session->text("status") : "unavailable";
    auto message = c.query_one("SELECT status FROM messages WHERE id=?", {answer_message_id(row.text("id"))});
    auto delivery = message ? message->text("status") : "";
    record["deliveryStatus"] = message ? Json(delivery) : Json();
    auto session_status = session ? session->text("status") : "";
    // True when a saved answer cannot move on until the session is resumed: the session is closed
    // or interrupted, and the message is either not created yet or still queued. Once the message
    // has left "queued", this turns false even if the session remains closed.
    record["requiresResume"] = !row.is_null("answer") && (session_status == "closed" || session_status == "interrupted") &&
                               (!message || delivery == "queued");
    record["deliveryNeedsReview"] = delivery == "sending" || delivery == "uncertain";
    list.push_back(std::move(record));
  }
  return list;
}

// Saves the owner's answer once and then tries to deliver it. The checks and the save share one
// database callback, and a refusal there throws before `deliver` is reached.
Json answer(AgentSessions& manager, const std::string& project, const Json& body) {
  setup(manager);
  auto qid = question_id(platform::required(body, "questionId"));
  const Json given = body.contains("answer") ? body["answer"] : Json("");
  if (!given.is_string() || code_points(given.get_ref<const std::string&>()) > ANSWER_LIMIT)
    throw UserError("Enter an answer up to 9,000 characters.");
  const Json decision = body.value("decision", Json());
  const auto& sent = given.get_ref<const std::string&>();

  // `lock` is held from the first read to the end of the delivery, so the answer and
  // its delivery never interleave with another delivery of the same question.
  std::lock_guard hold(manager.lock);
  manager.db([&](sqlite::Connection& c) {
    auto question = c.query_one("SELECT * FROM questions WHERE id=? AND project=?", {qid, project});
    if (!question) throw UserError("This question is unavailable.");
    auto detail = details(c, qid);
    // The answer message quotes the question, so the two share one limit. A question of 4,000 code
    // points leaves 5,000 for the answer; 5,001 is refused.
    if (code_points(sent) + code_points(question->text("question")) > ANSWER_LIMIT)
      throw UserError("Shorten this answer so the question and answer together fit within 9,000 characters.");
    auto kind = detail["kind"].get<std::string>();
    auto saved = checked_answer(kind, sent, decision);
    // Sending the same answer and decision again is accepted and goes on to `deliver`, so the
    // owner can repeat a submission whose delivery failed. The comparison uses the text from
    // `checked_answer`, so a blank approval matches its saved "Request approved.".
    if (!question->is_null("answer")) {
      if (question->text("answer") != saved || detail["decision"] != decision)
        throw UserError("This question already has a different answer.");
      return;
    }
    auto session = c.query_one("SELECT * FROM sessions WHERE id=? AND project=?", {question->text("session_id"), project});
    if (!session) throw UserError("The original agent session is unavailable.");
    // Comes before the answer is saved, so changed limits leave the question open instead of
    // recording an approval that had no effect.
    if (kind == "budget" && decision == "approved") apply_budget(c, *session, detail);
    c.run("UPDATE questions SET answer=?, status='answer_pending' WHERE id=?", {saved, qid});
    c.run("UPDATE question_details SET decision=? WHERE id=?",
          {decision.is_string() ? sqlite::Param(decision.get<std::string>()) : sqlite::Param(nullptr), qid});
  });
  return deliver(manager, qid);
}

// Queues the saved answer for the session that asked. Returns null when the question does not
// exist or has no answer, a pending notice when the work cannot take it yet, and otherwise the
// result of `enqueue`.
Json deliver(AgentSessions& manager, const std::string& qid) {
  Json question, detail;
  bool answered = manager.db([&](sqlite::Connection& c) {
    auto row = c.query_one("SELECT * FROM questions WHERE id=?", {qid});
    if (!row || row->is_null("answer")) return false;
    question = row->json();
    detail = details(c, qid);
    return true;
  });
  if (!answered) return nullptr;
  auto text = answer_text(question, detail);
  journal(field(question, "project"), "user", field(question, "session_id"), "Answered agent question",
          Json{{"question", question["question"]},
               {"answer", question["answer"]},
               {"kind", detail["kind"]},
               {"request", detail["request"]},
               {"context", detail["context"]},
               {"decision", detail["decision"]}},
          "question-answer:" + qid);
  auto mid = answer_message_id(qid);
  std::lock_guard hold(manager.lock);
  auto source = manager.db([&](sqlite::Connection& c) {
    return work::work_questions::prepare(manager, c, question, detail["context"], mid);
  });
  // The status stays "answer_pending" here, so a later `deliver_pending` pass picks the question
  // up again.
  if (!source) return {{"id", mid}, {"pending", true}, {"detail", WAITING_DETAIL}};
  // For a source other than "user" the message also tells the agent to carry on the saved
  // operation and not start it afresh.
  if (*source != "user") text += std::string("\n") + CONTINUE_NOTE;
  // Queueing comes before the status change. If the process stops between the two, the question is
  // still "answer_pending" and the next pass queues it under the same message id; the other order
  // could lose the answer.
  auto queued = manager.enqueue(field(question, "session_id"), text, mid, *source);
  manager.db([&](sqlite::Connection& c) {
    c.run("UPDATE questions SET status='answered' WHERE id=? AND status='answer_pending'", {qid});
  });
  return queued;
}

// One retry pass over at most `BATCH` saved answers, which stops between two deliveries once
// `stop` is set.
void deliver_pending(AgentSessions& manager) {
  setup(manager);
  long long pass = 0;
  auto ids = manager.db([&](sqlite::Connection& c) {
    // Each pass takes a number one above the highest recorded failure, so the first is 1, and
    // questions that never failed rank as 0. With 25 waiting and the first 20 failing in pass 1,
    // pass 2 starts with the 5 untried ones and fills up with 15 of the failed.
    pass = c.query_one("SELECT COALESCE(MAX(pass), 0) + 1 AS pass FROM question_delivery_failures")->integer("pass");
    std::vector<std::string> batch;
    for (const auto& row : c.query("SELECT q.id FROM questions q LEFT JOIN question_delivery_failures f ON f.id=q.id "
                                   "WHERE q.status='answer_pending' ORDER BY COALESCE(f.pass, 0), q.created LIMIT ?",
                                   {BATCH}))
      batch.push_back(row.text("id"));
    return batch;
  });
  for (const auto& id : ids) {
    if (manager.stop.is_set()) return;
    // Questions of every project are delivered here, so one whose project folder is
    // gone must not stop the others: it keeps its saved answer and waits at the back.
    if (manager.guarded("delivery of the answer to question " + id, [&] { deliver(manager, id); })) continue;
    // Reached only after a failed delivery. The newer pass number replaces the old one and moves
    // the question behind those that failed earlier. The row may stay after a later success, since
    // the query above selects only "answer_pending" questions.
    manager.db([&](sqlite::Connection& c) {
      c.run("INSERT INTO question_delivery_failures VALUES(?, ?) ON CONFLICT(id) DO UPDATE SET pass=excluded.pass",
            {id, pass});
    });
  }
}

}  // namespace quorvel::sessions::agent_questions

/*
 * Parks a goal turn or mission step while the owner is asked something, and puts it back to work
 * once the answer arrives. `waiting` changes the work's status and notes in `context` what was
 * parked; `prepare` later reads that context to choose between a goal, a mission and a plain user
 * message. Work is re-opened only from `awaiting_owner`, so the parking has to come first. The row
 * in `work_question_links` ties the continuation to its original message, and `original` and a
 * repeated `prepare` both rely on it.
 */
#include "work/work_questions.h"

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "vault/project_vault.h"
#include "work/tamsoric_handoff.h"

namespace quorvel::work::work_questions {

namespace {

namespace sqlite = platform::sqlite;

constexpr const char* ALREADY_WAITING =
    "This operation already has an unanswered question. Finish this turn and wait for its answer.";

// The goal and mission tables belong to the goal store and the mission engine; a
// database without them holds no goal turn or mission step to continue.
bool has_table(sqlite::Connection& db, const char* name) { return !db.columns(name).empty(); }

// `m.*` brings the message's own `status`, so the goal's status is read under the alias
// `goal_status`.
std::optional<sqlite::Row> goal_message(sqlite::Connection& db, const std::string& id) {
  if (id.empty() || !has_table(db, "goal_messages") || !has_table(db, "project_goals")) return std::nullopt;
  return db.query_one(
      "SELECT m.*, g.status AS goal_status FROM goal_messages m JOIN project_goals g ON g.id=m.goal_id WHERE m.id=?",
      {id});
}

// Callers pass the original work message: a re-opened step keeps its row and its `message_id`, so
// a continuation's id would not find it.
std::optional<sqlite::Row> mission_command(sqlite::Connection& db, const std::string& message_id) {
  if (message_id.empty() || !has_table(db, "mission_commands") || !has_table(db, "durable_missions"))
    return std::nullopt;
  return db.query_one(
      "SELECT c.*, d.status AS mission_status FROM mission_commands c JOIN durable_missions d ON d.id=c.mission_id "
      "WHERE c.message_id=?",
      {message_id});
}

std::string source_of(const std::string& kind, const std::string& work_id) {
  return (kind == "goal" ? "goal:" : "mission:") + work_id;
}

// Re-opens the waiting goal for the continuation `mid`: the goal's id, or none when
// the answer waits or the goal has ended.
std::optional<std::string> reopen_goal(sqlite::Connection& db, const Json& question, const Json& context,
                                       const std::string& mid) {
  auto goal = db.query_one("SELECT * FROM project_goals WHERE id=? AND project=?",
                           {platform::text_member(context, "goalId"), hub::field(question, "project")});
  // A goal that is missing from the question's project or has ended can never take the answer, so
  // the record is closed.
  if (!goal || goal->text("status") == "cancelled" || goal->text("status") == "complete") {
    inactive(db, question);
    return std::nullopt;
  }
  // Any other status is a hold: the record is left open, so a later call can try again.
  if (goal->text("status") != "awaiting_owner") return std::nullopt;
  auto id = goal->text("id");
  // The goal and its queued message carry the same new version. A goal at version 4 goes to 5 when
  // `waiting` parks it and to 6 here, if nothing else changes it in between.
  auto version = goal->integer("version") + 1;
  auto phase = hub::field(context, "goalPhase");
  auto now = vault::now();
  db.run("UPDATE project_goals SET status=?, version=?, updated=?, detail=? WHERE id=?",
         {phase == "plan" ? "planning" : "reviewing", version, now,
          "Owner answered. Continue the saved operation within its existing limits.", id});
  // `waiting` saves null for a message without an ordinal, and that null goes back into the column
  // instead of turning into 0.
  const Json ordinal = context.value("goalOrdinal", Json());
  db.run("INSERT INTO goal_messages(id, goal_id, phase, ordinal, session_id, status, version) VALUES(?,?,?,?,?,?,?)",
         {mid, id, phase, ordinal.is_number_integer() ? sqlite::Param(ordinal.get<long long>()) : sqlite::Param(nullptr),
          hub::field(question, "session_id"), "queued", version});
  Json body = {{"questionId", question.value("id", Json())}, {"messageId", mid}};
  db.run("INSERT INTO goal_events(goal_id, kind, body, created) VALUES(?,?,?,?)",
         {id, "owner-answer-queued", platform::json_text(body), now});
  return id;
}

// Puts the waiting mission step back in the queue: the mission's id, or none when the
// answer waits or the mission has ended.
std::optional<std::string> reopen_step(sqlite::Connection& db, const Json& question, const Json& context) {
  auto work_message = platform::text_member(context, "workMessageId");
  auto command = mission_command(db, work_message);
  if (!command || command->text("mission_status") == "cancelled") {
    inactive(db, question);
    return std::nullopt;
  }
  // The record stays open here too, for a mission that is not running or a step that is not
  // parked.
  if (command->text("mission_status") != "running" || command->text("status") != "awaiting_owner") return std::nullopt;
  // The step's existing row is queued again, whereas a goal gets a new message row for its
  // continuation.
  db.run("UPDATE mission_commands SET status='queued', updated=? WHERE message_id=?", {vault::now(), work_message});
  return command->text("mission_id");
}

}  // namespace

void setup(sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS work_question_links(message_id TEXT PRIMARY KEY, question_id TEXT UNIQUE, "
      "original_message TEXT, kind TEXT, work_id TEXT)");
}

std::string original(sqlite::Connection& db, const std::string& message) {
  if (message.empty()) return message;
  // A link written by `prepare` is looked up first; the handoff lookup is asked only when there is
  // none.
  if (auto link = db.query_one("SELECT original_message FROM work_question_links WHERE message_id=?", {message}))
    return link->text("original_message");
  return work::tamsoric_handoff::original(db, message);
}

void waiting(sqlite::Connection& db, const Json& row, const std::string&, Json& context) {
  auto active = hub::field(row, "active_message");
  auto work_message = original(db, active);
  // The goal is looked up by the active message itself, because `reopen_goal` gives each
  // continuation its own `goal_messages` row. The mission step needs the resolved original.
  auto goal = goal_message(db, active);
  auto command = mission_command(db, work_message);
  // This check comes before the updates, so a refusal leaves the work and `context` as they were.
  if ((goal && goal->text("goal_status") == "awaiting_owner") || (command && command->text("status") == "awaiting_owner"))
    throw UserError(ALREADY_WAITING);
  auto now = vault::now();
  if (goal && (goal->text("goal_status") == "planning" || goal->text("goal_status") == "reviewing")) {
    context["goalId"] = goal->text("goal_id");
    context["goalPhase"] = goal->text("phase");
    context["goalOrdinal"] = goal->is_null("ordinal") ? Json() : Json(goal->integer("ordinal"));
    // SQL evaluates the right-hand sides on the old row, so `resume_status` receives the status
    // from before the wait, not `awaiting_owner`.
    db.run("UPDATE project_goals SET resume_status=status, status='awaiting_owner', version=version+1, updated=?, "
           "detail=? WHERE id=?",
           {now, "Tolvane is waiting for your answer in Ask me.", goal->text("goal_id")});
    // A goal turn ends here, so `context` never gets both goal and mission keys from one call.
    return;
  }
  // A step that already has a result has nothing left to continue, so it is not parked.
  if (command && command->text("mission_status") == "running" && command->text("result").empty()) {
    context["missionId"] = command->text("mission_id");
    context["stepId"] = command->text("step_id");
    context["workMessageId"] = work_message;
    db.run("UPDATE mission_commands SET status='awaiting_owner', updated=? WHERE message_id=?", {now, work_message});
  }
}

std::optional<std::string> prepare(hub::AgentSessions&, sqlite::Connection& db, const Json& question,
                                   const Json& context, const std::string& mid) {
  bool goal = !platform::text_member(context, "goalId").empty();
  if (!goal && platform::text_member(context, "workMessageId").empty()) return "user";
  // This lookup comes before the session check, so a repeated call gets its source back even when
  // the session is busy by then. It also keeps the goal's version from rising twice.
  if (auto link = db.query_one("SELECT kind, work_id FROM work_question_links WHERE message_id=?", {mid}))
    return source_of(link->text("kind"), link->text("work_id"));
  auto session = db.query_one("SELECT status FROM sessions WHERE id=?", {hub::field(question, "session_id")});
  if (session && (session->text("status") == "working" || session->text("status") == "starting")) return std::nullopt;
  auto work_id = goal ? reopen_goal(db, question, context, mid) : reopen_step(db, question, context);
  if (!work_id) return std::nullopt;
  // For a step this is the original message that `waiting` resolved, so links do not chain: if c1
  // continues m and asks again, c2 is linked to m, not to c1. That is why `original` needs to
  // follow one link only.
  auto work_message = context.contains("workMessageId") ? hub::field(context, "workMessageId")
                                                        : hub::field(context, "messageId");
  const char* kind = goal ? "goal" : "mission";
  // `question_id` is UNIQUE, so one question can be linked to one continuation at most.
  db.run("INSERT INTO work_question_links(message_id, question_id, original_message, kind, work_id) VALUES(?,?,?,?,?)",
         {mid, hub::field(question, "id"), work_message, kind, *work_id});
  return source_of(kind, *work_id);
}

void inactive(sqlite::Connection& db, const Json& record) {
  auto id = hub::field(record, "id");
  // The mere presence of the key marks a tool decision, whatever its value, so a record built for
  // a question must not carry it.
  if (record.contains("approval_status"))
    db.run("UPDATE operation_decisions SET status='inactive' WHERE id=?", {id});
  else
    db.run("UPDATE questions SET status='answered' WHERE id=?", {id});
}

}  // namespace quorvel::work::work_questions

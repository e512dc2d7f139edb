/*
 * Carries the owner's approval or denial of a tool operation back to the agent session that asked,
 * as a new message. record saves a pending row with the message being worked on; answer stores the
 * decision in the approval and in that row, then calls deliver, which queues the continuation. A
 * row moves from pending to answer_pending and then to answered, or to inactive when its approval
 * has expired. deliver_pending retries rows left at answer_pending. Both tables use the approval
 * ID as key, and manager.lock is held while a decision is saved or delivered.
 */
#include "work/operation_decisions.h"

#include <algorithm>
#include <mutex>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/uuid.h"
#include "vault/project_vault.h"
#include "work/work_questions.h"

namespace quorvel::work::operation_decisions {

namespace {

namespace sqlite = platform::sqlite;
using hub::field;

// The most rows one pass of deliver_pending takes on.
constexpr int BATCH = 20;

// Brings the ID into canonical form before it serves as a table key and as part of journal entry
// ids; a value that is no string gets the same message as a malformed UUID.
std::string approval_id(const Json& value) {
  if (!value.is_string()) throw UserError(platform::uuid::malformed);
  return platform::uuid::canonical(value.get_ref<const std::string&>());
}

void journal(const std::string& project, const std::string& session, const std::string& title, const Json& body,
             const std::string& entry_id) {
  vault::AppendOptions options;
  options.run_id = session;
  options.entry_id = entry_id;
  vault::append(project, "approval", "user", title, body, options);
}

// The continuation's text: what was decided, where the exact operation is read, and how
// the agent reports back into the original work.
std::string continuation(const std::string& aid, const std::string& decision, const std::string& tool,
                         const Json& context) {
  std::string text = "OWNER TOOL DECISION: " + decision + "\nOperation ID: " + aid + "\nTool: " + tool +
                     "\nUse operation_context with this approvalId for the exact saved arguments and current decision. ";
  // Any decision other than "approved" gets the denial text; answer lets only "approved" and
  // "denied" through.
  text += decision == "approved"
              ? "Retry only this approved operation once, then continue the same assigned work. Do not replay completed "
                "effects."
              : "Do not retry this denied operation. Continue only if there is an in-scope permitted alternative; "
                "otherwise report blocked through the original work channel.";
  if (auto goal = platform::text_member(context, "goalId"); !goal.empty())
    text += "\nGoal ID: " + goal + "; phase: " + field(context, "goalPhase") + ".";
  // Sends the agent back to the original work message, because the continuation arrives under a
  // message ID of its own. The goal and work lines appear only when the saved context holds those
  // ids.
  if (auto work = platform::text_member(context, "workMessageId"); !work.empty())
    text += "\nUse workflow_result with original messageId " + work + ".";
  text += "\nOriginal work message: " + field(context, "messageId");
  text += "\nOther permissions and source review/apply still apply.";
  return text;
}

}  // namespace

void setup(sqlite::Connection& db) {
  // `last_try` orders the retries of waiting deliveries: the pass that tried a row last.
  db.script(
      "CREATE TABLE IF NOT EXISTS operation_decisions(id TEXT PRIMARY KEY, project TEXT, session_id TEXT, "
      "context TEXT, status TEXT, decision TEXT, last_try INTEGER)");
  auto columns = db.columns("operation_decisions");
  // Adding a column that exists would be an error, so the check makes setup repeatable. Rows from
  // before the column hold NULL, which deliver_pending reads as 0, that is, never tried.
  if (std::find(columns.begin(), columns.end(), "last_try") == columns.end())
    db.script("ALTER TABLE operation_decisions ADD COLUMN last_try INTEGER");
}

// Lets an agent read back the exact arguments and decision of its own operation. The session is
// part of the query, and an ID of another session gets the same answer as an unknown one.
Json context(hub::AgentSessions& manager, const Json& row, const Json& aid) {
  constexpr const char* unavailable = "This operation belongs to another session or is unavailable.";
  // An id that is no UUID names no operation either: the agent gets the same sentence.
  if (!aid.is_string() || !platform::uuid::valid(aid.get_ref<const std::string&>())) throw UserError(unavailable);
  auto id = approval_id(aid);
  auto approval = manager.db([&](sqlite::Connection& c) {
    return c.query_one("SELECT tool, body, status FROM approvals WHERE id=? AND session_id=?", {id, field(row, "id")});
  });
  if (!approval) throw UserError(unavailable);
  return {{"approvalId", id},
          {"tool", approval->text("tool")},
          {"arguments", platform::parse_json(approval->text("body"))},
          {"decision", approval->text("status")},
          {"detail", "Only an approved, unused exact operation may run. Saved scope and controls still apply."}};
}

// Safe to repeat with the same decision: nothing is changed in the tables, but deliver is called
// again and can finish a continuation that was still waiting.
Json answer(hub::AgentSessions& manager, const Json& row, const Json& body) {
  auto aid = approval_id(platform::required(body, "approvalId"));
  // A missing decision becomes null and fails the next test, so it gets the same error as a wrong
  // one.
  const Json decision = body.value("decision", Json());
  if (decision != "approved" && decision != "denied") throw UserError("Choose approve or deny.");
  // Held until deliver returns, and deliver takes it again on the same thread, so this lock has to
  // be a recursive one.
  std::lock_guard hold(manager.lock);
  auto sid = field(row, "id");
  manager.db([&](sqlite::Connection& c) {
    auto approval = c.query_one("SELECT status FROM approvals WHERE id=? AND session_id=?", {aid, sid});
    if (!approval) throw UserError("This approval is unavailable.");
    auto stored = c.query_one("SELECT decision FROM operation_decisions WHERE id=?", {aid});
    // After "approved", a second "approved" leaves only the lambda and goes on to the journal and
    // deliver, while "denied" is refused. This comes before the pending test, which a repeated
    // answer would fail.
    if (stored && !stored->is_null("decision")) {
      if (stored->text("decision") != decision) throw UserError("This operation already has a different decision.");
      return;
    }
    if (approval->text("status") != "pending") throw UserError("This approval is no longer pending.");
    c.run("UPDATE approvals SET status=? WHERE id=?", {decision.get<std::string>(), aid});
    // record writes no row when the session had no active message. Then only the approval changes,
    // and deliver finds nothing to send.
    if (stored)
      c.run("UPDATE operation_decisions SET decision=?, status='answer_pending' WHERE id=?",
            {decision.get<std::string>(), aid});
  });
  journal(field(row, "project"), sid, "Tool decision", Json{{"approvalId", aid}, {"decision", decision}},
          "operation-decision:" + aid);
  return deliver(manager, aid);
}

// Tries once to send the continuation of a decided operation. Its answer tells the cases apart:
// only saved when there is nothing to send, inactive when expired, pending when it must wait, and
// delivery when it was queued.
Json deliver(hub::AgentSessions& manager, const std::string& aid) {
  std::lock_guard hold(manager.lock);
  auto found = manager.db([&](sqlite::Connection& c) {
    return c.query_one(
        "SELECT d.*, a.tool, a.status AS approval_status FROM operation_decisions d JOIN approvals a ON a.id=d.id "
        "WHERE d.id=?",
        {aid});
  });
  if (!found || found->is_null("decision")) return {{"saved", true}};
  const Json record = found->json();
  auto text = field(record, "context");
  const Json context = text.empty() ? Json::object() : platform::parse_json(text);
  // A version 5 UUID depends only on its inputs, so every attempt for this approval uses the same
  // message ID.
  const auto mid = platform::uuid::v5(aid, "operation-answer");
  std::optional<std::string> source;
  bool expired = manager.db([&](sqlite::Connection& c) {
    if (field(record, "approval_status") == "expired") {
      // The inactive status takes the row out of deliver_pending's selection, so an expired
      // approval is not tried again.
      c.run("UPDATE operation_decisions SET status='inactive' WHERE id=?", {aid});
      return true;
    }
    source = work_questions::prepare(manager, c, record, context, mid);
    return false;
  });
  if (expired) return {{"saved", true}, {"inactive", true}};
  // No source means the continuation cannot go out yet. The row keeps answer_pending and waits for
  // a later pass.
  if (!source) return {{"saved", true}, {"pending", true}};
  auto decision = field(record, "decision");
  journal(field(record, "project"), field(record, "session_id"), "Tool decision continuation",
          Json{{"approvalId", aid}, {"decision", decision}, {"context", context}}, "operation-answer:" + aid);
  auto delivery = manager.enqueue(field(record, "session_id"), continuation(aid, decision, field(record, "tool"), context),
                                  mid, *source);
  // Set only after enqueue has returned. If enqueue throws, the row stays at answer_pending and is
  // retried under the same message ID.
  manager.db([&](sqlite::Connection& c) { c.run("UPDATE operation_decisions SET status='answered' WHERE id=?", {aid}); });
  return {{"saved", true}, {"delivery", delivery}};
}

void deliver_pending(hub::AgentSessions& manager) {
  // Each pass stamps the rows it tries, so the next pass starts with rows tried longest
  // ago: a row that keeps waiting goes to the back of the line instead of holding it.
  auto ids = manager.db([](sqlite::Connection& c) {
    std::vector<std::string> batch;
    // Untried rows count as 0 and come first, oldest first. With 25 rows that all keep waiting,
    // pass 1 takes rows 1 to 20, pass 2 takes 21 to 25 and then 1 to 15, and pass 3 starts with 16
    // to 20.
    for (const auto& row : c.query("SELECT id FROM operation_decisions WHERE status='answer_pending' "
                                   "ORDER BY COALESCE(last_try, 0), rowid LIMIT ?",
                                   {BATCH}))
      batch.push_back(row.text("id"));
    // The maximum runs over all rows, answered ones included, so the number keeps rising while
    // rows remain; with no stamp yet it is 1.
    auto pass = c.query_one("SELECT COALESCE(MAX(last_try), 0) + 1 AS pass FROM operation_decisions")->integer("pass");
    for (const auto& id : batch) c.run("UPDATE operation_decisions SET last_try=? WHERE id=?", {pass, id});
    return batch;
  });
  for (const auto& id : ids) {
    // On a stop, the rest of the batch keeps its answer_pending status and is found again by a
    // later pass, though already stamped as tried.
    if (manager.stop.is_set()) return;
    try {
      deliver(manager, id);
    } catch (const sqlite::Error&) {
      // A database error ends the pass and reaches the caller; other exceptions concern a single
      // row and must not keep the rest from being tried.
      throw;
    } catch (const std::exception&) {
      // The row stays waiting and is tried again in a later pass.
    }
  }
}

}  // namespace quorvel::work::operation_decisions

namespace quorvel::work {

void record(platform::sqlite::Connection& db, const Json& row, const std::string& aid) {
  auto active = hub::field(row, "active_message");
  // Without an active message there is no work to continue, so the decision will later be saved on
  // the approval alone.
  if (active.empty()) return;
  Json context = {{"messageId", active}};
  work_questions::waiting(db, row, aid, context);
  // The NULL decision marks the row as unanswered for answer and deliver. last_try is left out and
  // so starts as NULL, which puts the row among the first to be tried.
  db.run("INSERT INTO operation_decisions(id, project, session_id, context, status, decision) VALUES(?,?,?,?,?,NULL)",
         {aid, hub::field(row, "project"), hub::field(row, "id"),
          platform::json_text(context, platform::Style::sorted_compact()), "pending"});
}

}  // namespace quorvel::work

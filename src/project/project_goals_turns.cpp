// The chief's goal turns, the goal tick and the end of a goal turn.
#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "project/project_closing.h"
#include "project/project_goals.h"
#include "team/organization.h"
#include "vault/project_vault.h"
#include "work/mission_engine.h"

namespace quorvel::project {

namespace {

namespace sqlite = platform::sqlite;
using hub::field;

// Longest failure text, in code points, that the tick stores as a goal's detail.
constexpr std::size_t DETAIL_LIMIT = 2000;

// States in words what `plan` enforces through the step budget and the check of the review step; a
// change to either rule has to be made in both places.
constexpr const char* PLAN_INSTRUCTION =
    "Create one plan_mission with this goalId. The final step must independently review all prior steps and use a "
    "different reviewer agent. Use concrete generic project deliverables, not assumptions that this is a coding task. "
    "You may include a bounded reviewPolicy: count two extra executed steps per permitted repair inside this goal's "
    "max_steps limit. Completed preparation must remain evidence rather than being rerun; only the final review may "
    "depend on the repair author. If repairs cannot fit, stop for review or use the goal replan budget. Then finish. "
    "Ask the owner if information or scope is missing.";

// The three outcomes named here are the ones `report` accepts.
constexpr const char* REVIEW_INSTRUCTION =
    "Inspect the latest linked mission results and evidence using goal_context and artifact_read. Use goal_report "
    "with outcome ready if the criteria are met, replan if a bounded revised plan is needed, or blocked for missing "
    "authority or information. Give an evidence-based summary. This is a readiness recommendation for owner review, "
    "not source apply.";

constexpr const char* REPORTING_CONTRACT =
    "Reporting contract: every saved plan must instruct workers to call workflow_result with their assigned "
    "messageId and artifact paths, and write a vault result. Do not instruct goal workers to use report or delegate; "
    "those tools are disabled for bounded goal work. Reviewers must read immutable artifact bytes by messageId. "
    "Verify counts directly from evidence rather than repeating another agent's count. Orchestrator readiness uses "
    "goal_report, never workflow_result.";

bool closed(const std::string& status) { return status == "closed" || status == "interrupted"; }

// The limits are read from the goal row when the turn is queued. A phase other than "plan" gets
// the review instruction.
std::string turn_text(const Json& goal, const std::string& phase) {
  return "TOLVANE GOAL " + field(goal, "id") +
         "\nRead goal_context with this goalId and the latest vault before acting. Objective: " +
         field(goal, "objective") + "\nAcceptance criteria: " + field(goal, "criteria") + "\nLimits: at most " +
         std::to_string(goal["max_plans"].get<long long>()) + " plans, each with at most " +
         std::to_string(goal["max_steps"].get<long long>()) +
         " steps. Existing session time/tool limits also apply. Mode: " + field(goal, "mode") +
         ". Never apply original source or bypass tool decisions. Do not delegate outside the saved plan.\n" +
         (phase == "plan" ? PLAN_INSTRUCTION : REVIEW_INSTRUCTION) + "\n" + REPORTING_CONTRACT;
}

}  // namespace

// Makes sure that one message exists for this turn of the goal. The tick calls it again on each
// pass while the goal stays in planning or reviewing, so a turn already queued has to end in a
// quiet return, or in an error if its delivery is in trouble.
void Goals::queue(const Json& goal, const std::string& phase, long long ordinal) {
  auto gid = field(goal, "id");
  auto version = goal["version"].get<long long>();
  // Derived rather than random: plan turn 2 at goal version 5 hashes "plan:2:version:5" under the
  // goal's id, so a later tick arrives at the same message id. A higher goal version gives a new
  // turn.
  auto turn = platform::uuid::v5(gid, phase + ":" + std::to_string(ordinal) + ":version:" + std::to_string(version));
  // A queued owner-answer continuation of the same turn stands for it.
  auto found = manager.db([&](sqlite::Connection& c) {
    auto row = c.query_one(
        "SELECT * FROM goal_messages WHERE id=? OR (goal_id=? AND phase=? AND ordinal=? AND version=? AND "
        "status='queued') ORDER BY rowid DESC LIMIT 1",
        {turn, gid, phase, ordinal, version});
    return row ? row->json() : Json();
  });
  // A row still at "intent" does not match, so a turn interrupted before its message was queued
  // goes through the sending below again under the same id.
  if (!found.is_null() && field(found, "status") == "queued") {
    auto delivery = manager.db([&](sqlite::Connection& c) {
      auto row = c.query_one(
          "SELECT m.status,s.status AS session_status FROM messages m JOIN sessions s ON s.id=m.session_id WHERE "
          "m.id=?",
          {field(found, "id")});
      return row ? row->json() : Json();
    });
    auto status = field(delivery, "status");
    // Thrown to the tick, which moves the goal to needs_attention with this text instead of
    // waiting on a message that will not finish by itself.
    if (!delivery.is_null() &&
        (status == "uncertain" || status == "cancelled" || closed(field(delivery, "session_status"))))
      throw UserError("Tolvane delivery needs attention. Inspect its saved conversation before further work.");
    return;
  }
  auto project = field(goal, "project");
  auto sid = field(goal, "owner_session");
  // The goal's first turn creates the session. Its id is stored at once because later turns reuse
  // it and both goal tools compare the calling session with it.
  if (sid.empty()) {
    sid = manager.create(project, team::CHIEF)["sessionId"].get<std::string>();
    manager.db([&](sqlite::Connection& c) {
      c.run("UPDATE project_goals SET owner_session=? WHERE id=?", {sid, gid});
    });
  }
  // Checked before the turn is written, so a refusal here leaves no goal message behind.
  if (closed(field(manager.session(sid, project), "status")))
    throw UserError("Resume the saved Tolvane session before continuing this goal.");
  manager.db([&](sqlite::Connection& c) {
    // Written before the message is enqueued, because the goal tools and `stopped` recognise a
    // goal turn by this row; the session may start on the message as soon as it has it.
    c.run("INSERT OR IGNORE INTO goal_messages VALUES(?,?,?,?,?,?,?)",
          {turn, gid, phase, ordinal, sid, "intent", version});
  });
  manager.enqueue(sid, turn_text(goal, phase), turn, "goal:" + gid);
  // Marked after `enqueue` has returned, so "queued" means that the message was handed over.
  manager.db([&](sqlite::Connection& c) { c.run("UPDATE goal_messages SET status='queued' WHERE id=?", {turn}); });
  event(gid, "chief-" + phase + "-queued", {{"messageId", turn}, {"sessionId", sid}});
}

// Moves each goal one step on, from the goal's status and that of its latest mission. The goal
// lock is held while the mission engine is called, so the lock order is goal first, engine second,
// as in `plan`.
void Goals::tick() {
  std::lock_guard guard(lock);
  auto goals = manager.db([&](sqlite::Connection& c) {
    // Goals in other states, such as needs_attention or awaiting_owner, are left alone until
    // something else changes their status.
    return sqlite::rows_json(c.query("SELECT * FROM project_goals WHERE status IN "
                                     "('planning','reviewing','running','awaiting_plan_review')"));
  });
  for (const auto& goal : goals) {
    auto gid = field(goal, "id");
    auto project = field(goal, "project");
    if (manager.db([&](sqlite::Connection& c) { return project_closing::active(c, project).has_value(); })) continue;
    try {
      auto plans = linked(gid);
      auto count = static_cast<long long>(plans.size());
      auto status = field(goal, "status");
      if (status == "planning" || status == "reviewing") {
        // A plan turn is numbered after the plan it should produce, a review turn after the plan
        // it judges: with one plan linked, planning queues plan turn 2 and reviewing queues review
        // turn 1.
        queue(goal, status == "planning" ? "plan" : "review", status == "planning" ? count + 1 : count);
        continue;
      }
      if (plans.empty()) continue;
      const auto& latest = plans.back();
      auto mission = field(latest, "status");
      if (mission == "awaiting_review" || mission == "blocked") {
        update(gid, "reviewing");
        // The goal is read again because the copy from the loop predates the status change, and
        // the turn's id depends on the stored version.
        queue(get(project, gid), "review", count);
      } else if (mission == "running" && status == "awaiting_plan_review") {
        // `plan` does not start the mission of such a goal; once it has been started elsewhere,
        // the goal follows it.
        update(gid, "running");
      } else if (mission == "draft" && field(goal, "mode") == "bounded" && status == "running") {
        // Covers a bounded goal whose mission was linked but not started, for instance because the
        // start in `plan` threw.
        missions.action(project, {{"action", "start"}, {"id", latest["id"]}});
      } else if (mission == "needs_attention" || mission == "cancelled") {
        auto detail = field(latest, "detail");
        update(gid, "needs_attention", detail.empty() ? mission : detail);
      }
    } catch (const std::exception& failure) {
      // Caught per goal, so one failure does not hold up the rest. The new status also takes the
      // goal out of the query above, which keeps the same failure from recurring on each tick.
      update(gid, "needs_attention", std::string(platform::text::code_point_prefix(failure.what(), DETAIL_LIMIT)));
    }
  }
}

void Goals::stopped(const Json& row, bool failed) {
  // The goal lock is taken only for a goal's own turn: a mission's cancel, holding the
  // mission engine's lock, ends its steps' turns here without waiting for it.
  auto message = field(row, "active_message");
  bool goal_turn = manager.db(
      [&](sqlite::Connection& c) { return c.query_one("SELECT 1 FROM goal_messages WHERE id=?", {message}).has_value(); });
  if (!goal_turn) return;
  std::lock_guard guard(lock);
  // Read again under the lock, as the check above ran without it and the turn may have changed
  // since.
  auto [turn, report] = manager.db([&](sqlite::Connection& c) {
    auto found = c.query_one("SELECT * FROM goal_messages WHERE id=?", {message});
    if (!found) return std::pair(Json(), Json());
    auto saved = c.query_one("SELECT * FROM goal_reports WHERE message_id=?", {found->text("id")});
    return std::pair(found->json(), saved ? saved->json() : Json());
  });
  if (turn.is_null()) return;
  auto goal = get(field(row, "project"), field(turn, "goal_id"));
  auto gid = field(goal, "id");
  auto status = field(goal, "status");
  if (status == "paused" || status == "cancelled" || status == "complete") return;
  if (field(turn, "status") == "superseded") return;
  // The turn asked the owner something and ended; after a normal end the goal simply keeps waiting
  // for the answer.
  if (status == "awaiting_owner") {
    if (failed)
      update(gid, "needs_attention",
             "The asking turn failed. Inspect its effects and saved question before revising the objective.");
    return;
  }
  if (field(turn, "phase") == "plan") {
    // A plan that was linked has already moved the goal to running or awaiting_plan_review, so a
    // goal still in planning here got no plan from this turn.
    if (status == "planning")
      update(gid, "needs_attention",
             "Tolvane ended without a confirmed plan. Inspect its questions and history before revising the "
             "objective.");
    return;
  }
  // A failed turn voids even a saved report: it stays at "reporting" and is not confirmed.
  if (report.is_null() || failed) {
    update(gid, "needs_attention", "Tolvane review ended without a confirmed readiness report.");
    return;
  }
  // A report already confirmed is passed over, so a second stop for the same turn does not apply
  // it twice.
  if (field(report, "status") == "reporting") confirm(row, goal, report);
}

// The review turn ended normally with a saved report: the report becomes the goal's result.
void Goals::confirm(const Json& row, const Json& goal, const Json& report) {
  auto gid = field(goal, "id");
  auto outcome = field(report, "outcome");
  // Stands for a blocked outcome, and for a replan when no plan is left in the budget.
  std::string next = "needs_attention";
  if (outcome == "ready") next = "awaiting_final_review";
  // With max_plans at 3, two linked plans allow another planning turn; with three linked, the goal
  // goes to needs_attention instead.
  if (outcome == "replan" && static_cast<long long>(linked(gid).size()) < goal["max_plans"].get<long long>())
    next = "planning";
  manager.db([&](sqlite::Connection& c) {
    c.run("UPDATE goal_reports SET status='confirmed' WHERE message_id=?", {field(report, "message_id")});
    // The raised version enters the id of the next turn, so the planning turn after a replan is a
    // new message.
    c.run("UPDATE project_goals SET status=?,detail=?,version=version+1,updated=? WHERE id=?",
          {next, field(report, "summary"), manager.now(), gid});
  });
  vault::AppendOptions record;
  record.run_id = gid;
  // Built from the message id, so the same report gives the same entry id.
  record.entry_id = "goal-report:" + field(report, "message_id");
  vault::append(field(row, "project"), "result", field(row, "agent"), "Confirmed goal review", report, record);
  event(gid, "chief-review-confirmed", {{"outcome", outcome}, {"status", next}});
}

}  // namespace quorvel::project

// The owner's goal actions and the adoption of a follow-up recovery plan.
#include <algorithm>
#include <set>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "project/project_goals.h"
#include "project/project_goals_internal.h"
#include "team/organization.h"
#include "vault/project_vault.h"
#include "work/mission_engine.h"
#include "work/mission_forks.h"
#include "work/work_lifecycle.h"

namespace quorvel::project {

namespace {

namespace sqlite = platform::sqlite;
using namespace goals_internal;
using hub::field;

// A text of the request with something besides white space, at most `limit` characters as sent.
bool filled(const Json& value, std::size_t limit) {
  // Emptiness is judged on the trimmed text, length on the untrimmed one. Length counts code
  // points, not bytes: 120 letters of two bytes each fit a limit of 120.
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return !platform::text::trim(text).empty() && platform::text::code_points(text) <= limit;
}

// A plain integer (no boolean, no fraction, no text) within [low, high].
bool whole_between(const Json& value, long long low, long long high) {
  // The JSON library reports true here for both signed and unsigned integers, and false for 2.0
  // and for true.
  if (!value.is_number_integer()) return false;
  // The upper bound is tested before the cast: 18446744073709551615 would become -1 as a signed
  // number, but is refused first. This needs a `high` that is not negative, as the callers' 5 and
  // 10 are.
  if (value.is_number_unsigned())
    return value.get<unsigned long long>() <= static_cast<unsigned long long>(high) &&
           static_cast<long long>(value.get<unsigned long long>()) >= low;
  auto number = value.get<long long>();
  return number >= low && number <= high;
}

}  // namespace

// The lock is held from the version check to the final status read, so a tick cannot move the goal
// in between. A refusal is thrown before the closing journal entries, so these record only actions
// that went through.
Json Goals::action(const std::string& project, const Json& body) {
  std::lock_guard guard(lock);
  const auto& given = platform::required(body, "action");
  auto name = given.is_string() ? given.get<std::string>() : platform::json_text(given);
  // Creation branches off before the id and version checks, since there is no goal yet to compare
  // with.
  if (name == "create") return create(project, body);

  auto gid = uuid_of(platform::required(body, "id"));
  auto goal = get(project, gid);
  // The owner must act on the version last seen. If the view shows version 3 and a tick has raised
  // the goal to 4, a request with 3 is refused. A missing or non-numeric version is refused in the
  // same way.
  if (!body.contains("version") || !body["version"].is_number() || platform::differ(body["version"], goal["version"]))
    throw UserError("The goal changed. Refresh before acting.");
  // This runs before the first change, so a failure here leaves the goal as it was.
  vault::before(project, "user", gid, "goal-" + name);

  auto status = field(goal, "status");
  Json closing = {{"by", "user"}};
  if (name == "adopt-follow-up") {
    auto adopted = adopt(project, body, goal);
    // A repeated adoption changed nothing, so it returns before any journal entry is written.
    if (adopted.contains("duplicate")) return adopted;
  } else if (name == "start") {
    if (status != "draft") throw UserError("Only a draft goal can start.");
    // The status is changed before the turn is queued, and the goal is read again for `queue`: the
    // update raised the version, and a turn is queued once per version, so the older record would
    // carry the wrong one.
    update(gid, "planning");
    queue(get(project, gid), "plan", 1);
  } else if (name == "pause" || name == "cancel") {
    closing.update(pause_or_cancel(project, goal, name));
  } else if (name == "resume") {
    resume(project, goal);
  } else if (name == "complete") {
    if (status != "awaiting_final_review")
      throw UserError("Wait for Tolvane\u2019s readiness report and review the evidence first.");
    // Status and acceptance are written in one database use, which is why the statement is spelled
    // out here instead of calling `update`, which opens its own.
    manager.db([&](sqlite::Connection& c) {
      c.run("UPDATE project_goals SET status='complete',detail=?,version=version+1,updated=? WHERE id=?",
            {"Owner accepted the goal result. Source apply remains separate.", manager.now(), gid});
      work::accept(c, gid);
    });
  } else {
    throw UserError("Unknown goal action.");
  }

  event(gid, name, closing);
  vault::AppendOptions record;
  record.run_id = gid;
  Json journal = {{"goalId", gid}};
  if (closing.contains("unstoppedSessions")) journal["unstoppedSessions"] = closing["unstoppedSessions"];
  vault::append(project, "control", "user", "Goal " + name, journal, record);
  // The status is read again because `status` above still holds the value from before the action.
  Json result = {{"id", gid}, {"status", get(project, gid)["status"]}};
  if (closing.contains("unstoppedSessions")) {
    // The first entry is enough: `pause_or_cancel` reports at most one session, the chief's.
    const auto& unstopped = closing["unstoppedSessions"][0];
    result["unstoppedSessions"] = closing["unstoppedSessions"];
    result["detail"] = "The goal is cancelled, but its Tolvane session " + unstopped["sessionId"].get<std::string>() +
                       " could not be stopped: " + unstopped["error"].get<std::string>() +
                       " Stop it from its session controls.";
  }
  return result;
}

Json Goals::create(const std::string& project, const Json& body) {
  // The caller's command id becomes the goal's id, so sending the same request again finds the
  // first goal instead of making a second.
  auto gid = uuid_of(platform::required(body, "commandId"));
  const Json title = body.value("title", Json("")), objective = body.value("objective", Json("")),
             criteria = body.value("criteria", Json(""));
  if (!filled(title, 120) || !filled(objective, 4000) || !filled(criteria, 4000))
    throw UserError("Provide a title, objective and concrete acceptance criteria.");
  const Json mode = body.value("mode", Json("reviewed")), plans = body.value("maxPlans", Json(2)),
             steps = body.value("maxSteps", Json(5));
  if ((mode != "reviewed" && mode != "bounded") || !whole_between(plans, 1, 5) || !whole_between(steps, 2, 10))
    throw UserError("Choose reviewed or bounded mode, 1\u20135 plans and 2\u201310 steps per plan.");

  // A repeat must match in project, texts, mode and limits. Status is not compared, so a late
  // repeat still counts as a duplicate after the goal has started. The same id with, for example,
  // maxPlans 3 instead of 2 is refused.
  bool duplicate = manager.db([&](sqlite::Connection& c) {
    if (auto found = c.query_one("SELECT * FROM project_goals WHERE id=?", {gid})) {
      auto row = found->json();
      if (row["project"] == project && row["title"] == title && row["objective"] == objective &&
          row["criteria"] == criteria && row["mode"] == mode && row["max_plans"] == plans && row["max_steps"] == steps)
        return true;
      throw UserError("This goal ID belongs to different work.");
    }
    auto now = manager.now();
    // The values follow the column order of project_goals. The two nulls are resume_status and
    // owner_session, which have no value before the first pause and the first turn; the version
    // starts at 1.
    c.run("INSERT INTO project_goals VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          {gid, project, title.get<std::string>(), objective.get<std::string>(), criteria.get<std::string>(),
           mode.get<std::string>(), plans.get<long long>(), steps.get<long long>(), "draft", nullptr, nullptr, 1,
           "Review this objective and its limits before starting.", now, now});
    return false;
  });
  if (duplicate) return {{"id", gid}, {"duplicate", true}};
  vault::AppendOptions record;
  record.run_id = gid;
  record.entry_id = "goal:" + gid;
  vault::append(project, "plan", "user", "Goal: " + title.get<std::string>(), body, record);
  event(gid, "created", body);
  return {{"id", gid}, {"duplicate", false}};
}

Json Goals::pause_or_cancel(const std::string& project, const Json& goal, const std::string& name) {
  auto gid = field(goal, "id");
  auto status = field(goal, "status");
  if (status == "complete" || status == "cancelled") throw UserError("This goal has finished.");
  bool pause = name == "pause";
  // A paused goal is not in ACTIVE, so a second pause is refused and cannot overwrite
  // resume_status with "paused". Cancelling has no such limit and also works on drafts and on
  // goals that need attention.
  if (pause && std::find(ACTIVE.begin(), ACTIVE.end(), status) == ACTIVE.end())
    throw UserError("Only active goals can be paused.");
  // This must come before `update`, which overwrites the status that a resume has to restore.
  manager.db([&](sqlite::Connection& c) { c.run("UPDATE project_goals SET resume_status=status WHERE id=?", {gid}); });
  update(gid, pause ? "paused" : "cancelled");
  // Plans in other statuses are passed over and keep their state.
  static const std::set<std::string> acted_on = {"running", "revising", "paused", "needs_attention", "draft"};
  for (const auto& plan : linked(gid)) {
    auto mid = field(plan, "id");
    if (!acted_on.count(field(plan, "status"))) continue;
    // A draft waits for the owner's start: remembered, so that a resume gives it back
    // as a draft instead of starting it.
    if (pause && field(plan, "status") == "draft")
      manager.db([&](sqlite::Connection& c) {
        // The row is written before the mission is paused, because afterwards its status no longer
        // shows that it was a draft. OR IGNORE accepts a draft that is already remembered.
        c.run("INSERT OR IGNORE INTO goal_paused_drafts VALUES(?,?)", {gid, mid});
      });
    missions.action(project, {{"action", name}, {"id", mid}});
  }
  // A pause leaves queued turns in place; `resume` sorts them out later.
  if (pause) return Json::object();
  // Only turns still queued are cancelled here. A turn already running is left to `stop_chief`.
  manager.db([&](sqlite::Connection& c) {
    c.run(
        "UPDATE messages SET status='cancelled' WHERE status='queued' AND id IN (SELECT id FROM goal_messages WHERE "
        "goal_id=?)",
        {gid});
  });
  // The goal is cancelled whatever became of its chief's session; one that could not be
  // stopped is reported with the result.
  auto sid = field(goal, "owner_session");
  // A goal cancelled before its first turn has no chief session to stop.
  if (sid.empty()) return Json::object();
  if (auto error = stop_chief(goal))
    return {{"unstoppedSessions", Json::array({{{"sessionId", sid}, {"error", *error}}})}};
  return Json::object();
}

// Stops the chief's current turn when it works on this goal; the failure, if any.
std::optional<std::string> Goals::stop_chief(const Json& goal) {
  auto sid = field(goal, "owner_session");
  try {
    auto session = manager.session(sid);
    auto working = for_session(session);
    // The chief's session may be busy with another goal or a plain conversation, so it is
    // interrupted only when its active message belongs to this goal.
    if (working && field(*working, "id") == field(goal, "id") && field(session, "status") == "working")
      manager.control(sid, "cancel");
    return std::nullopt;
  } catch (const std::exception& failure) {
    // Failures of the lookup and of the stop alike become text for the result; thrown further,
    // they would hide that the cancellation is already saved.
    return std::string(failure.what());
  }
}

Json Goals::resume(const std::string& project, const Json& goal) {
  auto gid = field(goal, "id");
  if (field(goal, "status") != "paused")
    throw UserError("Only paused goals resume; blocked work needs a revised objective.");
  manager.db([&](sqlite::Connection& c) {
    // The superseded exception matters: the statements below cancel queued turns themselves, and
    // without it those turns would block every later resume. The check comes first, so a refusal
    // leaves the turns unchanged.
    if (c.query_one("SELECT 1 FROM goal_messages g JOIN messages m ON m.id=g.id WHERE g.goal_id=? AND "
                    "g.status!='superseded' AND m.status IN ('uncertain','cancelled') LIMIT 1",
                    {gid}))
      throw UserError("A prior delivery is uncertain or cancelled. Inspect it before creating a new goal.");
    // The order of these two updates is fixed. The goal's records are marked while their messages
    // are still queued; after the messages were cancelled, this search would find none.
    c.run(
        "UPDATE goal_messages SET status='superseded' WHERE goal_id=? AND id IN (SELECT id FROM messages WHERE "
        "status='queued')",
        {gid});
    c.run(
        "UPDATE messages SET status='cancelled' WHERE status='queued' AND id IN (SELECT id FROM goal_messages WHERE "
        "goal_id=? AND status='superseded')",
        {gid});
  });
  auto sid = field(goal, "owner_session");
  if (!sid.empty()) {
    auto status = field(manager.session(sid), "status");
    // The saved id is passed along so that the goal keeps its owner_session. A failure here leaves
    // the goal paused.
    if (status == "closed" || status == "interrupted") manager.create(project, team::CHIEF, sid);
  }
  // A goal paused while reviewing returns to reviewing; one without a remembered status starts
  // again at planning.
  auto restored = field(goal, "resume_status");
  update(gid, restored.empty() ? "planning" : restored);
  // Drafts stopped by the pause wait for the owner's start again.
  manager.db([&](sqlite::Connection& c) {
    // This has to precede the loop below, which reads the plans afresh and resumes those still
    // paused. Only missions that are paused now are changed, so a remembered draft that was
    // cancelled meanwhile stays cancelled.
    c.run(
        "UPDATE durable_missions SET status='draft',detail='Review the plan, then start it.',updated=? WHERE "
        "status='paused' AND id IN (SELECT mission_id FROM goal_paused_drafts WHERE goal_id=?)",
        {manager.now(), gid});
    // Cleared so that the next pause remembers only the plans that are drafts at that time.
    c.run("DELETE FROM goal_paused_drafts WHERE goal_id=?", {gid});
  });
  for (const auto& plan : linked(gid))
    if (field(plan, "status") == "paused")
      missions.action(project, {{"action", "resume"}, {"id", plan["id"]}});
  return Json::object();
}

Json Goals::adopt(const std::string& project, const Json& body, const Json& goal) {
  auto gid = field(goal, "id");
  auto child = uuid_of(platform::required(body, "missionId"));
  auto plans = linked(gid);
  // The repeat is recognised before the status test, because a successful adoption moves the goal
  // out of needs_attention and the test would then refuse it.
  for (const auto& plan : plans)
    if (field(plan, "id") == child) return {{"id", gid}, {"status", goal["status"]}, {"duplicate", true}};
  if (field(goal, "status") != "needs_attention" || plans.empty())
    throw UserError("Only a stopped objective with saved work can adopt a recovery plan.");
  // With max_plans 2, a goal with one linked plan may adopt a second; with two it is refused.
  if (static_cast<long long>(plans.size()) >= goal["max_plans"].get<long long>())
    throw UserError("The saved plan budget is exhausted. Review the objective limits before more work.");
  auto fork = manager.db([&](sqlite::Connection& c) {
    auto row = c.query_one("SELECT * FROM mission_forks WHERE child_id=?", {child});
    return row ? row->json() : Json();
  });
  auto parent = field(plans.back(), "id");
  // The fork must come from the last plan by ordinal. A fork of an earlier plan, or a mission that
  // is no fork, is refused.
  if (fork.is_null() || field(fork, "parent_id") != parent)
    throw UserError("Choose a follow-up of this objective\u2019s latest plan.");
  auto draft = missions.get(project, child);
  auto steps = platform::parse_json(field(draft, "definition")).at("steps");
  if (field(draft, "status") != "draft" || steps.empty() ||
      static_cast<long long>(steps.size()) > goal["max_steps"].get<long long>())
    throw UserError("Recovery must be an unstarted draft within the objective\u2019s step limit.");
  work::mission_forks::validate_execution(missions, project, draft);

  // The reviewer is taken from the latest plan, not from the recovery draft. If two steps of that
  // plan have nothing depending on them, no single reviewer covers it and adoption stops.
  auto finals = final_steps(platform::parse_json(field(plans.back(), "definition")).at("steps"));
  if (finals.size() != 1) throw UserError("Recovery needs one independent final reviewer covering the plan.");
  const auto& reviewer = finals.front();
  // Points into `steps`, which must therefore not change while `kept` is in use.
  const Json* kept = nullptr;
  for (const auto& step : steps)
    if (step.at("id") == reviewer.at("id")) {
      kept = &step;
      break;
    }
  // Independence means that the reviewer's agent has no other step in the recovery. If agent r
  // both repairs and reviews, the draft is refused.
  bool shared = kept && std::any_of(steps.begin(), steps.end(), [&](const Json& step) {
                  return step.at("id") != reviewer.at("id") && step.at("agentId") == kept->at("agentId");
                });
  if (!kept || kept->at("agentId") != reviewer.at("agentId") || shared)
    throw UserError("Keep the independent final reviewer in the recovery plan.");

  manager.db([&](sqlite::Connection& c) {
    // The new plan takes the next ordinal: after one plan it is 2. Since mission_id is unique, a
    // mission already linked to another goal makes the insert fail before the status is changed.
    c.run("INSERT INTO goal_missions VALUES(?,?,?)", {gid, child, static_cast<long long>(plans.size()) + 1});
    c.run("UPDATE project_goals SET status='awaiting_plan_review',detail=?,version=version+1,updated=? WHERE id=?",
          {"Recovery plan prepared from saved work. Review and start the remaining steps.", manager.now(), gid});
  });
  event(gid, "follow-up-adopted", {{"missionId", child}, {"parentMissionId", fork["parent_id"]}});
  // An empty object carries no duplicate key, so `action` goes on to write its own event and vault
  // entry after the one above.
  return Json::object();
}

}  // namespace quorvel::project

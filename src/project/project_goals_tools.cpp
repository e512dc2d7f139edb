// The chief's goal tools: `plan_mission` inside a plan turn and `goal_report` inside a
// review turn.
#include <algorithm>
#include <set>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "project/project_goals.h"
#include "project/project_goals_internal.h"
#include "work/mission_engine.h"

namespace quorvel::project {

namespace {

namespace sqlite = platform::sqlite;
using namespace goals_internal;
using hub::field;

constexpr long long MAX_REPAIRS = 3;
// Counted in code points, not bytes, so an accented letter uses up no more of the limit than a
// plain one.
constexpr std::size_t SUMMARY_LIMIT = 6000;

// The goal named by a tool's `goalId` in the calling session's project.
std::string goal_key(const Json& given) {
  return given.is_string() ? given.get<std::string>() : platform::json_text(given);
}

// The goal turn of `phase` that the session is running for goal `gid`, or null.
Json running_turn(hub::AgentSessions& manager, const Json& row, const std::string& gid, const char* phase) {
  return manager.db([&](sqlite::Connection& c) {
    // Matching the session's active message ties the tool call to the turn now running: a review
    // turn, or a turn of another goal, yields null when this goal's plan turn is asked for.
    auto found = c.query_one("SELECT * FROM goal_messages WHERE id=? AND goal_id=? AND phase=?",
                             {field(row, "active_message"), gid, phase});
    return found ? found->json() : Json();
  });
}

// Whether the plan fits the goal's step budget, counting two executed steps per permitted repair.
bool within_budget(const Json& args, long long max_steps) {
  const Json steps = args.value("steps", Json::array());
  const Json policy = args.value("reviewPolicy", Json());
  const Json repairs = policy.is_object() ? policy.value("maxRevisions", Json(0)) : Json(0);
  // Refuses a count such as "2" or 1.5; a plan without a review policy has zero repairs.
  if (!steps.is_array() || !repairs.is_number_integer()) return false;
  // A count past the signed range arrives unsigned; it is compared before it is narrowed.
  bool allowed = repairs.is_number_unsigned()
                     ? repairs.get<unsigned long long>() <= MAX_REPAIRS
                     : repairs.get<long long>() >= 0 && repairs.get<long long>() <= MAX_REPAIRS;
  if (!allowed) return false;
  auto count = static_cast<long long>(steps.size());
  // Six steps with two repairs need 6 + 2 * 2 = 10, so they fit a max_steps of 10 but not 9.
  // Missing `steps` count as none and fail the lower bound of two.
  return count >= 2 && count <= max_steps && count + 2 * repairs.get<long long>() <= max_steps;
}

// One final step that depends on every other step directly and is done by an agent of its own.
void check_review_step(const Json& steps) {
  // Runs first because it refuses steps of another shape, which lets the code below read `id` and
  // `dependsOn` as texts without checks of its own.
  auto finals = final_steps(steps);
  if (finals.size() != 1) throw UserError("End with one independent review step.");
  const auto& review = finals.front();
  std::set<std::string> depends, prior;
  for (const auto& id : review.value("dependsOn", Json::array())) depends.insert(id.get<std::string>());
  bool shared = false;
  for (const auto& step : steps) {
    if (step["id"] == review["id"]) continue;
    prior.insert(step["id"].get<std::string>());
    // Two missing agents compare equal as null, so a plan that names no agents is refused.
    shared = shared || step.value("agentId", Json()) == review.value("agentId", Json());
  }
  // In a chain a, b, c where c lists just b, c is the one final step, yet {b} differs from {a, b}
  // and the plan is refused. Order and repeats in `dependsOn` do not matter, as sets are compared.
  if (depends != prior || shared)
    throw UserError("The final reviewer must depend on all prior steps and be a different agent.");
}

}  // namespace

// Checks the caller and the budgets, has the mission engine create the mission, then links it to
// the goal. The lock is held throughout, so two calls cannot both count the same plans and take
// the same ordinal.
Json Goals::plan(const Json& row, const Json& args) {
  std::lock_guard guard(lock);
  auto project = field(row, "project");
  auto goal = get(project, goal_key(platform::required(args, "goalId")));
  auto gid = field(goal, "id");
  auto turn = running_turn(manager, row, gid, "plan");
  if (turn.is_null() || field(turn, "status") == "superseded" || field(row, "id") != field(goal, "owner_session"))
    throw UserError("Only the owning Tolvane planning turn can add a goal plan.");
  auto plans = linked(gid);
  // The command id becomes the mission's id, which is how a repeated call is recognised below.
  auto mid = uuid_of(platform::required(args, "commandId"));
  Json body = args;
  body["action"] = "create";
  body["authorAgentId"] = field(row, "agent");
  // The owning turn may repeat its call once the plan is linked and the goal moved on.
  if (std::any_of(plans.begin(), plans.end(), [&](const Json& plan) { return field(plan, "id") == mid; }))
    return missions.action(project, body);
  // Stands after the repeat check, since linking a plan has already moved the goal out of
  // planning.
  if (field(goal, "status") != "planning") throw UserError("This goal is not accepting another plan.");
  auto count = static_cast<long long>(plans.size());
  if (count >= goal["max_plans"].get<long long>()) throw UserError("The goal plan budget is exhausted.");
  if (!within_budget(args, goal["max_steps"].get<long long>()))
    throw UserError("Fit the plan and two extra steps per repair inside the goal step budget.");
  check_review_step(args.at("steps"));

  // Creation precedes the link, so a plan the engine refuses by throwing leaves the goal in
  // planning with nothing linked.
  auto created = missions.action(project, body);
  bool bounded = field(goal, "mode") == "bounded";
  manager.db([&](sqlite::Connection& c) {
    c.run("INSERT INTO goal_missions VALUES(?,?,?)", {gid, mid, count + 1});
    // A goal of another mode waits here until the tick sees its mission running. If the start of a
    // bounded one fails below, the tick tries again while the mission is a draft.
    c.run("UPDATE project_goals SET status=?,version=version+1,updated=? WHERE id=?",
          {bounded ? "running" : "awaiting_plan_review", manager.now(), gid});
  });
  // The engine starts a goal's mission only once the goal is running.
  if (bounded) missions.action(project, {{"action", "start"}, {"id", mid}});
  event(gid, "plan-linked", {{"missionId", mid}, {"ordinal", count + 1}});
  created["goalId"] = gid;
  created["mode"] = goal["mode"];
  return created;
}

// Saves the review turn's result without touching the goal's status; `stopped` makes it the goal's
// result through `confirm` once the turn ends without failure.
Json Goals::report(const Json& row, const Json& args) {
  std::lock_guard guard(lock);
  auto goal = get(field(row, "project"), goal_key(platform::required(args, "goalId")));
  auto gid = field(goal, "id");
  const Json outcome = args.value("outcome", Json()), summary = args.value("summary", Json(""));
  auto message = field(row, "active_message");
  auto turn = running_turn(manager, row, gid, "review");
  // Looked up by message before the turn and status checks, so an identical repeat is still
  // answered after the goal has left reviewing.
  auto earlier = manager.db([&](sqlite::Connection& c) {
    auto found = c.query_one("SELECT * FROM goal_reports WHERE message_id=?", {message});
    return found ? found->json() : Json();
  });
  if (!earlier.is_null()) {
    if (earlier["goal_id"] == gid && earlier["outcome"] == outcome && earlier["summary"] == summary)
      return {{"saved", true}, {"duplicate", true}, {"status", earlier["status"]}};
    throw UserError("This review turn already has a different result.");
  }
  if (turn.is_null() || field(turn, "status") == "superseded" || field(row, "id") != field(goal, "owner_session") ||
      field(goal, "status") != "reviewing")
    throw UserError("Only the owning Tolvane review turn may report this goal.");
  if ((outcome != "ready" && outcome != "blocked" && outcome != "replan") || !summary.is_string() ||
      summary.get_ref<const std::string&>().empty() ||
      platform::text::code_points(summary.get_ref<const std::string&>()) > SUMMARY_LIMIT)
    throw UserError("Report ready, blocked or replan with evidence.");
  auto plans = linked(gid);
  if (plans.empty()) throw UserError("No mission evidence is available.");
  // A blocked mission also reaches review, but it can be reported as blocked or replan and not as
  // ready.
  if (outcome == "ready" && field(plans.back(), "status") != "awaiting_review")
    throw UserError("The latest plan has not passed all required steps.");
  manager.db([&](sqlite::Connection& c) {
    c.run("INSERT INTO goal_reports VALUES(?,?,?,?,?)",
          {message, gid, outcome.get<std::string>(), summary.get<std::string>(), "reporting"});
  });
  event(gid, "chief-result-reported", {{"outcome", outcome}, {"summary", summary}});
  return {{"saved", true},
          {"status", "reporting"},
          {"detail", "Finish this turn. The readiness result is confirmed only after the provider Stop receipt."}};
}

}  // namespace quorvel::project

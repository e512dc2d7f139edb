#pragma once
// Project goals on a session manager without threads (see sessions/hub_fixture.h): the
// chief's idle session, goals made and moved through the owner's actions, turns
// delivered by one dispatch pass and ended as the hook chain ends them, and missions
// laid out as the mission engine keeps them.
#include <algorithm>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/uuid.h"
#include "project/project_goals.h"
#include "sessions/hub_fixture.h"
#include "support/refusal.h"
#include "team/organization.h"
#include "work/mission_engine.h"

namespace quorvel::testing {

class GoalsHub : public Hub {
 protected:
  static constexpr const char* CHIEF = "chief";
  static constexpr const char* ADA = "quorvel-coding-ada";
  static constexpr const char* BYTE = "quorvel-coding-byte";
  static constexpr const char* SCOUT = "quorvel-testing-scout";
  static constexpr double INFINITE = std::numeric_limits<double>::infinity();
  static inline const std::string GOAL = "6d3f0a52-1c2b-4e8f-9a1d-0b2c3d4e5f60";

  void SetUp() override {
    fs::create_directories(root_ / "ws");
    start();
    add_session(CHIEF, "idle", team::CHIEF);
  }

  project::Goals& goals() { return stack().goals; }
  std::string project() const { return project_.string(); }

  static Json create_body(const std::string& id = GOAL, const Json& changes = Json::object()) {
    Json body = {{"action", "create"},   {"commandId", id},  {"title", "Launch page"},
                 {"objective", "Ship a landing page."}, {"criteria", "The page loads."}, {"mode", "reviewed"},
                 {"maxPlans", 2},        {"maxSteps", 5}};
    if (changes.is_object()) body.update(changes);
    return body;
  }
  Json act(const Json& body) { return goals().action(project(), body); }
  std::string create(const Json& changes = Json::object(), const std::string& id = GOAL) {
    return act(create_body(id, changes))["id"];
  }
  // The owner's action `name` on goal `id` with the version the goal has now.
  Json owner(const std::string& name, const std::string& id = GOAL, const Json& extra = Json::object()) {
    Json body = {{"action", name}, {"id", id}, {"version", goal(id)["version"]}};
    if (extra.is_object()) body.update(extra);
    return act(body);
  }
  // A started goal of `mode`: planning, with its first plan turn queued on the chief's session.
  std::string started(const std::string& mode = "reviewed", int max_plans = 2) {
    create({{"mode", mode}, {"maxPlans", max_plans}});
    owner("start");
    return GOAL;
  }

  Json goal(const std::string& id = GOAL) { return row("SELECT * FROM project_goals WHERE id=?", {id}); }
  std::string status(const std::string& id = GOAL) { return goal(id)["status"]; }
  std::vector<Json> rows(const std::string& statement, std::initializer_list<platform::sqlite::Param> params = {}) {
    return hub().db([&](Connection& c) {
      std::vector<Json> found;
      for (const auto& each : c.query(statement, params)) found.push_back(each.json());
      return found;
    });
  }
  std::vector<std::string> events(const std::string& id = GOAL) {
    std::vector<std::string> kinds;
    for (const auto& event : rows("SELECT kind FROM goal_events WHERE goal_id=? ORDER BY seq", {id}))
      kinds.push_back(event["kind"]);
    return kinds;
  }
  // How often the goal's journal holds `kind`.
  long count_of(const std::string& kind) {
    auto kinds = events();
    return std::count(kinds.begin(), kinds.end(), kind);
  }
  std::vector<Json> turns(const std::string& id = GOAL) {
    return rows("SELECT * FROM goal_messages WHERE goal_id=? ORDER BY rowid", {id});
  }

  // The chief's session takes its queued turn (one dispatch pass) and works on it.
  std::string deliver() {
    road().dispatch_pass();
    return session_row(CHIEF)["active_message"].get<std::string>();
  }
  Json chief() { return session_row(CHIEF); }
  // The chief's turn ends as the hook chain ends it.
  void end_turn(bool failed = false) {
    goals().stopped(chief(), failed);
    sql("UPDATE sessions SET status='idle',active_message=NULL WHERE id=?", {CHIEF});
  }

  // A mission row as the engine keeps it, with a definition of `steps`.
  void mission(const std::string& mid, const std::string& status, const std::string& detail = "",
               const Json& steps = Json::array()) {
    sql("INSERT INTO durable_missions VALUES(?,?,?,?,?,?,?,?)",
        {mid, project(), platform::json_text({{"title", "Plan " + mid}, {"steps", steps}}), status, "{}", detail, "t0",
         "t0"});
  }
  void link(const std::string& mid, int ordinal, const std::string& id = GOAL) {
    sql("INSERT INTO goal_missions VALUES(?,?,?)", {id, mid, ordinal});
  }
  void mission_status(const std::string& mid, const std::string& status) {
    sql("UPDATE durable_missions SET status=? WHERE id=?", {status, mid});
  }
  // Forgets every goal, turn, report, mission and message, and leaves the sessions idle.
  void reset() {
    script("DELETE FROM project_goals; DELETE FROM goal_missions; DELETE FROM goal_messages; DELETE FROM goal_events; "
           "DELETE FROM goal_reports; DELETE FROM durable_missions; DELETE FROM mission_forks; DELETE FROM messages; "
           "DELETE FROM message_order; "
           "UPDATE sessions SET status='idle',active_message=NULL");
  }
  // Sets the goal's status as another component would, without a version change.
  void force(const std::string& status, const std::string& id = GOAL) {
    sql("UPDATE project_goals SET status=? WHERE id=?", {status, id});
  }

  // The id of test mission `n`, a UUID as the mission engine's actions need.
  static std::string mission_id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-9000-%012d", n);
    return text;
  }
  static Json step(const std::string& id, const std::string& agent, Json depends = Json::array()) {
    return {{"id", id}, {"agentId", agent}, {"instruction", "Do " + id + "."}, {"dependsOn", depends}};
  }
  // A plan_mission call: Ada writes, Byte reviews.
  static Json plan_args(const std::string& command_id, Json steps = nullptr) {
    if (steps.is_null()) steps = {step("step-write", ADA), step("step-review", BYTE, {"step-write"})};
    return {{"goalId", GOAL}, {"commandId", command_id}, {"title", "Page plan"}, {"brief", "Write and review."},
            {"steps", steps}};
  }
};

}  // namespace quorvel::testing

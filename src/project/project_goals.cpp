// The goal store, the owner's view, the goal of a session, the context tool and the
// tool guard.
#include "project/project_goals.h"

#include <algorithm>
#include <set>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "project/project_goals_internal.h"
#include "service/capabilities.h"
#include "work/mission_artifacts.h"
#include "work/mission_contract.h"
#include "work/work_lifecycle.h"
#include "work/work_questions.h"

namespace quorvel::project {

namespace {

namespace sqlite = platform::sqlite;
using platform::text::among;
using hub::field;

// Other components insert whole rows by position, so the column order is fixed.
constexpr const char* TABLES =
    "CREATE TABLE IF NOT EXISTS project_goals(id TEXT PRIMARY KEY, project TEXT, title TEXT, objective TEXT, "
    "criteria TEXT, mode TEXT, max_plans INTEGER, max_steps INTEGER, status TEXT, resume_status TEXT, "
    "owner_session TEXT, version INTEGER, detail TEXT, created TEXT, updated TEXT);\n"
    "CREATE TABLE IF NOT EXISTS goal_missions(goal_id TEXT, mission_id TEXT UNIQUE, ordinal INTEGER, "
    "PRIMARY KEY(goal_id, ordinal));\n"
    "CREATE TABLE IF NOT EXISTS goal_messages(id TEXT PRIMARY KEY, goal_id TEXT, phase TEXT, ordinal INTEGER, "
    "session_id TEXT, status TEXT);\n"
    "CREATE TABLE IF NOT EXISTS goal_events(seq INTEGER PRIMARY KEY AUTOINCREMENT, goal_id TEXT, kind TEXT, "
    "body TEXT, created TEXT);\n"
    "CREATE TABLE IF NOT EXISTS goal_reports(message_id TEXT PRIMARY KEY, goal_id TEXT, outcome TEXT, summary TEXT, "
    "status TEXT);\n"
    "CREATE TABLE IF NOT EXISTS goal_paused_drafts(goal_id TEXT, mission_id TEXT, PRIMARY KEY(goal_id, mission_id))";

// One text answers both an unknown id and another project's goal, so the reply does not tell the
// two cases apart.
constexpr const char* UNAVAILABLE = "This goal is unavailable in the selected project.";

constexpr const char* POLICY =
    "Goals cap plan attempts and steps per plan. Existing session time/tool limits also apply. Bounded mode starts "
    "in-scope plans automatically; reviewed mode waits for plan approval. Neither mode applies source or grants "
    "external tool permission.";

constexpr const char* FINAL_DETAIL =
    "Use this successful final revision for readiness. Earlier attempts remain historical evidence. Read saved "
    "artifact bytes with artifact_read and the command messageId.";

// A stored JSON object; an empty object for a missing or empty column.
Json object_column(const Json& row, const std::string& column) {
  auto text = field(row, column);
  return text.empty() ? Json::object() : platform::parse_json(text);
}

// The sessions that may read a goal's context besides its chief: those given a step of
// one of its missions or of a revision of one.
bool works_on(sqlite::Connection& c, const std::string& sid, const std::string& gid) {
  // The numbered parameters let the goal id be bound once and used in both halves of the UNION:
  // the missions linked to the goal, and the children whose revision row names a linked mission as
  // parent. A link row of its own is therefore not needed for a revision.
  return c
      .query_one(
          "SELECT 1 FROM mission_commands WHERE session_id=?1 AND mission_id IN (SELECT mission_id FROM goal_missions "
          "WHERE goal_id=?2 UNION SELECT r.child_id FROM mission_revisions r JOIN goal_missions l ON "
          "l.mission_id=r.parent_id WHERE l.goal_id=?2) LIMIT 1",
          {sid, gid})
      .has_value();
}

// The final evidence of a plan awaiting review: its final revision's checkpoint and
// each step's saved result and artifact receipt.
std::optional<Json> final_result(sqlite::Connection& c, const std::string& project, const std::string& mid) {
  // The id found here may be that of a later revision, so the checkpoint and commands below are
  // read under it and not under `mid`. Anything but a string means there is no final evidence to
  // show.
  auto final = work::mission_artifacts::final_result(c, mid);
  if (!final.is_string()) return std::nullopt;
  auto id = final.get<std::string>();
  auto mission = c.query_one("SELECT checkpoint FROM durable_missions WHERE id=? AND project=?", {id, project});
  Json commands = Json::array();
  for (const auto& found : c.query("SELECT * FROM mission_commands WHERE mission_id=? ORDER BY rowid", {id})) {
    auto command = found.json();
    auto result = field(command, "result");
    // A step without a saved result stays in the list with a null result instead of being dropped.
    commands.push_back({{"messageId", command["message_id"]},
                        {"sessionId", command["session_id"]},
                        {"stepId", command["step_id"]},
                        {"result", result.empty() ? Json() : platform::parse_json(result)},
                        {"savedArtifacts", work::mission_artifacts::describe(c, field(command, "message_id"))}});
  }
  return Json{{"missionId", id},
              {"checkpoint", mission ? object_column(mission->json(), "checkpoint") : Json::object()},
              {"commands", commands},
              {"detail", FINAL_DETAIL}};
}

}  // namespace

namespace goals_internal {

// The type is checked first because reading a non-string as text would raise a JSON error instead
// of the owner's sentence. Callers must store and compare the returned form, not the text as it
// was sent.
std::string uuid_of(const Json& value) {
  if (!value.is_string()) throw UserError(platform::uuid::malformed);
  return platform::uuid::canonical(value.get<std::string>());
}

// Finds the steps that no other step depends on, in plan order. With a, b depending on a, and c
// depending on a and b, the named set is {a, b} and the answer is c alone. An empty plan gives an
// empty list, and so does a plan whose steps all depend on each other in a ring.
std::vector<Json> final_steps(const Json& steps) {
  // The order of the tests matters: indexing a const object with an absent key is undefined in the
  // JSON library, so `contains` has to come before `step["id"]`. A missing dependsOn counts as no
  // dependencies, but an explicit null is malformed.
  auto malformed = [](const Json& step) {
    if (!step.is_object() || !step.contains("id") || !step["id"].is_string()) return true;
    auto depends = step.value("dependsOn", Json::array());
    return !depends.is_array() ||
           std::any_of(depends.begin(), depends.end(), [](const Json& id) { return !id.is_string(); });
  };
  // The whole plan is checked before anything is collected, so the string reads below cannot meet
  // another type.
  if (!steps.is_array() || std::any_of(steps.begin(), steps.end(), malformed))
    throw UserError("Give every plan step an id and a list of the step ids it depends on.");
  std::set<std::string> named;
  for (const auto& step : steps)
    for (const auto& id : step.value("dependsOn", Json::array())) named.insert(id.get<std::string>());
  std::vector<Json> finals;
  for (const auto& step : steps)
    if (!named.count(step["id"].get<std::string>())) finals.push_back(step);
  return finals;
}

}  // namespace goals_internal

Goals::Goals(hub::AgentSessions& manager, work::MissionEngine& missions) : manager(manager), missions(missions) {
  manager.db([&](sqlite::Connection& c) {
    c.script(TABLES);
    // The CREATE statement has no version column, so a new database also takes this branch on its
    // first start. SQLite adds the column at the end, which makes version the seventh value for
    // whoever inserts whole goal_messages rows.
    auto columns = c.columns("goal_messages");
    if (std::find(columns.begin(), columns.end(), "version") == columns.end())
      c.script("ALTER TABLE goal_messages ADD COLUMN version INTEGER DEFAULT 0");
  });
  // The pause and the acceptances are committed together or not at all.
  manager.db([&](sqlite::Connection& c) {
    // SQL reads the old row for every right-hand side, so resume_status receives the status from
    // before the pause: a running goal ends as paused with resume_status running. A second restart
    // no longer matches the paused goal and thus keeps that value. Goals waiting for the owner are
    // not touched.
    c.run(
        "UPDATE project_goals SET resume_status=status,status='paused',version=version+1,updated=?,detail=? "
        "WHERE status IN ('planning','reviewing','running')",
        {manager.now(), "Service restarted. Inspect saved work and resume deliberately."});
    work::setup_acceptances(c);
  });
}

Json Goals::get(const std::string& project, const std::string& gid) {
  // A found row is a JSON object, so a null here can only mean that no row matched both the id and
  // the project.
  auto goal = manager.db([&](sqlite::Connection& c) {
    auto row = c.query_one("SELECT * FROM project_goals WHERE id=? AND project=?", {gid, project});
    return row ? row->json() : Json();
  });
  if (goal.is_null()) throw UserError(UNAVAILABLE);
  return goal;
}

// This is a database use of its own, so the journal row is not committed together with the change
// it describes. Callers write the change first and the event after it.
void Goals::event(const std::string& gid, const std::string& kind, const Json& body) {
  manager.db([&](sqlite::Connection& c) {
    c.run("INSERT INTO goal_events(goal_id,kind,body,created) VALUES(?,?,?,?)",
          {gid, kind, work::mission_contract::encode(body), manager.now()});
  });
}

// The raised version is what makes an owner action based on an older view fail in `action`. The
// current status is not checked here, so callers must do that first. Leaving out the detail clears
// the previous one.
void Goals::update(const std::string& gid, const std::string& status, const std::string& detail) {
  manager.db([&](sqlite::Connection& c) {
    c.run("UPDATE project_goals SET status=?,detail=?,version=version+1,updated=? WHERE id=?",
          {status, detail, manager.now(), gid});
  });
}

// Takes an open connection so that `context` can read plans within its own database use. The
// ordinal order is a rule others rely on: `adopt` takes the last element as the goal's latest
// plan.
std::vector<Json> Goals::linked(sqlite::Connection& c, const std::string& gid) {
  std::vector<Json> plans;
  for (const auto& row : c.query(
           "SELECT l.ordinal,m.* FROM goal_missions l JOIN durable_missions m ON m.id=l.mission_id WHERE l.goal_id=? "
           "ORDER BY l.ordinal",
           {gid}))
    plans.push_back(row.json());
  return plans;
}

std::vector<Json> Goals::linked(const std::string& gid) {
  return manager.db([&](sqlite::Connection& c) { return linked(c, gid); });
}

// The goals, the plans of each and the events of each are read in separate database uses, so the
// answer is not one snapshot; a goal may move on between the reads.
Json Goals::state(const std::string& project) {
  auto goals = manager.db([&](sqlite::Connection& c) {
    return sqlite::rows_json(c.query("SELECT * FROM project_goals WHERE project=? ORDER BY created DESC", {project}));
  });
  for (auto& goal : goals) {
    auto gid = field(goal, "id");
    Json missions = Json::array();
    for (const auto& plan : linked(gid))
      missions.push_back({{"id", plan["id"]},
                          {"title", platform::parse_json(field(plan, "definition")).at("title")},
                          {"status", plan["status"]},
                          {"ordinal", plan["ordinal"]}});
    goal["missions"] = missions;
    goal["events"] = manager.db([&](sqlite::Connection& c) {
      Json events = Json::array();
      // Descending seq makes the limit keep the newest events, and they are also returned newest
      // first.
      for (const auto& row : c.query("SELECT * FROM goal_events WHERE goal_id=? ORDER BY seq DESC LIMIT 40", {gid}))
        events.push_back(row.json());
      return events;
    });
  }
  return {{"goals", goals}, {"followUpRecovery", service::capabilities::follow_up_recovery}, {"policy", POLICY}};
}

Json Goals::context(const Json& row, const Json& goal_id) {
  // The project comes from the session's own row, never from the tool's arguments. A goal id that
  // is not text is turned into its JSON text, so a number ends in the unavailable sentence and not
  // in a type error.
  auto goal =
      get(field(row, "project"), goal_id.is_string() ? goal_id.get<std::string>() : platform::json_text(goal_id));
  auto gid = field(goal, "id");
  return manager.db([&](sqlite::Connection& c) {
    // The chief is recognised by its session id alone; the command table is searched only for
    // other sessions. The check precedes the reading of plans, so a refused session gets nothing
    // of them.
    if (field(row, "id") != field(goal, "owner_session") && !works_on(c, field(row, "id"), gid))
      throw UserError(
          "Only this goal's Tolvane session and the sessions working on its missions can read its context.");
    Json missions = Json::array();
    for (const auto& plan : linked(c, gid)) {
      Json mission = {{"id", plan["id"]},
                      {"status", plan["status"]},
                      {"definition", platform::parse_json(field(plan, "definition"))},
                      {"checkpoint", object_column(plan, "checkpoint")}};
      // The key is left out, not set to null, when a plan has no final evidence.
      if (auto final = final_result(c, field(goal, "project"), field(plan, "id"))) mission["finalResult"] = *final;
      missions.push_back(mission);
    }
    auto answer = goal;
    answer["missions"] = missions;
    return answer;
  });
}

std::optional<Json> Goals::for_session(const Json& row) {
  // A session without an active message is not running a turn and so belongs to no goal at this
  // moment, even if it worked on one before.
  auto message = field(row, "active_message");
  if (message.empty()) return std::nullopt;
  auto gid = manager.db([&](sqlite::Connection& c) -> std::optional<std::string> {
    // The goal_messages half of the query matches the active message itself, the mission_commands
    // half the id returned here. For a step of revision B of mission A, the left join finds parent
    // A and the link of A gives the goal; for a mission without a revision row, COALESCE falls
    // back to the mission itself.
    auto original = work::work_questions::original(c, message);
    // A step of a revision belongs to the goal that links the family's first mission.
    auto found = c.query_one(
        "SELECT goal_id FROM goal_messages WHERE id=?1 UNION ALL SELECT l.goal_id FROM mission_commands mc "
        "LEFT JOIN mission_revisions r ON r.child_id=mc.mission_id JOIN goal_missions l ON "
        "l.mission_id=COALESCE(r.parent_id,mc.mission_id) WHERE mc.message_id=?2 LIMIT 1",
        {message, original});
    if (!found) return std::nullopt;
    return found->text("goal_id");
  });
  if (!gid) return std::nullopt;
  // The lookup uses the session's project, so a goal of another project raises UserError here
  // instead of counting as no goal.
  return get(field(row, "project"), *gid);
}

void Goals::tool_guard(const Json& row, const std::string& name) {
  auto goal = for_session(row);
  if (!goal) return;
  // This applies to workers as well as the chief, which is why it comes before the owner_session
  // test.
  if (among(DELEGATION_TOOLS, name))
    throw UserError("Goal work must remain within its bounded saved plan and workflow result channel.");
  // Workers pass this test with other tools. The chief is limited only while its active message
  // belongs to the goal; for its other conversations `for_session` has already returned nothing.
  if (field(row, "id") == field(*goal, "owner_session") && !among(GOAL_TURN_TOOLS, name))
    throw UserError("Tolvane goal turns only plan and inspect evidence.");
}

}  // namespace quorvel::project

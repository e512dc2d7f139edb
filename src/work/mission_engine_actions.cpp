// The one entry of owner and agent operations on missions.
#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "service/runner.h"
#include "team/organization.h"
#include "vault/project_vault.h"
#include "work/mission_contract.h"
#include "work/mission_engine.h"
#include "work/mission_forks.h"
#include "work/mission_reconciliation.h"
#include "work/mission_recovery.h"
#include "work/mission_revisions.h"
#include "work/mission_time_travel.h"
#include "work/tamsoric_handoff.h"
#include "work/work_questions.h"

namespace quorvel::work {

namespace {

namespace sqlite = platform::sqlite;

using HandOver = Json (*)(MissionEngine&, const std::string&, const Json&);

// The neighbours that own an action, tested in this order.
const std::vector<std::pair<std::string, HandOver>>& HAND_OVERS() {
  // These actions receive the raw body before any mission row is looked up, so each neighbour must
  // find and check its mission itself.
  static const std::vector<std::pair<std::string, HandOver>> table = {
      {"inspect-handoff", work::tamsoric_handoff::inspect},
      {"recover-handoff", work::tamsoric_handoff::recover},
      {"inspect-recovery", mission_recovery::describe},
      {"explore-alternative", mission_time_travel::create},
      {"inspect-effects", mission_reconciliation::preview},
      {"reconcile-effects", mission_reconciliation::save},
      {"fork", mission_forks::create},
  };
  return table;
}

// Lets a query on tables created elsewhere be skipped instead of failing.
bool table_exists(sqlite::Connection& c, const char* name) {
  return c.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", {name}).has_value();
}

// The ids of the project's agents that are not retired.
std::set<std::string> active_agents(service::Runner& runner, const std::string& project) {
  // A registry answer of an unexpected shape gives an empty set, and the contract then refuses any
  // plan step that names an agent.
  std::set<std::string> ids;
  auto team = team::registry(runner, Json{{"path", project}});
  if (!team.is_object() || !team.contains("agents") || !team["agents"].is_array()) return ids;
  // Only a `retired` value of true drops an agent; an agent without that member stays in, while
  // one without a text id is left out.
  for (const auto& agent : team["agents"])
    if (agent.is_object() && agent.value("retired", Json(false)) != true && agent.contains("id") && agent["id"].is_string())
      ids.insert(agent["id"].get<std::string>());
  return ids;
}

}  // namespace

// Holds the engine lock for the whole action, so no tick runs in between. The order matters:
// hand-overs and `create` come before the row lookup because `create` has no row yet, and the
// revision family may claim an action before the plain start, pause and cancel.
Json MissionEngine::action(const std::string& project, const Json& body) {
  std::lock_guard guard(lock);
  const auto& given = platform::required(body, "action");
  // An action that is not text becomes an empty name, which matches no branch here.
  auto name = given.is_string() ? given.get<std::string>() : std::string();
  for (const auto& [action, hand_over] : HAND_OVERS())
    if (name == action) return hand_over(*this, project, body);
  if (name == "create") return create(project, body);
  auto row = get(project, mission_contract::request_id(body, "id"));
  // A value means the family handled the request, and its answer is returned as it stands.
  if (auto taken = mission_revisions::family_action(*this, project, row, name)) return *taken;
  if (name == "start" || name == "resume") return start_or_resume(project, row, name);
  if (name == "pause" || name == "cancel") return pause_or_cancel(project, row, name);
  throw UserError("Unknown mission action.");
}

// Safe to repeat with the same `commandId`: the mission id derives from it, so a second call finds
// the stored row instead of adding another.
Json MissionEngine::create(const std::string& project, const Json& body) {
  auto spec = mission_contract::definition(body, active_agents(sessions.runner, project));
  // The canonical text is stored and later compared byte for byte, so two bodies that differ only
  // in member order or white space count as the same plan.
  auto text = mission_contract::encode(spec);
  auto mid = spec["id"].get<std::string>();
  auto author = body.contains("authorAgentId") && body["authorAgentId"].is_string()
                    ? body["authorAgentId"].get<std::string>()
                    : std::string("user");
  // Runs ahead of the insert, and so also for a request that turns out to be a duplicate.
  vault::before(project, author, mid, "create-durable-mission");
  bool duplicate = sessions.db([&](sqlite::Connection& c) {
    // The same id with the same project and plan is a repeat; the same id with, say, a changed
    // title is refused, so a stored plan is not silently replaced.
    if (auto stored = c.query_one("SELECT project,definition FROM durable_missions WHERE id=?", {mid})) {
      if (stored->text("project") != project || stored->text("definition") != text)
        throw UserError("This mission ID was used for different work.");
      return true;
    }
    auto now = sessions.now();
    // The values follow the column order of the table. The checkpoint `{}` is what `advance` later
    // reads as a workflow not yet started.
    c.run("INSERT INTO durable_missions VALUES(?,?,?,?,?,?,?,?)",
          {mid, project, text, "draft", "{}", "Review the plan, then start it.", now, now});
    return false;
  });
  // A repeat returns here, before a second plan record or `created` event is written.
  if (duplicate) return {{"id", mid}, {"duplicate", true}};
  vault::AppendOptions record;
  record.run_id = mid;
  record.entry_id = "mission:" + mid;
  // A plan sent by an agent is recorded as a proposal; without a text `authorAgentId` the author
  // is the user.
  record.status = author == "user" ? "recorded" : "proposed";
  vault::append(project, "plan", author, "Mission plan: " + spec["title"].get<std::string>(), spec, record);
  event(mid, "created", spec);
  return {{"id", mid}, {"duplicate", false}};
}

// Checks everything that could make dispatch doubtful, then only sets the status to `running`; the
// steps themselves are dispatched by a later tick.
Json MissionEngine::start_or_resume(const std::string& project, const Json& row, const std::string& name) {
  mission_forks::validate_execution(*this, project, row);
  auto mid = hub::field(row, "id");
  auto goal = sessions.db([&](sqlite::Connection& c) -> std::optional<std::string> {
    // Without both goal tables, or without a link to this mission, no goal restricts the start.
    if (!table_exists(c, "goal_missions") || !table_exists(c, "project_goals")) return std::nullopt;
    auto found = c.query_one(
        "SELECT g.status FROM goal_missions l JOIN project_goals g ON g.id=l.goal_id WHERE l.mission_id=? LIMIT 1",
        {mid});
    if (!found) return std::nullopt;
    return found->text("status");
  });
  if (goal && *goal != "running" && *goal != "awaiting_plan_review")
    throw UserError("Resume the owning goal before dispatching its mission.");
  auto status = hub::field(row, "status");
  if (status != "draft" && status != "paused" && status != "needs_attention")
    throw UserError("Only a draft or paused mission can start or resume.");
  {
    // Held across the check and the status change, so that work guarded by the same lock cannot
    // slip in between them.
    std::lock_guard creation(sessions.creation_lock);
    // Looks for doubt in two places: the step messages and commands of the mission, and the
    // messages linked to its owner questions. The left join still finds a command in
    // `needs_attention` when its message row is gone.
    bool doubtful = sessions.db([&](sqlite::Connection& c) {
      return c.query_one(
                 "SELECT 1 FROM mission_commands c LEFT JOIN messages m ON m.id=c.message_id WHERE c.mission_id=? AND "
                 "(m.status IN ('uncertain','cancelled') OR c.status='needs_attention') LIMIT 1",
                 {mid}) ||
             c.query_one(
                 "SELECT 1 FROM work_question_links l JOIN messages m ON m.id=l.message_id WHERE l.kind='mission' AND "
                 "l.work_id=? AND m.status IN ('uncertain','cancelled') LIMIT 1",
                 {mid});
    });
    if (doubtful)
      throw UserError(
          "This mission has an uncertain, cancelled or unreported delivery. Inspect the agent history; it cannot be "
          "replayed automatically.");
    vault::before(project, "user", mid, "resume-durable-mission");
    // Clears the old detail as well, so the reason for an earlier pause does not stay on a running
    // mission.
    sessions.db([&](sqlite::Connection& c) {
      c.run("UPDATE durable_missions SET status='running',detail='',updated=? WHERE id=?", {sessions.now(), mid});
    });
  }
  event(mid, name, Json::object());
  return {{"id", mid}, {"status", "running"}};
}

// A pause changes only the mission row and lets queued or running step messages go on; a cancel
// also withdraws queued messages and asks working sessions to stop.
Json MissionEngine::pause_or_cancel(const std::string& project, const Json& row, const std::string& name) {
  auto status = hub::field(row, "status");
  // Any other status is refused here, including `awaiting_review`, `blocked` and `cancelled`.
  if (status != "running" && status != "paused" && status != "needs_attention" && status != "draft")
    throw UserError("This mission has already finished.");
  auto mid = hub::field(row, "id");
  bool cancel = name == "cancel";
  auto result_status = cancel ? "cancelled" : "paused";
  Json unstopped = Json::array();
  {
    std::lock_guard creation(sessions.creation_lock);
    auto commands = sessions.db([&](sqlite::Connection& c) {
      // The status change and the withdrawal of messages share one database use, so a mission is
      // not stored as cancelled with its queued messages still waiting.
      c.run("UPDATE durable_missions SET status=?,updated=? WHERE id=?", {result_status, sessions.now(), mid});
      std::vector<Json> rows;
      for (const auto& command : c.query("SELECT * FROM mission_commands WHERE mission_id=? ORDER BY rowid", {mid}))
        rows.push_back(command.json());
      if (cancel) {
        // Only a message still `queued` is withdrawn; one already taken up is dealt with through
        // its session below.
        for (const auto& command : rows)
          c.run("UPDATE messages SET status='cancelled' WHERE id=? AND status='queued'",
                {hub::field(command, "message_id")});
        // Queued messages linked to the mission's owner questions are withdrawn too, since they
        // would carry on cancelled work.
        c.run(
            "UPDATE messages SET status='cancelled' WHERE status='queued' AND id IN (SELECT message_id FROM "
            "work_question_links WHERE kind='mission' AND work_id=?)",
            {mid});
      }
      return rows;
    });
    // The mission is cancelled whatever happens to one session: every session working on
    // one of its steps is asked to stop, and those that could not be are reported.
    for (const auto& command : cancel ? commands : std::vector<Json>{}) {
      auto sid = hub::field(command, "session_id");
      // A command without a session has nothing to stop.
      if (sid.empty()) continue;
      try {
        auto session = sessions.session(sid);
        auto active = hub::field(session, "active_message");
        // The active message may belong to an owner question instead of being the step's own
        // message, so it is traced to its original before the comparison. A session busy with
        // other work is thereby left alone.
        auto original = active.empty() ? std::string()
                                       : sessions.db([&](sqlite::Connection& c) { return work_questions::original(c, active); });
        if (!original.empty() && original == hub::field(command, "message_id") &&
            hub::field(session, "status") == "working")
          sessions.control(sid, "cancel");
      } catch (const std::exception& failure) {
        // The failure is kept and the loop goes on, so one stubborn session does not keep the
        // others from being asked to stop.
        unstopped.push_back({{"sessionId", sid}, {"error", failure.what()}});
      }
    }
  }
  // Written after the creation lock is released; only a cancel can have entries in `unstopped`.
  event(mid, name, unstopped.empty() ? Json::object() : Json{{"unstoppedSessions", unstopped}});
  vault::AppendOptions record;
  record.run_id = mid;
  vault::append(project, "control", "user", "Mission " + name, Json{{"missionId", mid}}, record);
  Json result = {{"id", mid}, {"status", result_status}};
  if (!unstopped.empty()) {
    std::string sids;
    // Joins the ids for the owner's sentence: two sessions a and b read as "a, b".
    for (const auto& entry : unstopped) sids += (sids.empty() ? "" : ", ") + entry["sessionId"].get<std::string>();
    result["unstoppedSessions"] = unstopped;
    result["detail"] = "The mission is cancelled, but these agent sessions could not be stopped: " + sids +
                       ". Stop them from their session controls.";
  }
  return result;
}

}  // namespace quorvel::work

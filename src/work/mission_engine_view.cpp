// The owner's read-only view of a project's missions, read in one transaction.
#include "hub/agent_sessions.h"
#include "service/capabilities.h"
#include "work/mission_artifacts.h"
#include "work/mission_engine.h"
#include "work/mission_supervision.h"
#include "work/work_lifecycle.h"

namespace quorvel::work {

namespace {

namespace sqlite = platform::sqlite;

// Collects each mission row with its revisions, alternatives, commands, latest events and
// supervision into one JSON object. state lists the project's missions newest first, lets entry
// fill in each one, then lays the owner's acceptance over the stored status. Stored JSON text is
// parsed on the way, so the caller receives nested values instead of strings. The changes are made
// to the copies in memory, not to the tables.
Json rows(sqlite::Connection& c, std::string_view sql, std::initializer_list<platform::sqlite::Param> params) {
  Json list = Json::array();
  for (const auto& row : c.query(sql, params)) list.push_back(row.json());
  return list;
}

// The stored JSON text `text` parsed; `empty` when nothing is stored.
Json parsed(const std::string& text, Json empty) { return text.empty() ? empty : platform::parse_json(text); }

Json entry(sqlite::Connection& c, Json mission) {
  auto mid = hub::field(mission, "id");
  // Parsed without a fallback, unlike the checkpoint and the results below, so a mission row must
  // hold a valid definition.
  mission["definition"] = platform::parse_json(hub::field(mission, "definition"));
  mission["checkpoint"] = parsed(hub::field(mission, "checkpoint"), Json::object());
  // The left join keeps a revision whose child mission has no row; its mission_status is then
  // null.
  mission["revisions"] = rows(c,
                              "SELECT r.parent_id,r.child_id,r.revision,r.status,m.status AS mission_status FROM "
                              "mission_revisions r LEFT JOIN durable_missions m ON m.id=r.child_id WHERE r.parent_id=? "
                              "ORDER BY r.revision",
                              {mid});
  auto parent = c.query_one("SELECT parent_id,revision FROM mission_revisions WHERE child_id=?", {mid});
  // Null when this mission is not itself a revision of another.
  mission["revisionOf"] = parent ? parent->json() : Json();
  auto commands = rows(c, "SELECT * FROM mission_commands WHERE mission_id=?", {mid});
  auto alternatives = rows(c, "SELECT * FROM mission_alternatives WHERE mission_id=? ORDER BY created DESC", {mid});
  for (auto& alternative : alternatives) alternative["result"] = parsed(hub::field(alternative, "result"), nullptr);
  mission["commands"] = Json::array();
  mission["alternatives"] = alternatives;
  mission["finalResultMissionId"] = mission_artifacts::final_result(c, mid);
  for (auto& command : commands) {
    auto message_id = hub::field(command, "message_id");
    // A command without a report gets null here, which keeps it apart from a report with empty
    // fields.
    command["result"] = parsed(hub::field(command, "result"), nullptr);
    command["savedArtifacts"] = mission_artifacts::describe(c, message_id);
    command["effectReviews"] = rows(
        c, "SELECT id,decision,note,created FROM mission_reconciliations WHERE message_id=? ORDER BY rowid DESC",
        {message_id});
  }
  mission["commands"] = commands;
  // Returns the 40 events with the highest seq, newest first; a mission with 100 events shows the
  // last 40.
  mission["events"] = rows(c, "SELECT * FROM mission_events WHERE mission_id=? ORDER BY seq DESC LIMIT 40", {mid});
  // Comes last because describe receives the mission itself and can thus see the commands,
  // revisions and events added above.
  mission["supervision"] = mission_supervision::describe(c, mission);
  return mission;
}

}  // namespace

Json MissionEngine::state(const std::string& project) {
  auto missions = sessions.db([&](sqlite::Connection& c) {
    Json list = Json::array();
    for (const auto& row : c.query("SELECT * FROM durable_missions WHERE project=? ORDER BY created DESC", {project}))
      list.push_back(entry(c, row.json()));
    // Applied after entry has run, so supervision is described from the stored status and not from
    // the 'completed' set below.
    auto accepted = work::accepted(c, project);
    for (auto& mission : list) {
      auto found = accepted.find(hub::field(mission, "id"));
      if (found == accepted.end()) continue;
      mission["acceptance"] = *found;
      // The stored status has to be copied before it is overwritten. A mission in
      // 'awaiting_review' whose goal was accepted shows status 'completed' and executionStatus
      // 'awaiting_review'; missions without acceptance have no executionStatus key.
      mission["executionStatus"] = mission["status"];
      mission["status"] = "completed";
      mission["detail"] = "Owner accepted the linked goal. Original step results remain saved; source apply is separate.";
    }
    return list;
  });
  namespace capabilities = service::capabilities;
  return {{"version", 1},
          {"reviewRevisions", capabilities::review_revisions},
          {"parallelReviewRepair", capabilities::parallel_review_repair},
          {"conditionalSteps", capabilities::conditional_steps},
          {"followUpDrafts", capabilities::follow_up_drafts},
          {"effectReconciliation", capabilities::effect_reconciliation},
          {"alternativeReview", capabilities::alternative_review},
          {"immutableArtifacts", capabilities::immutable_artifacts},
          {"missions", missions},
          {"completionPolicy", "Reported results require independent review before any source apply."}};
}

}  // namespace quorvel::work

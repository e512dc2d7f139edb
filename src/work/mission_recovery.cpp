// The read-only recovery overview: step by step, what a mission left behind and what a
// follow-up draft may carry. Starts nothing and writes nothing; the follow-up controls
// recheck the same evidence when the owner acts.
#include "work/mission_recovery.h"

#include <map>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "work/mission_contract.h"
#include "work/mission_effect_evidence.h"
#include "work/mission_engine.h"
#include "work/mission_forks.h"
#include "work/mission_reconciliation.h"

namespace quorvel::work::mission_recovery {

namespace {

namespace sqlite = platform::sqlite;
using hub::field;

// Replaces both fields together, so a later verdict never keeps the detail of an earlier one.
void set_state(Json& item, const std::string& state, const std::string& detail) {
  item["state"] = state;
  item["detail"] = detail;
}

// Whether a step examined for effects is still active, reviewed or needs a review.
void examine(MissionEngine& engine, sqlite::Connection& c, const std::string& project, const std::string& mid,
             const Json& command, Json& item) {
  auto sid = field(command, "session_id");
  auto effects = mission_effect_evidence::snapshot(c, sid);
  item["managedEffects"] = effects;
  // Outside the `try` below, so an error from this lookup ends the whole overview instead of
  // marking one step.
  auto session = engine.sessions.session(sid, project);
  item["sessionId"] = session["id"];
  auto status = field(session, "status");
  // Tested before any review is looked up, because `reviewed` refuses a step with an active
  // operation and the step would then show as needing a review.
  if (status == "working" || status == "starting" || effects["active"] == true)
    return set_state(item, "active", "Wait for execution and managed operations to finish.");
  try {
    // The step keeps the "unfinished" state that `describe` gave it.
    if (!mission_forks::requires_review(c, command)) return;
    if (mission_reconciliation::reviewed(engine, project, mid, field(command, "message_id")).is_null())
      set_state(item, "review_required", "Inspect files, receipts and external effects before a follow-up.");
    else
      set_state(item, "reviewed", "Current effects review is saved.");
  } catch (const UserError& refusal) {
    // Changed evidence or a refusal from `preview` becomes this step's detail, and the other steps
    // are still described.
    set_state(item, "review_required", refusal.what());
  }
}

}  // namespace

Json describe(MissionEngine& engine, const std::string& project, const Json& body) {
  auto parent = engine.get(project, mission_contract::request_id(body, "id"));
  auto mid = field(parent, "id");
  auto spec = platform::parse_json(field(parent, "definition"));
  auto text = field(parent, "checkpoint");
  auto checkpoint = text.empty() ? Json::object() : platform::parse_json(text);
  auto results = platform::member(platform::member(checkpoint, "result"), "results");
  if (!results.is_object()) results = Json::object();
  Json steps = Json::array();
  // `examine` calls `reviewed` from inside this use, and that opens further uses of the same
  // database, so `db` has to allow nesting.
  engine.sessions.db([&](sqlite::Connection& c) {
    // Keyed by step for the lookup below; if a step had two rows, the later one read would stand.
    std::map<std::string, Json> commands;
    for (const auto& row : c.query("SELECT * FROM mission_commands WHERE mission_id=?", {mid}))
      commands[row.text("step_id")] = row.json();
    for (const auto& step : spec["steps"]) {
      auto id = step["id"].get<std::string>();
      auto command = commands.find(id);
      Json result = Json::object();
      // The command's own result wins over the checkpoint's. A step with a command but an empty
      // result still falls back to the checkpoint, and with neither the outcome stays absent.
      if (command != commands.end() && !field(command->second, "result").empty())
        result = platform::parse_json(field(command->second, "result"));
      else if (results.contains(id))
        result = results[id];
      Json item = {{"id", id},
                   {"agentId", step["agentId"]},
                   {"dependsOn", step["dependsOn"]},
                   {"outcome", platform::member(result, "outcome")}};
      // The starting verdict, which stands for a step that was never given a session, as there is
      // nothing to examine.
      set_state(item, "unfinished", "No completed result. This step can be considered for a new follow-up draft.");
      // A success is settled before any examination, so its session and effects are not read.
      if (item["outcome"] == "succeeded")
        set_state(item, "saved", "Saved result retained as evidence. This step will not run again in a follow-up.");
      else if (command != commands.end() && !field(command->second, "session_id").empty())
        examine(engine, c, project, mid, command->second, item);
      steps.push_back(item);
    }
  });
  return {{"missionId", mid},
          {"status", parent["status"]},
          {"steps", steps},
          {"detail",
           "This overview starts no workers. Completed prerequisites remain saved evidence. Use the existing follow-up "
           "controls to create a reviewed draft; they recheck execution evidence before dispatch."}};
}

}  // namespace quorvel::work::mission_recovery

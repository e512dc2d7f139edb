// Waiting explanations: for every step of a mission, who holds it and why it waits,
// read from saved state only.
#include "work/mission_supervision.h"

#include <map>

#include "hub/agent_sessions.h"

namespace quorvel::work::mission_supervision {

namespace {

namespace sqlite = platform::sqlite;
using hub::field;

// A status with no entry here is no error: describe answers "Inspect saved progress." for it. The
// table is built on the first call and then shared.
const std::map<std::string, std::string>& NEXT_ACTIONS() {
  static const std::map<std::string, std::string> table = {
      {"draft", "Review assignments and acceptance criteria, then start the plan."},
      {"running", "Work is progressing; inspect a step below for its current owner and wait reason."},
      {"paused", "Inspect saved deliveries and agent controls before resuming."},
      {"needs_attention",
       "Inspect the issue and affected session. Uncertain work needs an effects review before a new attempt."},
      {"blocked", "Review failed or blocked results and select an eligible follow-up."},
      {"revising", "The author and independent reviewer are repairing the result within the approved limit."},
      {"awaiting_review", "Inspect the final evidence before approving any project changes."},
      {"cancelled", "History is preserved. Review partial effects before starting follow-up work."},
  };
  return table;
}

// The reason of a step that waits only because of its mission's own status.
const std::map<std::string, std::string>& MISSION_WAITS() {
  // A status missing from this table, such as running, blocked, revising or awaiting_review, lets
  // decide go on to the step's own reasons.
  static const std::map<std::string, std::string> table = {
      {"paused", "New deliveries are paused."},
      {"cancelled", "This mission was cancelled."},
      {"draft", "Waiting for plan approval."},
      {"needs_attention", "Inspect the mission issue before continuing."},
  };
  return table;
}

// The saved evidence about one step, filled by gather and judged by decide. The command pointer
// refers into the mission Json given to describe, so a Facts value must not outlive that mission.
struct Facts {
  const Json* command = nullptr;
  Json result = Json::object();
  Json session;  // null when none was found
  // Stays null when the step has no command or its message has no row; the comparisons with
  // "uncertain" and "cancelled" then simply fail.
  Json delivery;
  Json questions = Json::array();
  Json waiting = Json::array();
  Json flags = Json::object();
};

// An empty string stands for a step without a command, so each status test in decide is false for
// it.
std::string command_status(const Facts& facts) { return facts.command ? field(*facts.command, "status") : ""; }

// The state and reason of one step: the first rule that holds decides.
std::pair<std::string, std::string> decide(const Facts& facts, const std::string& mission_status) {
  auto status = command_status(facts);
  auto session = facts.session.is_null() ? std::string() : field(facts.session, "status");
  // Tested first so that a saved result outlasts whatever happens later: a checkpointed step of a
  // cancelled mission with a closed session still reads "saved", not "cancelled".
  if (status == "checkpointed") return {"saved", "Result saved. Completed work will stay as evidence."};
  if (facts.delivery == "uncertain" || facts.delivery == "cancelled" || status == "needs_attention")
    return {"needs_review",
            "Inspect this delivery and its effects before preparing further work. It cannot be sent again "
            "automatically."};
  // Comes ahead of the session tests, because a session may still be marked working while a
  // question to the owner is open; the owner then sees that an answer is needed.
  if (!facts.questions.empty() || status == "awaiting_owner")
    return {"awaiting_owner", "Waiting for your answer or a tool decision in this agent session."};
  if (session == "closed" || session == "interrupted" || session == "closing")
    return {"session_stopped", "The assigned session is closed or interrupted. Inspect its history before resuming."};
  // Stands before the mission's own status, so a step whose session is still working shows
  // "working" even in a paused mission.
  if (session == "working")
    return {"working", "The assigned agent is working. A reported result is confirmed after its turn finishes."};
  if (platform::member(facts.result, "outcome") == "skipped")
    return {"skipped", "This step did not run because its prerequisite or branch condition did not match."};
  // The state returned here is the mission status itself, for example "paused", and it hides
  // prerequisites and agent holds, which are tested below.
  if (auto wait = MISSION_WAITS().find(mission_status); wait != MISSION_WAITS().end())
    return {mission_status, wait->second};
  if (!facts.waiting.empty()) {
    std::string ids;
    // The separator is added only once an id is present: a and b give "Waiting for a, b."
    for (const auto& id : facts.waiting) ids += (ids.empty() ? "" : ", ") + id.get<std::string>();
    return {"waiting_prerequisites", "Waiting for " + ids + "."};
  }
  if (platform::truthy(platform::member(facts.flags, "halted")) ||
      platform::truthy(platform::member(facts.flags, "autoDeliveryPaused")) ||
      platform::truthy(platform::member(facts.flags, "paused")))
    return {"held", "The agent has an active hold or pause. Inspect its controls."};
  // Reached only when the session is not working and no question is open, so the agent's part is
  // over but the command is not yet checkpointed.
  if (status == "reporting" || status == "reported")
    return {"saving", "Finishing the provider turn or saving its confirmed checkpoint."};
  if (facts.command)
    return {"queued", "Queued for the assigned agent. Its earlier work, limits or permissions may hold delivery."};
  // What remains is a step with no command, with its prerequisites met and its mission in a status
  // that does not itself hold it back.
  return {"waiting_capacity", "Waiting for an available agent slot and mission dispatch."};
}

// Collects the facts of one step with reads only. The results passed in must already combine
// checkpoint and command results, since both the step's own result and its prerequisites are
// looked up there.
Facts gather(sqlite::Connection& db, const Json& mission, const Json& step, const std::map<std::string, const Json*>& commands,
             const Json& results, bool question_table) {
  Facts facts;
  auto id = step.at("id").get<std::string>();
  if (auto found = commands.find(id); found != commands.end()) facts.command = found->second;
  if (results.contains(id)) facts.result = results[id];
  auto project = field(mission, "project");
  if (facts.command) {
    auto sid = field(*facts.command, "session_id");
    auto message = field(*facts.command, "message_id");
    if (!sid.empty()) {
      // The project is matched as well as the id, so a session of another project is treated as
      // not found and its status and controls stay out of the explanation.
      if (auto row = db.query_one("SELECT id,status,controls,active_message FROM sessions WHERE id=? AND project=?",
                                  {sid, project}))
        facts.session = row->json();
      // Without the question_details table the join would fail, hence the flag. A question belongs
      // to this step when its context names the command's message under either key, which is why
      // the message is bound twice.
      if (question_table)
        for (const auto& question : db.query(
                 "SELECT q.id FROM questions q JOIN question_details d ON d.id=q.id WHERE q.session_id=? AND "
                 "q.project=? AND q.answer IS NULL AND (json_extract(d.context,'$.messageId')=? OR "
                 "json_extract(d.context,'$.workMessageId')=?)",
                 {sid, project, message, message}))
          facts.questions.push_back(question.text("id"));
    }
    if (auto delivery = db.query_one("SELECT status FROM messages WHERE id=?", {message}))
      facts.delivery = delivery->json()["status"];
  }
  // A prerequisite counts as met as soon as it has a result, whatever the outcome. With dependsOn
  // a and b and a failed result for a only, the step waits for b alone.
  for (const auto& dependency : step.at("dependsOn"))
    if (!results.contains(dependency.get<std::string>())) facts.waiting.push_back(dependency);
  if (!facts.session.is_null() && !field(facts.session, "controls").empty())
    facts.flags = platform::parse_json(field(facts.session, "controls"));
  return facts;
}

}  // namespace

// Builds lookup tables once for the whole mission, then runs gather and decide for each step in
// definition order.
Json describe(sqlite::Connection& db, const Json& mission) {
  std::map<std::string, const Json*> commands;
  // Keyed by step, so if a step has several commands the last one in the array decides. The
  // pointers refer to elements of the mission, which stays unchanged during the call.
  for (const auto& command : mission["commands"]) commands[field(command, "step_id")] = &command;
  // Taken as a copy because command results are written into it below; the mission itself must not
  // change.
  auto results = platform::member(platform::member(mission["checkpoint"], "result"), "results");
  if (!results.is_object()) results = Json::object();
  for (const auto& [step, command] : commands) {
    const auto& result = platform::member(*command, "result");
    // A command's own result replaces the checkpoint's for that step. It also counts at once for
    // the steps depending on it, even if the checkpoint does not hold it yet.
    if (platform::truthy(result)) results[step] = result;
  }
  bool question_table =
      db.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='question_details'").has_value();
  auto status = field(mission, "status");
  Json steps = Json::array();
  // Only the state "saved" is counted. With two checkpointed steps and one skipped, the answer is
  // 2 of 3, so completedSteps can stay below totalSteps.
  int saved = 0;
  for (const auto& step : mission["definition"]["steps"]) {
    auto facts = gather(db, mission, step, commands, results, question_table);
    auto [state, reason] = decide(facts, status);
    if (state == "saved") ++saved;
    steps.push_back({{"stepId", step.at("id")},
                     {"agentId", step.at("agentId")},
                     {"sessionId", facts.command ? (*facts.command)["session_id"] : Json()},
                     {"messageId", facts.command ? (*facts.command)["message_id"] : Json()},
                     {"state", state},
                     {"reason", reason},
                     {"waitingFor", facts.waiting},
                     {"questionIds", facts.questions},
                     {"delivery", facts.delivery},
                     {"outcome", platform::member(facts.result, "outcome")}});
  }
  auto next = NEXT_ACTIONS().find(status);
  return {{"nextAction", next == NEXT_ACTIONS().end() ? std::string("Inspect saved progress.") : next->second},
          {"steps", steps},
          {"completedSteps", saved},
          {"totalSteps", steps.size()},
          {"policy",
           "These explanations describe saved state. Dispatch and recovery guards recheck current state when you act."}};
}

}  // namespace quorvel::work::mission_supervision

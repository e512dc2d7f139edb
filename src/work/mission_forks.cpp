// Follow-up drafts: chosen unfinished steps of a stopped mission carried into a new
// draft mission. Completed steps are never copied, unselected prerequisites become
// references to their saved results, and a step whose earlier delivery may have left
// partial effects is carried only after the owner's effects review of it.
#include "work/mission_forks.h"

#include <algorithm>
#include <map>
#include <set>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "vault/project_vault.h"
#include "work/mission_contract.h"
#include "work/mission_effect_evidence.h"
#include "work/mission_engine.h"
#include "work/mission_reconciliation.h"
#include "work/work_questions.h"

namespace quorvel::work::mission_forks {

namespace {

namespace sqlite = platform::sqlite;
using hub::field;

// Plans a follow-up and later guards its start. create checks the selection against the source
// mission, gathers its commands and results, rewrites each chosen step and passes the plan to the
// engine's create action. It then stores a mission_forks row that links child to parent and holds
// the ids of the effects reviews relied on. validate_execution reads that row when a step of the
// child is about to be queued and refuses if a review no longer matches. requires_review decides
// from stored delivery states and effect receipts which steps need such a review.
constexpr const char* CHANGED = "The effects review changed. Prepare a fresh follow-up draft from the latest evidence.";

// Step id to saved result: the checkpoint's results, replaced by each reported command result.
Json saved_results(const Json& mission, const std::map<std::string, Json>& commands) {
  auto text = field(mission, "checkpoint");
  auto checkpoint = text.empty() ? Json::object() : platform::parse_json(text);
  auto results = platform::member(platform::member(checkpoint, "result"), "results");
  if (!results.is_object()) results = Json::object();
  // A command's own report wins over the checkpoint, so a result the checkpoint has not taken in
  // yet still counts. Commands without a report leave the checkpoint's entry in place.
  for (const auto& [step, command] : commands)
    if (!field(command, "result").empty()) results[step] = platform::parse_json(field(command, "result"));
  return results;
}

// The source's commands by step (the later row wins), after checking that no session is
// still working on one of them.
std::map<std::string, Json> commands_of(MissionEngine& engine, const std::string& project, const std::string& source) {
  return engine.sessions.db([&](sqlite::Connection& c) {
    // If a revision of this mission already awaits review, a follow-up would repeat work that has
    // been repaired, so the owner is sent to the newest such revision.
    if (auto repair = c.query_one(
            "SELECT r.child_id FROM mission_revisions r JOIN durable_missions m ON m.id=r.child_id WHERE r.parent_id=? "
            "AND m.status='awaiting_review' ORDER BY r.revision DESC LIMIT 1",
            {source}))
      throw UserError("This mission has a successful repair. Review the final revision " + repair->text("child_id") +
                      " instead of replaying its earlier failed attempt.");
    // Created here because create calls this function before it inserts into the table.
    c.script(
        "CREATE TABLE IF NOT EXISTS mission_forks(parent_id TEXT, child_id TEXT PRIMARY KEY, selection TEXT, "
        "created TEXT)");
    std::map<std::string, Json> commands;
    for (const auto& row : c.query("SELECT * FROM mission_commands WHERE mission_id=? ORDER BY rowid", {source})) {
      auto command = row.json();
      auto sid = field(command, "session_id");
      if (!sid.empty()) {
        auto session = hub::AgentSessions::session(c, sid, project);
        auto status = field(session, "status");
        auto active = field(session, "active_message");
        // A busy session alone is no obstacle: it must be working on this very command, directly
        // or through a message linked to it by a question. A session now busy with another
        // mission's message passes.
        if ((status == "working" || status == "starting") && !active.empty() &&
            work_questions::original(c, active) == field(command, "message_id"))
          throw UserError("Wait for the original active turn to finish before preparing a follow-up.");
      }
      commands[field(command, "step_id")] = command;
    }
    return commands;
  });
}

// The new step points to the full plan in the vault instead of repeating the old instruction. The
// references are cut at 2500 code points, so the text also names the vault as the place for the
// whole history. When there is a review, the order to read it is put in front of everything else.
std::string instruction(const std::string& source, const std::string& step, const Json& references,
                        const Json& review) {
  auto text = "Read the FULL original mission plan using vault_read entryId mission:" + source +
              " and offsets before working. Follow its complete instruction for " + step +
              " and its acceptance criteria. This is an owner-selected follow-up of unfinished work. Inspect previous "
              "artifacts and effects before modifying anything. Reuse completed prerequisite evidence rather than "
              "executing those steps again. Work only in your copy; independent review and apply are separate.\n"
              "Prior prerequisite references (use vault for full history):\n" +
              std::string(platform::text::code_point_prefix(
                  platform::json_text(references, platform::Style::compact_raw()), 2500));
  if (review.is_null()) return text;
  return "Before any new execution, read the complete owner effects review using vault_read entryId " +
         review["vaultEntryId"].get<std::string>() +
         " and offsets. Account for previously observed effects; this is a new command, never a retry of the old "
         "delivery.\n" +
         text;
}

}  // namespace

// Returns true as soon as one sign of possible partial effects is found. Besides the command's own
// message, it looks at messages linked to it by questions, since effects may come from those
// deliveries too.
bool requires_review(sqlite::Connection& db, const Json& command) {
  auto message = field(command, "message_id");
  auto found = db.query_one("SELECT status FROM messages WHERE id=?", {message});
  auto delivery = found ? found->text("status") : std::string();
  if (db.query_one("SELECT 1 FROM work_question_links w JOIN messages m ON m.id=w.message_id WHERE w.original_message=? "
                   "AND m.status IN ('uncertain','sending','cancelled')",
                   {message}))
    return true;
  if (field(command, "status") == "needs_attention") return true;
  if (delivery == "uncertain" || delivery == "sending") return true;
  // A message that was delivered or cancelled without a saved result may have done part of its
  // work. With a result, the delivery state alone doesn't ask for a review.
  if (field(command, "result").empty() && (delivery == "delivered" || delivery == "cancelled")) return true;
  auto sid = field(command, "session_id");
  // The receipts are looked up by session, so even a command with a saved result needs a review if
  // its session's snapshot lists any. A command without a session has none to check.
  return !sid.empty() && !mission_effect_evidence::snapshot(db, sid)["receipts"].empty();
}

Json create(MissionEngine& engine, const std::string& project, const Json& body) {
  auto source = engine.get(project, mission_contract::request_id(body, "id"));
  // From here on, sid is the id of the source mission, not of an agent session.
  auto sid = field(source, "id");
  // The caller's commandId becomes the id of the new mission: it is stored as child_id below and
  // is part of the vault entry's id.
  auto follow_up = mission_contract::request_id(body, "commandId");
  auto selection = platform::member(body, "stepIds");
  auto assignments = body.contains("assignments") ? body["assignments"] : Json::object();
  auto status = field(source, "status");
  if (status != "blocked" && status != "awaiting_review" && status != "cancelled" && status != "needs_attention")
    throw UserError("Finish or cancel active work and inspect its result before preparing a follow-up.");
  std::vector<std::string> selected;
  bool shaped = selection.is_array() && !selection.empty() && assignments.is_object();
  // A selection of the wrong shape is replaced by an empty list, so the loop is harmless and the
  // refusal comes from the one check below.
  for (const auto& entry : shaped ? selection : Json::array()) {
    if (!entry.is_string()) shaped = false;
    else selected.push_back(entry.get<std::string>());
  }
  // Sorting puts equal ids side by side, which is what adjacent_find needs: b, a, b becomes a, b,
  // b and is refused. It also means the new plan lists its steps by id, not in the order chosen or
  // the order of the source.
  std::sort(selected.begin(), selected.end());
  if (!shaped || std::adjacent_find(selected.begin(), selected.end()) != selected.end())
    throw UserError("Select unfinished steps for a follow-up plan.");
  auto spec = platform::parse_json(field(source, "definition"));
  std::map<std::string, Json> steps;
  for (const auto& step : spec["steps"]) steps[step["id"].get<std::string>()] = step;
  std::set<std::string> chosen(selected.begin(), selected.end());
  for (const auto& id : selected)
    if (!steps.count(id)) throw UserError("Choose steps from this mission.");
  // Agents may be reassigned for chosen steps alone; a key for another step is an error even if
  // that step exists in the mission.
  for (auto it = assignments.begin(); it != assignments.end(); ++it)
    if (!chosen.count(it.key())) throw UserError("Choose steps from this mission.");
  auto commands = commands_of(engine, project, sid);
  auto results = saved_results(source, commands);
  Json plan = Json::array();
  Json reviews = Json::object();
  for (const auto& id : selected) {
    const auto& step = steps[id];
    // A step without a result yields a null outcome, which differs from "succeeded" and so counts
    // as unfinished. Failed and blocked steps pass as well.
    auto outcome = platform::member(platform::member(results, id), "outcome");
    if (outcome == "succeeded") throw UserError("Completed steps are kept as evidence, not replayed. Choose unfinished work.");
    auto command = commands.find(id);
    Json review;
    if (command != commands.end() &&
        engine.sessions.db([&](sqlite::Connection& c) { return requires_review(c, command->second); })) {
      // The review is fetched after the database call above has returned. Without one, the whole
      // draft is refused before anything is created, as the action runs after this loop.
      review = mission_reconciliation::reviewed(engine, project, sid, field(command->second, "message_id"));
      if (review.is_null())
        throw UserError(
            "This step has uncertain or potentially partial execution. Reconcile its effects before planning a new "
            "attempt.");
    }
    auto when = platform::member(step, "when");
    // A condition is kept only if the step it depends on is also chosen, since otherwise nothing
    // in the new mission could decide it. Take a step that runs when "test" has failed. With
    // "test" chosen too, the condition is kept. With "test" left out and its old outcome "failed",
    // the condition is already met and is dropped. With the old outcome "succeeded", the draft is
    // refused.
    bool keep_when = when.is_object() && chosen.count(when["stepId"].get<std::string>());
    if (when.is_object() && !keep_when) {
      auto prior = platform::member(platform::member(results, when["stepId"].get<std::string>()), "outcome");
      if (std::find(when["outcomes"].begin(), when["outcomes"].end(), prior) == when["outcomes"].end())
        throw UserError(
            "This branch did not match the prior result. Select its prerequisite too if you intend to change that "
            "result.");
    }
    Json references = Json::object();
    Json depends = Json::array();
    for (const auto& dependency : step["dependsOn"]) {
      auto name = dependency.get<std::string>();
      // For a step that depends on a and b with only b chosen, the new step depends on b, and the
      // saved result of a goes into the references. A dependency on an id missing from the new
      // plan would have no step behind it.
      if (chosen.count(name)) depends.push_back(name);
      else references[name] = engine.get_result(sid, name);
    }
    if (command != commands.end()) references["previousAttempt"] = engine.get_result(sid, id);
    if (!review.is_null()) {
      references["effectsReview"] = review;
      // The review id is kept so that validate_execution can tell later whether the same review
      // still stands.
      reviews[id] = review["reviewId"];
    }
    Json next = {{"id", id},
                 {"agentId", assignments.contains(id) ? assignments[id] : step["agentId"]},
                 {"instruction", instruction(sid, id, references, review)},
                 {"dependsOn", depends}};
    if (keep_when) next["when"] = when;
    plan.push_back(next);
  }
  // The title is cut to 99 code points before the 12 of the suffix are added, so it has at most
  // 111.
  auto created = engine.action(
      project, {{"action", "create"},
                {"commandId", follow_up},
                {"title", std::string(platform::text::code_point_prefix(spec["title"].get<std::string>(), 99)) + " · follow-up"},
                {"brief", spec["brief"]},
                {"steps", plan}});
  Json record = {{"assignments", assignments}, {"effectReviews", reviews}, {"steps", selected}};
  engine.sessions.db([&](sqlite::Connection& c) {
    // child_id is the primary key, so repeating the call with the same commandId keeps the first
    // record, including the review ids it was planned with.
    c.run("INSERT OR IGNORE INTO mission_forks VALUES(?,?,?,?)",
          {sid, follow_up, platform::json_text(record, platform::Style::sorted_compact()), engine.sessions.now()});
  });
  vault::AppendOptions options;
  options.entry_id = "fork:" + follow_up;
  vault::append(project, "plan", "user", "Follow-up mission draft",
                {{"sourceMission", sid},
                 {"newMission", follow_up},
                 {"selectedSteps", selected},
                 {"assignments", assignments},
                 {"policy", "No workers started. Completed steps remain prior evidence, not new execution."}},
                options);
  created["sourceMission"] = sid;
  // These fields are set on the returned JSON; the stored mission is not touched here.
  created["status"] = "draft";
  created["detail"] =
      "Review the new assignments and previous effects before starting. Completed steps were not copied into the "
      "executable plan.";
  return created;
}

// Does nothing for a mission that has no mission_forks row. For a follow-up, the stored data is
// read in one database call and the reviews are compared after it.
void validate_execution(MissionEngine& engine, const std::string& project, const Json& row) {
  std::string parent;
  Json reviews;
  std::map<std::string, std::string> messages;
  bool follow_up = engine.sessions.db([&](sqlite::Connection& c) {
    auto found = c.query_one("SELECT * FROM mission_forks WHERE child_id=?", {field(row, "id")});
    if (!found) return false;
    parent = found->text("parent_id");
    reviews = platform::member(platform::parse_json(found->text("selection")), "effectReviews");
    // Without recorded reviews there is nothing to compare, so the parent's commands are not
    // loaded.
    if (!reviews.is_object() || reviews.empty()) return true;
    for (const auto& command : c.query("SELECT step_id,message_id FROM mission_commands WHERE mission_id=?", {parent}))
      messages[command.text("step_id")] = command.text("message_id");
    return true;
  });
  if (!follow_up || !reviews.is_object()) return;
  for (auto it = reviews.begin(); it != reviews.end(); ++it) {
    auto message = messages.find(it.key());
    // A recorded review whose step no longer has a command in the parent can't be checked, so it
    // is treated as changed.
    if (message == messages.end()) throw UserError(CHANGED);
    auto review = mission_reconciliation::reviewed(engine, project, parent, message->second);
    // If the draft was planned with review r1 and the lookup now gives r2 or none, the step is
    // refused. As dispatch runs this check before creating a session or enqueuing, nothing has
    // started by then.
    if (review.is_null() || review["reviewId"] != it.value()) throw UserError(CHANGED);
  }
}

}  // namespace quorvel::work::mission_forks

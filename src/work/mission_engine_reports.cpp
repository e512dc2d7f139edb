// Step reports (the agent tool `workflow_result`) and turn stops.
//
// Reported files are read outside the session database's lock: each call checks in one
// transaction, reads the files, then checks again and stores in a second one, so a 4 MB
// report never holds every other user of the database waiting on the file system.
#include <algorithm>
#include <cstdlib>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "vault/project_vault.h"
#include "work/mission_artifacts.h"
#include "work/mission_contract.h"
#include "work/mission_engine.h"
#include "work/work_questions.h"

namespace quorvel::work {

namespace {

namespace sqlite = platform::sqlite;

// Stores what an agent reports for its step and settles the command when the turn ends. report
// validates the arguments, then saves the result and the files with status 'reporting'. At the end
// of the turn, evidence collects the files named in the saved manifest again, and stopped uses
// them to choose between 'reported' and 'needs_attention'. The command's result column is the
// shared state: empty means no report yet, and once it is filled, a different report is refused.
constexpr const char* FOREIGN = "This result does not belong to your assigned mission step.";
constexpr const char* NOT_EXECUTING = "Only the currently executing mission step may report its result.";

// Exactly "1" raises the limit to 150; an unset variable or a value such as "true" leaves it at
// 40.
std::size_t artifact_limit() {
  const char* flag = std::getenv("TAMSORIC_REPOSITORY_SOURCE");
  return flag && std::string(flag) == "1" ? 150 : 40;
}

// The report `value` checked against the stored command `id` of the calling session:
// true when the identical report is already saved. Throws the agent's refusals.
bool already_saved(sqlite::Connection& c, const Json& session, const std::string& id, const std::string& text) {
  auto command = c.query_one(
      "SELECT c.*,m.project AS mission_project,m.status AS mission_status FROM mission_commands c JOIN "
      "durable_missions m ON m.id=c.mission_id WHERE c.message_id=?",
      {id});
  auto sid = hub::field(session, "id");
  // An unknown id, another project's command and another session's command all get the same
  // refusal.
  if (!command || command->text("mission_project") != hub::field(session, "project") ||
      command->text("session_id") != sid)
    throw UserError(FOREIGN);
  // This comes before the check for a working session, so an identical report sent again after the
  // turn has ended still counts as a duplicate. The comparison is on encoded text: the same
  // artifacts in another order make a different result.
  if (!command->text("result").empty()) {
    if (command->text("result") != text) throw UserError("A different result is already saved for this command.");
    return true;
  }
  // The session is read again from the database because the caller's copy may be out of date. Its
  // active message can be a later one linked to the command by a question, hence the mapping back
  // to the original before comparing.
  auto current = hub::AgentSessions::session(c, sid);
  if (work_questions::original(c, hub::field(current, "active_message")) != id ||
      hub::field(current, "status") != "working" || command->text("mission_status") == "cancelled" ||
      command->text("status") == "awaiting_owner")
    throw UserError(NOT_EXECUTING);
  return false;
}

}  // namespace

Json MissionEngine::report(const Json& session, const Json& args) {
  auto given = args.value("messageId", Json());
  if (!given.is_string() || !platform::uuid::valid(given.get<std::string>()))
    throw UserError("Use the messageId of your assigned mission step.");
  // Commands are looked up by exact text, so other accepted spellings of the same id must be
  // brought to one form first.
  auto id = platform::uuid::canonical(given.get<std::string>());
  auto outcome = args.value("outcome", Json());
  auto summary = args.value("summary", Json());
  auto artifacts = args.contains("artifacts") ? args["artifacts"] : Json::array();
  bool clear = (outcome == "succeeded" || outcome == "failed" || outcome == "blocked") && summary.is_string();
  if (clear) {
    // Length is counted in code points, not bytes, and both ends are allowed: 1 and 9000 pass, 0
    // and 9001 don't.
    auto length = platform::text::code_points(summary.get<std::string>());
    clear = length >= 1 && length <= 9000;
  }
  if (!clear) throw UserError("Report a clear result and outcome.");
  auto limit = artifact_limit();
  // An empty list passes, so a step may report without files; omitting the argument has the same
  // effect.
  bool paths = artifacts.is_array() &&
               std::all_of(artifacts.begin(), artifacts.end(), [](const Json& path) { return path.is_string(); });
  if (!paths) throw UserError("Artifacts must be a list of working-copy file paths.");
  if (artifacts.size() > limit)
    throw UserError("Report at most " + std::to_string(limit) +
                    " artifact paths; keep the complete app source and omit redundant evidence copies.");
  Json value = {{"messageId", id}, {"outcome", outcome}, {"summary", summary}, {"artifacts", artifacts}};
  auto text = mission_contract::encode(value);
  Json duplicate = {{"saved", true}, {"duplicate", true}};
  // Checking first means that duplicates and refused reports cost no file reading.
  if (sessions.db([&](sqlite::Connection& c) { return already_saved(c, session, id, text); })) return duplicate;
  auto files = mission_artifacts::collect(session, artifacts);
  auto mid = sessions.db([&](sqlite::Connection& c) -> std::optional<std::string> {
    // The state may have changed while the files were read. If an identical report was stored
    // meanwhile, this yields no mission id and the call answers as a duplicate; a changed turn or
    // mission makes it throw before anything is saved.
    if (already_saved(c, session, id, text)) return std::nullopt;
    mission_artifacts::save(c, id, files);
    c.run("UPDATE mission_commands SET result=?,status='reporting',updated=? WHERE message_id=?",
          {text, sessions.now(), id});
    return c.query_one("SELECT mission_id FROM mission_commands WHERE message_id=?", {id})->text("mission_id");
  });
  if (!mid) return duplicate;
  vault::AppendOptions record;
  record.run_id = hub::field(session, "id");
  // The entry id is derived from the command id, so the vault entry can be traced to its command.
  // The append happens after the transaction, when the result is already stored.
  record.entry_id = "mission-result:" + id;
  vault::append(hub::field(session, "project"), "result", hub::field(session, "agent"),
                "Mission step result", value, record);
  event(*mid, "result-reported", value);
  return {{"saved", true},
          {"duplicate", false},
          {"detail",
           "The checkpoint advances after this turn finishes. This is an agent report, not independent review or "
           "source apply."}};
}

// The command of the turn that `session` ran: none when the turn ran no mission step, or
// ended normally because the agent asked the owner.
std::optional<platform::sqlite::Row> MissionEngine::turn_command(sqlite::Connection& c, const Json& session, bool failed) {
  auto active = hub::field(session, "active_message");
  if (active.empty()) return std::nullopt;
  auto command = c.query_one("SELECT * FROM mission_commands WHERE message_id=?", {work_questions::original(c, active)});
  // A failed turn is returned even while the command awaits the owner, so that stopped can mark it
  // as needing attention.
  if (!command || (command->text("status") == "awaiting_owner" && !failed)) return std::nullopt;
  return command;
}

// Gives no evidence when the turn has no command or no saved result. The manifest is fetched
// inside the database call and the files are read after it, outside the lock.
MissionEngine::Evidence MissionEngine::evidence(const Json& session) {
  auto manifest = sessions.db([&](sqlite::Connection& c) -> std::optional<Json> {
    auto command = turn_command(c, session, false);
    if (!command || command->text("result").empty()) return std::nullopt;
    return mission_artifacts::manifest(c, command->text("message_id"));
  });
  if (!manifest) return std::nullopt;
  return mission_artifacts::recollect(session, *manifest);
}

void MissionEngine::stopped(const Json& session, bool failed) {
  // A failed turn can't be confirmed whatever its files hold, so they are not read for it.
  stopped(session, failed, failed ? std::nullopt : evidence(session));
}

void MissionEngine::stopped(const Json& session, bool failed, const Evidence& files) {
  sessions.db([&](sqlite::Connection& c) {
    auto command = turn_command(c, session, failed);
    if (!command) return;
    auto id = command->text("message_id");
    // Three conditions must hold: a normal end, a saved result and files that pass confirm. A turn
    // that ends normally without calling workflow_result therefore becomes 'needs_attention'.
    bool confirmed = !failed && !command->text("result").empty() && mission_artifacts::confirm(c, session, id, files);
    c.run("UPDATE mission_commands SET status=?,updated=? WHERE message_id=?",
          {confirmed ? "reported" : "needs_attention", sessions.now(), id});
    if (confirmed) return;
    // A cancelled mission keeps its status here, but its detail text is replaced all the same.
    c.run(
        "UPDATE durable_missions SET status=CASE WHEN status='cancelled' THEN status ELSE 'needs_attention' END,"
        "detail=? WHERE id=?",
        {"The agent stopped without a confirmed unchanged result. Inspect its report and artifact evidence before "
         "continuing.",
         command->text("mission_id")});
  });
}

}  // namespace quorvel::work

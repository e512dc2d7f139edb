// Step dispatch: a ready step becomes a queued message on its agent's session.
#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "vault/project_vault.h"
#include "work/autonomy_policy.h"
#include "work/mission_contract.h"
#include "work/mission_engine.h"
#include "work/mission_forks.h"

namespace quorvel::work {

namespace {

namespace sqlite = platform::sqlite;

// Sends one step to its agent. dispatch holds the session creation lock throughout, rereads the
// mission status, then either reuses the session recorded on the step's command or tests whether
// the agent is free before creating one and storing an 'intent' row. After that it enqueues the
// text built by prompt and moves the row to 'queued'. The step's messageId links the command row,
// the session message and the entry in waits_, so it has to stay the same across repeated passes.
std::string prompt(const Json& spec, const Json& step, const Json& prerequisites) {
  std::string text = "MISSION " + spec["title"].get<std::string>() + "\nStep: " + step["id"].get<std::string>() + "\n" +
                     step["instruction"].get<std::string>() +
                     "\nUse the latest project vault. Work in your copy. When finished, call workflow_result with "
                     "messageId " +
                     step["messageId"].get<std::string>() +
                     ", outcome succeeded/failed/blocked, a summary and artifact paths, then finish your turn. Do not "
                     "apply original source. The full mission plan is in the vault. Mission brief excerpt and prior "
                     "results are reference data:\n" +
                     std::string(platform::text::code_point_prefix(spec["brief"].get<std::string>(), 1500));
  if (step["dependsOn"].empty()) return text;
  // The 2500 limit counts code points of encoded JSON, so a large set of results can be cut in the
  // middle of a value; the receiving agent gets it as text to read, not to parse.
  return text + "\nPrerequisite results:\n" +
         std::string(platform::text::code_point_prefix(mission_contract::encode(prerequisites), 2500)) +
         "\nWhen an artifactReceiptMessageId is present, read the immutable reported bytes using artifact_read with "
         "that messageId, the referenced sessionId and path. Follow nextOffset for long files. A working copy can "
         "change after its result.";
}

// An empty status counts as open, which matches the COALESCE(status,'') tests in the queries of
// dispatch.
bool open_status(const std::string& status) { return status != "closed" && status != "interrupted"; }

}  // namespace

void MissionEngine::dispatch(const Json& row, const Json& spec, const Json& step, const Json& command) {
  std::lock_guard creation(sessions.creation_lock);
  auto project = hub::field(row, "project");
  auto mid = hub::field(row, "id");
  auto message_id = step["messageId"].get<std::string>();
  auto agent = step["agentId"].get<std::string>();
  // The row passed in may be older than the database, so the status is read again here; a mission
  // that is gone or no longer running ends the dispatch without a trace.
  bool running = sessions.db([&](sqlite::Connection& c) {
    auto found = c.query_one("SELECT status FROM durable_missions WHERE id=?", {mid});
    return found && found->text("status") == "running";
  });
  if (!running || sessions.stop.is_set()) return;
  // The read receipt marks a dispatch; a waiting step gets one per wait reason, not one
  // per pass. A follow-up's effects reviews are checked only when the step is about to
  // be queued, never on every pass of a wait.
  auto receipt = [&] { vault::before(project, "harness", mid, "mission-step-dispatch"); };
  auto queue_ready = [&] {
    mission_forks::validate_execution(*this, project, row);
    receipt();
  };
  auto recorded = command.is_object() ? hub::field(command, "session_id") : std::string();
  std::string sid;
  if (!recorded.empty()) {
    auto session = sessions.session(recorded, project);
    // A step that already has a session stays tied to it. If that session was closed or
    // interrupted, the dispatch throws instead of moving the step to a new one.
    if (!open_status(hub::field(session, "status")))
      throw UserError("Resume the saved agent session before continuing this step.");
    sid = recorded;
    queue_ready();
  } else {
    // An agent is busy while one of its open sessions in this project holds a command that is not
    // checkpointed, whichever mission it belongs to. Missions that are cancelled, awaiting review
    // or blocked don't count, but one in 'needs_attention' still holds the agent.
    auto wait = sessions.db([&](sqlite::Connection& c) -> std::optional<std::string> {
      if (c.query_one(
              "SELECT 1 FROM mission_commands c JOIN sessions s ON s.id=c.session_id JOIN durable_missions m ON "
              "m.id=c.mission_id WHERE s.project=? AND s.agent=? AND COALESCE(s.status,'') NOT IN "
              "('closed','interrupted') AND COALESCE(m.status,'') NOT IN ('cancelled','awaiting_review','blocked') AND "
              "COALESCE(c.status,'')<>'checkpointed' LIMIT 1",
              {project, agent}))
        return "busy";
      bool open_session = c.query_one(
                               "SELECT 1 FROM sessions WHERE project=? AND agent=? AND COALESCE(status,'') NOT IN "
                               "('closed','interrupted') LIMIT 1",
                               {project, agent})
                              .has_value();
      // Missing capacity holds the step back only if the agent has no open session in the project.
      if (!autonomy_policy::capacity(c, project) && !open_session) return "capacity";
      return std::nullopt;
    });
    if (wait) {
      // A first lookup yields an empty reason, which differs from any real one. Passes that see
      // busy, busy, capacity therefore write two receipts, on the first and the third.
      if (waits_[message_id] != *wait) receipt();
      waits_[message_id] = *wait;
      return;
    }
    // This runs before the session is created, so a refused effects review leaves neither a
    // session nor a command row behind.
    queue_ready();
    sid = sessions.create(project, agent)["sessionId"].get<std::string>();
    sessions.db([&](sqlite::Connection& c) {
      auto now = sessions.now();
      // The row is stored before the message is enqueued. If work ends between the two, a later
      // dispatch given this command finds its session id and takes the branch for recorded
      // sessions.
      c.run("INSERT INTO mission_commands VALUES(?,?,?,?,?,?,?,?)",
            {message_id, mid, step["id"].get<std::string>(), sid, "intent", nullptr, now, now});
    });
  }
  waits_.erase(message_id);
  Json prerequisites = Json::object();
  for (const auto& dependency : step["dependsOn"])
    prerequisites[dependency.get<std::string>()] = get_result(mid, dependency.get<std::string>());
  sessions.enqueue(sid, prompt(spec, step, prerequisites), message_id, "mission:" + mid);
  sessions.db([&](sqlite::Connection& c) {
    // Limited to 'intent' so that a command which has already moved on is not set back to
    // 'queued'.
    c.run("UPDATE mission_commands SET status='queued',updated=? WHERE message_id=? AND status='intent'",
          {sessions.now(), message_id});
  });
  event(mid, "queued",
        {{"stepId", step["id"]},
         {"sessionId", sid},
         {"messageId", message_id},
         {"attempt", step["attempt"]},
         {"traceId", spec["traceId"]}});
}

}  // namespace quorvel::work

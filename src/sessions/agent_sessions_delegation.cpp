// Delegation and reports between the persistent sessions of a project's team: the
// chief hands work to department heads, heads to their own specialists, and each
// worker reports back to the session that delegated to it. Both travel as queued
// messages, so the receiving agent is woken by the hub's dispatch like any other.
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "service/hive_adapter.h"
#include "service/runner.h"
#include "sessions/agent_road.h"
#include "sessions/agent_tools.h"
#include "vault/project_vault.h"

namespace quorvel::sessions {

namespace {

// Counted in code points, not bytes, and inclusive: 9000 two-byte characters pass although they
// take 18000 bytes. The refusal text in delegate spells the number out, so the two have to change
// together.
constexpr std::size_t INSTRUCTION_LIMIT = 9000;
constexpr const char* QUEUED_DETAIL =
    "Work is queued. A new working copy may require its initial local trust confirmation in the terminal.";

// The agent's command id in canonical form: the message id, the delegation id and
// the suffix of the journal entry.
std::string command_id(const Json& args) {
  const Json& given = platform::required(args, "commandId");
  if (!given.is_string()) throw UserError("Use a UUID commandId.");
  return platform::uuid::canonical(given.get<std::string>());
}

// Work moves down one level at a time. A chief may hand to a head of any department, but not
// straight to a specialist; a head reaches only specialists with its own departmentId; a sender of
// any other kind is refused.
bool may_delegate(const Json& from, const Json& to) {
  auto from_kind = field(from, "kind"), to_kind = field(to, "kind");
  if (from_kind == "chief") return to_kind == "head";
  return from_kind == "head" && to_kind == "specialist" && field(from, "departmentId") == field(to, "departmentId");
}

// The entry id carries a prefix from the caller, so a delegation and a report that use the same
// UUID still get different entry ids.
vault::AppendOptions journal_options(const std::string& sid, const std::string& entry_id) {
  vault::AppendOptions options;
  options.run_id = sid;
  options.entry_id = entry_id;
  return options;
}

}  // namespace

namespace agent_tools {

// Checks the worker, the hierarchy and the text before taking the lock, then either answers a
// repeated command from its stored row or binds a child session and queues the message. The
// journal entry and the handoff receipt follow only after that commit.
Json delegate(const Call& call, const Json& agents) {
  auto& manager = call.manager;
  const auto command = command_id(call.args);
  const auto sid = field(call.row, "id");
  const auto project = field(call.row, "project");
  const auto worker_id = field(call.args, "agentId");
  // The membership test comes first, so the lookups here and below index only a key that exists.
  if (!agents.contains(worker_id) || platform::truthy(agents[worker_id].value("retired", Json())))
    throw UserError("This worker is unavailable.");
  const Json& worker = agents[worker_id];
  if (!may_delegate(call.agent, worker)) throw UserError("Delegate through the department reporting hierarchy.");
  // A missing instruction becomes null and fails the string test, which must precede get_ref
  // because that throws on other types.
  const Json instruction = call.args.value("instruction", Json());
  if (!instruction.is_string() || instruction.get_ref<const std::string&>().empty() ||
      platform::text::code_points(instruction.get_ref<const std::string&>()) > INSTRUCTION_LIMIT)
    throw UserError("Provide a focused delegation up to 9,000 characters.");
  const auto& text = instruction.get_ref<const std::string&>();

  Json queued;
  std::string child;
  {
    // Held from the duplicate lookup through the commit, so two concurrent calls with one
    // commandId cannot both miss the row and create the work twice. It is released before the
    // journal and receipt are written.
    std::lock_guard creating(manager.creation_lock);
    auto saved = manager.db([&](sqlite::Connection& c) -> std::optional<Json> {
      auto row = c.query_one("SELECT * FROM delegation_commands WHERE id=?", {command});
      if (!row) return std::nullopt;
      auto session = c.query_one("SELECT agent FROM sessions WHERE id=?", {row->text("child")});
      // A repeat must match in parent, instruction and worker. The command row stores the child
      // session rather than the worker, so the worker is compared through that session's agent; if
      // the session row is gone, the repeat is refused too.
      if (row->text("parent") != sid || row->text("instruction") != text || !session ||
          session->text("agent") != worker_id)
        throw UserError("This delegation ID was used for different work.");
      return Json{{"sessionId", row->text("child")}, {"status", row->text("status")}, {"duplicate", true}};
    });
    // A repeat reports the stored status and queues nothing.
    if (saved) return *saved;

    child = field(manager._create(project, worker_id), "sessionId");
    // The binding, the delegation and its message commit together: a queue that
    // refuses the message leaves no delegation behind that would later answer as
    // already queued.
    queued = manager.db([&](sqlite::Connection& c) {
      // The session may already have a parent. An empty binding is claimed, the same parent is
      // simply written again, and another parent throws before anything in this transaction is
      // written.
      auto bound = field(AgentSessions::session(c, child), "parent_session");
      if (!bound.empty() && bound != sid) throw UserError("This worker is assigned to another supervisor session.");
      c.run("UPDATE sessions SET parent_session=? WHERE id=?", {sid, child});
      c.run("INSERT INTO delegation_commands(id,parent,child,instruction,status) VALUES(?,?,?,?,'queued')",
            {command, sid, child, text});
      return manager.enqueue(child, "DELEGATED BY " + field(call.agent, "name") + ":\n" + text, command,
                             field(call.row, "agent"));
    });
  }

  auto options = journal_options(sid, "delegation:" + command);
  vault::append(project, "operation", field(call.row, "agent"), "Delegated to " + field(worker, "name"),
                Json{{"sessionId", child}, {"instruction", text}}, options);
  call.road.handoff_receipt(call.row, worker_id, command, "delegation");
  return {{"sessionId", child}, {"id", queued["id"]}, {"duplicate", queued["duplicate"]}, {"detail", QUEUED_DETAIL}};
}

// The destination comes from parent_session, which delegate sets, and not from the arguments, so a
// worker cannot choose who receives its report. The commandId is checked even when there is no
// parent.
Json report(const Call& call) {
  auto& manager = call.manager;
  const auto command = command_id(call.args);
  const auto parent_id = field(call.row, "parent_session");
  if (parent_id.empty())
    return {{"reported", false}, {"detail", "This session has no delegating parent; return the result to the user."}};
  const auto sid = field(call.row, "id");
  const auto project = field(call.row, "project");
  auto parent = manager.session(parent_id, project);
  const Json& summary = platform::required(call.args, "summary");
  if (!summary.is_string()) throw UserError("Write the report summary as text.");
  auto queued = manager.enqueue(parent_id,
                                "REPORT FROM " + field(call.agent, "name") + " (session " + sid + "):\n" +
                                    summary.get<std::string>(),
                                command, field(call.row, "agent"));

  const auto supervisor = field(parent, "agent");
  auto options = journal_options(sid, "report:" + command);
  // The entry is scoped to the supervisor who receives the report, while its author remains the
  // reporting agent.
  options.scope = "agent";
  options.scope_key = supervisor;
  vault::append(project, "result", field(call.row, "agent"), "Report to " + supervisor, summary, options);
  call.road.handoff_receipt(call.row, supervisor, command, "report");
  return queued;
}

}  // namespace agent_tools

// Sends at most one receipt per session and commandId when calls follow one another. The kind is
// not part of that key: a report reusing the id of a delegation from the same session gets no
// second receipt.
void AgentRoad::handoff_receipt(const Json& row, const std::string& target, const std::string& command,
                                    const std::string& kind) {
  if (!manager.runner.hive) return;
  const auto sid = field(row, "id");
  // Finds the event written at the end of an earlier call. A repeated report reaches this point
  // again, and this lookup is what stops a second send.
  bool sent = manager.db([&](sqlite::Connection& c) {
    return c
        .query_one("SELECT 1 FROM events WHERE session_id=? AND kind='handoff' AND json_extract(body,'$.commandId')=?",
                   {sid, command})
        .has_value();
  });
  if (sent) return;
  const auto project = field(row, "project");
  auto receipt = manager.runner.hive->send(sid, field(row, "agent"), target, "Agent " + kind,
                                   vault::location(project) / "CURRENT.md");
  receipt["sourceAgentId"] = field(row, "agent");
  receipt["targetAgentId"] = target;
  // Has to be set before the event is stored, since the lookup above matches on this field of the
  // event body.
  receipt["commandId"] = command;
  // Recorded after the send, so a send that throws leaves no event and a later call with the same
  // command tries again.
  manager.event(sid, "handoff", receipt);
  manager.city_event(row, "agent.session_handoff", receipt);
  vault::AppendOptions options;
  options.run_id = sid;
  vault::append(project, "operation", field(row, "agent"), "Saved agent handoff receipt", receipt, options);
}

}  // namespace quorvel::sessions

// Closing report requests, the closing tick and finish.
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <stdexcept>

#include "hub/agent_sessions.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "project/project_closing.h"
#include "project/project_jobs.h"
#include "service/project_files.h"
#include "vault/project_vault.h"
#include "work/structured_requests.h"

namespace quorvel::project {

namespace sqlite = platform::sqlite;
using hub::field;

namespace {

constexpr std::size_t DETAIL_LIMIT = 2000;
constexpr const char* WORKER_PROMPT =
    "The owner requested closing time. Read the current vault and save a truthful report of your current state, "
    "decisions, evidence, blockers and concrete next steps. Inspect relevant files with artifact_read in your own "
    "session if needed. Your work remains in the isolated copy; do not edit files, commit, apply, send messages, or "
    "delegate. List pending tasks as pending rather than completed. Record durable facts as proposed/recorded memory, "
    "never adopt policy. Then return the structured report and finish. Snapshot:";
constexpr const char* CHIEF_PROMPT =
    "You are Tolvane. All worker reports below have been saved and their turns have ended. Review every report, "
    "preserve pending work and next steps, and return the exact worker session IDs in acknowledgedSessions. "
    "readyToClose means reports are safely recorded, not that project tasks are completed. Return false if a report "
    "is missing required information. Worker reports:";
constexpr const char* CHANGED =
    "A working copy changed after its closing snapshot. Cancel and collect fresh reports before closing.";

bool ended(const std::string& status) { return status == "closed" || status == "interrupted" || status == "failed"; }

std::string compact(const Json& value) { return platform::json_text(value, platform::Style::compact()); }

// The supported source files of a session's working copy, path to digest. A session
// without a saved working copy has nothing to snapshot: an empty path would name the
// service's own folder.
std::map<std::string, std::string> working_files(const Json& row) {
  const auto workspace = field(row, "workspace");
  if (workspace.empty()) throw UserError("A roster session has no saved working copy: " + field(row, "agent"));
  return service::inventory(workspace, true);
}

// The snapshot saved with a member's request, path to digest; none when the text holds
// no such map.
std::optional<std::map<std::string, std::string>> snapshot_files(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const Json value = platform::parse_json(text);
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, std::string> files;
  for (const auto& [path, digest] : value.items()) {
    if (!digest.is_string()) return std::nullopt;
    files[path] = digest.get<std::string>();
  }
  return files;
}

Json workers_of(const Json& members) {
  Json workers = Json::array();
  for (const auto& member : members)
    if (field(member, "kind") == "worker") workers.push_back(member);
  return workers;
}

bool all_acknowledged(const Json& members) {
  for (const auto& member : members)
    if (field(member, "phase") != "acknowledged") return false;
  return true;
}

// The chief confirms exactly the roster's worker sessions, each once, and that the
// reports are safely recorded.
void check_chief(const Json& result, const Json& roster) {
  std::set<std::string> expected;
  for (const auto& worker : workers_of(roster)) expected.insert(field(worker, "session_id"));
  const Json acknowledged = result.value("acknowledgedSessions", Json());
  std::set<std::string> given;
  bool exact = result.value("readyToClose", Json()) == true && acknowledged.is_array() &&
               acknowledged.size() == expected.size();
  if (exact)
    for (const auto& entry : acknowledged) {
      if (!entry.is_string()) exact = false;
      else given.insert(entry.get<std::string>());
    }
  if (!exact || given != expected)
    throw UserError("Tolvane did not confirm every worker report. Inspect its saved summary.");
}

}  // namespace

void Closing::queue(const Json& run, const Json& member) {
  const auto sid = field(member, "session_id");
  const auto rid = field(run, "id");
  auto row = manager.session(sid, field(run, "project"));
  const auto status = field(row, "status");
  if (ended(status))
    throw UserError("A roster session ended before its closing acknowledgement: " + field(member, "agent"));
  if (status != "idle" || !field(row, "active_message").empty()) return;

  Json saved = manager.db([&](sqlite::Connection& c) {
    Json messages = Json::array();
    for (const auto& message : c.query("SELECT id,source,status FROM messages WHERE session_id=? AND status IN "
                                       "('queued','uncertain','cancelled') ORDER BY created DESC, rowid DESC LIMIT 100",
                                       {sid}))
      messages.push_back(message.json());
    return messages;
  });
  Json files = Json::object();
  for (const auto& [path, digest] : working_files(row)) files[path] = digest;
  const Json snapshot = {{"closingId", rid},
                         {"sessionId", sid},
                         {"agent", field(row, "agent")},
                         {"workingFiles", files},
                         {"savedQueue", saved}};
  const bool chief = field(member, "kind") == "chief";
  std::string prompt = std::string(WORKER_PROMPT) + "\n" + compact(snapshot);
  if (chief) {
    Json reports = Json::array();
    for (const auto& worker : workers_of(members(rid))) {
      if (field(worker, "phase") != "acknowledged")
        throw std::logic_error("The chief is asked only after every worker report is acknowledged.");
      const auto report = field(worker, "report");
      reports.push_back({{"sessionId", field(worker, "session_id")},
                         {"agent", field(worker, "agent")},
                         {"report", report.empty() ? Json() : platform::parse_json(report)}});
    }
    prompt += "\n" + std::string(CHIEF_PROMPT) + "\n" + compact(reports);
  }
  // The same id on every attempt, so a repeat finds the saved request.
  const auto request_id = platform::uuid::v5(rid, sid);
  auto request = structured.submit(field(run, "project"), field(row, "agent"), request_id, prompt,
                                            project_closing::report_schema(chief));
  if (field(request, "session_id") != sid)
    throw UserError("The closing session owner changed; inspect the saved request.");
  manager.db([&](sqlite::Connection& c) {
    c.run("UPDATE closing_members SET request_id=?,phase='queued',files_json=? WHERE closing_id=? AND session_id=?",
          {field(request, "id"), compact(files), rid, sid});
  });
}

void Closing::tick() {
  std::lock_guard hold(manager.creation_lock);
  auto runs = manager.db([](sqlite::Connection& c) {
    return sqlite::rows_json(c.query("SELECT * FROM closing_runs WHERE status IN ('collecting','reviewing','ready')"));
  });
  // Each run fails on its own: its reason becomes its detail, and a run whose
  // attention mark cannot be written is reported once without stopping the others.
  // Shutdown leaves the runs not yet handled to the restart rule.
  for (const auto& run : runs) {
    if (manager.stop.is_set()) return;
    manager.guarded("closing run " + field(run, "id"), [&] {
      try {
        advance(run);
      } catch (const std::exception& failure) {
        update(field(run, "id"), "needs_attention",
               std::string(platform::text::code_point_prefix(failure.what(), DETAIL_LIMIT)));
      }
    });
  }
}

// One run's step of a pass; every status test uses the run as read at the pass's start.
void Closing::advance(const Json& run) {
  const auto rid = field(run, "id");
  const auto status = field(run, "status");
  if (status == "ready") {
    if (hub::number(run, "auto_close", 0) != 0) finish(run);
    return;
  }
  if (manager.wall() > hub::number(run, "deadline", 0))
    throw UserError(
        "Closing exceeded six minutes. Inspect blocked controls, turn limits and saved reports; cancel to resume "
        "ordinary work.");
  const Json roster = members(rid);
  for (const auto& member : roster) {
    if (field(member, "phase") == "acknowledged") continue;
    const auto request_id = field(member, "request_id");
    if (request_id.empty()) {
      if (field(member, "kind") == "worker") queue(run, member);
      continue;
    }
    auto request = structured.get(request_id);
    const auto state = field(request, "status");
    if (state == "completed") {
      confirm(run, member, request, roster);
    } else if (state == "failed" || state == "cancelled" || state == "needs_attention") {
      throw UserError("A closing report needs inspection: " + field(member, "agent") + " \u2014 " +
                      field(request, "error"));
    } else if (ended(field(manager.session(field(member, "session_id")), "status"))) {
      throw UserError("A closing session ended before its report was confirmed: " + field(member, "agent"));
    }
  }

  const Json now = members(rid);
  if (!all_acknowledged(workers_of(now))) return;
  const Json* chief = nullptr;
  for (const auto& member : now)
    if (field(member, "kind") == "chief") chief = &member;
  if (!chief) throw std::logic_error("A closing run has no chief member.");
  if (field(*chief, "request_id").empty()) {
    if (status != "reviewing") update(rid, "reviewing", "Tolvane is reviewing all saved worker acknowledgements.");
    queue(run, *chief);
  } else if (field(*chief, "phase") == "acknowledged") {
    update(rid, "ready",
           "Every roster report and the Tolvane summary are confirmed. Sessions can close without discarding queued "
           "work.");
  }
}

// Journals the member's completed report, then marks the member acknowledged with it.
void Closing::confirm(const Json& run, const Json& member, const Json& request, const Json& roster) {
  const auto sid = field(member, "session_id");
  const Json result = platform::parse_json(field(request, "result"));
  if (field(member, "kind") == "chief") check_chief(result, roster);
  vault::AppendOptions options;
  options.run_id = sid;
  options.entry_id = "closing-report:" + field(member, "request_id");
  vault::append(field(run, "project"), "result", field(member, "agent"), "Confirmed closing report",
                Json{{"closingId", field(run, "id")}, {"sessionId", sid}, {"report", result}}, options);
  manager.db([&](sqlite::Connection& c) {
    c.run("UPDATE closing_members SET phase='acknowledged',report=? WHERE closing_id=? AND session_id=?",
          {compact(result), field(run, "id"), sid});
  });
}

Json Closing::finish(const Json& run) {
  if (field(run, "status") != "ready")
    throw UserError("Wait for every worker report and the Tolvane summary before closing sessions.");
  const auto rid = field(run, "id");
  const Json roster = members(rid);
  if (!all_acknowledged(roster)) throw UserError("A closing acknowledgement is missing.");
  for (const auto& member : roster) {
    auto row = manager.session(field(member, "session_id"));
    const auto status = field(row, "status");
    if ((status != "idle" && status != "closed" && status != "interrupted") || !field(row, "active_message").empty())
      throw UserError("A roster session is still active. Inspect it before closing.");
    const auto saved = snapshot_files(field(member, "files_json"));
    if (!saved || *saved != working_files(row)) throw UserError(CHANGED);
  }
  Json sessions = Json::array();
  for (const auto& member : roster) {
    const auto sid = field(member, "session_id");
    sessions.push_back(sid);
    const auto status = field(manager.session(sid), "status");
    if (status != "closed" && status != "interrupted") manager.control(sid, "close");
  }
  update(rid, "closed",
         "Roster sessions are closed. Saved files, reports and queued work remain. Reopen city dispatch when ready to "
         "continue.");
  journal(field(run, "project"), "Closed collected city sessions", Json{{"id", rid}, {"sessions", sessions}});
  return {{"closed", true}, {"sessions", roster.size()}};
}

}  // namespace quorvel::project

/*
 * Turns stored rows into the progress view of a session. `queues` runs first, once per project,
 * and the caller hands each session's counts to `snapshot`, which adds its own queries for the
 * active message and the newest tool event of that one row. Nothing is kept between calls, so each
 * result depends on the database, the row and `now`.
 */
#include "sessions/agent_monitor.h"

#include <cmath>

#include "hub/agent_sessions.h"
#include "work/work_questions.h"

namespace quorvel::sessions::agent_monitor {

namespace {

constexpr const char* MEASUREMENT =
    "Elapsed time measures the active provider turn; the last tool boundary is a receipt, not a separate process "
    "liveness guarantee.";

// The message session `sid` works on, with its mission step and structured request; null when none.
Json active_message(platform::sqlite::Connection& db, const std::string& sid, const std::string& id) {
  // The session id is part of the match, so an id that belongs to another session gives null.
  auto message = db.query_one("SELECT id,source,substr(body,1,240) AS preview,status FROM messages WHERE id=? AND session_id=?",
                              {id, sid});
  if (!message) return nullptr;
  Json active = message->json();
  // The mission step is looked up under the id that `original` returns, the structured request
  // below under the message's own id.
  auto step = db.query_one("SELECT mission_id,step_id FROM mission_commands WHERE message_id=? AND session_id=?",
                           {work::work_questions::original(db, id), sid});
  if (step) {
    active["missionId"] = step->json()["mission_id"];
    active["stepId"] = step->json()["step_id"];
  }
  auto request = db.query_one("SELECT run_id,status FROM structured_requests WHERE id=? AND session_id=?", {id, sid});
  if (request) {
    active["runId"] = request->json()["run_id"];
    active["requestStatus"] = request->json()["status"];
  }
  return active;
}

// The highest `seq` decides which receipt is the newest, not its time.
Json last_tool(platform::sqlite::Connection& db, const std::string& sid) {
  // A receipt that SQLite cannot read as JSON (an agent's 1e400 is stored as Infinity)
  // is passed over rather than failing the owner's whole list.
  auto event = db.query_one(
      "SELECT seq,time,body FROM events WHERE session_id=? AND kind='hook' AND CASE WHEN json_valid(body) THEN "
      "json_extract(body,'$.hook_event_name') END IN ('PreToolUse','PostToolUse','PostToolUseFailure') "
      "ORDER BY seq DESC LIMIT 1",
      {sid});
  if (!event) return nullptr;
  // The query has already matched `hook_event_name`, so the body is an object with that member;
  // `tool_name` may be absent.
  auto body = platform::parse_json(event->text("body"));
  return {{"name", body.contains("tool_name") ? body["tool_name"] : Json("Tool")},
          {"boundary", body["hook_event_name"]},
          {"time", event->json()["time"]},
          {"eventId", event->integer("seq")}};
}

}  // namespace

std::map<std::string, Json> queues(platform::sqlite::Connection& db, const std::string& project) {
  std::map<std::string, Json> found;
  // The first count of a session turns its null entry into an object. Three queued messages and
  // one sending give {"queued":3,"sending":1}.
  for (const auto& count : db.query("SELECT m.session_id,m.status,COUNT(*) AS n FROM messages m JOIN sessions s ON "
                                    "s.id=m.session_id WHERE s.project=? GROUP BY m.session_id,m.status ORDER BY "
                                    "m.session_id,m.status",
                                    {project}))
    found[count.text("session_id")][count.text("status")] = count.integer("n");
  return found;
}

Json snapshot(platform::sqlite::Connection& db, const Json& row, double now, Json queue) {
  const auto sid = hub::field(row, "id");
  const bool working = hub::field(row, "status") == "working";
  const auto id = hub::field(row, "active_message");
  const double started = hub::number(row, "turn_started", 0);
  Json elapsed = nullptr;
  // Whole seconds, cut toward zero and held at 0 when the clock is behind the start: from 100.0 to
  // 112.9 gives 12, from 100.0 to 99.5 gives 0. Without a running turn or a start time it stays
  // null.
  if (working && started != 0) elapsed = static_cast<long long>(std::max(0.0, std::trunc(now - started)));
  // Built member by member: a list of every session builds one per row.
  Json snapshot = Json::object();
  // An `active_message` still set on a session that is not working is ignored.
  platform::append_member(snapshot, "active", working && !id.empty() ? active_message(db, sid, id) : Json());
  platform::append_member(snapshot, "queue", std::move(queue));
  platform::append_member(snapshot, "turnElapsedSeconds", std::move(elapsed));
  platform::append_member(snapshot, "lastTool", last_tool(db, sid));
  platform::append_member(snapshot, "lastUpdated", row.value("updated", Json()));
  platform::append_member(snapshot, "measurement", MEASUREMENT);
  return snapshot;
}

}  // namespace quorvel::sessions::agent_monitor

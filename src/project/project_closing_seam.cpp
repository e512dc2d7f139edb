/*
 * Looks up a project's closing run in SQLite and derives two answers from it: whether a message is
 * admitted, and what text a turn receives. Both go through `active` on each call, so they follow
 * the run's stored status with nothing cached here.
 */
#include "project/project_closing.h"

namespace quorvel::project {

// Closing runs come with the closing-time component; until then none is active.
Closing::Closing(sessions::AgentSessions& manager) : manager(manager) {}

void Closing::tick() {}

namespace project_closing {

std::optional<Json> active(platform::sqlite::Connection& db, const std::string& project) {
  // Selecting from a table that does not exist is an SQL error, so a database without closing_runs
  // has to answer "no run" first.
  if (!db.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='closing_runs'")) return std::nullopt;
  auto row = db.query_one(
      "SELECT * FROM closing_runs WHERE project=? AND status IN "
      "('collecting','reviewing','ready','needs_attention','closed')",
      {project});
  if (!row) return std::nullopt;
  return row->json();
}

bool admitted(platform::sqlite::Connection& db, const Json& row, const std::string& message_id) {
  auto run = active(db, row.value("project", ""));
  if (!run) return true;
  auto status = run->value("status", "");
  // A run in ready, needs_attention or closed admits nothing; in the two earlier states a message
  // needs its own queued member row.
  if (status != "collecting" && status != "reviewing") return false;
  return db
      .query_one(
          "SELECT 1 FROM closing_members WHERE closing_id=? AND session_id=? AND request_id=? AND phase='queued'",
          {run->value("id", ""), row.value("id", ""), message_id})
      .has_value();
}

std::string notice(platform::sqlite::Connection& db, const Json& row) {
  auto run = active(db, row.value("project", ""));
  // A closed run still counts as active, and so blocks admission, but it adds no text.
  if (!run || run->value("status", "") == "closed") return "";
  auto message = row.value("active_message", Json());
  if (message.is_string() && admitted(db, row, message.get<std::string>()))
    return "\nOWNER CLOSING REQUEST: save a truthful state/next-steps report using this turn\u2019s structured schema; no "
           "new project work or external effects.\n";
  return "\nOWNER REQUESTED CLOSING TIME. Finish the current bounded step at a sensible point, record any blockers and "
         "your result, then finish the turn. Preserve work in your copy and vault. Do not begin new tasks; a "
         "closing-summary request follows. This is not permission to commit, apply source or run external tools.\n";
}

}  // namespace project_closing

}  // namespace quorvel::project

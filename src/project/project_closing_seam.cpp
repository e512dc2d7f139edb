#include "project/project_closing.h"

namespace quorvel::project {

// Closing runs come with the closing-time component; until then none is active.
Closing::Closing(sessions::AgentSessions& manager) : manager(manager) {}

void Closing::tick() {}

namespace project_closing {

std::optional<Json> active(platform::sqlite::Connection& db, const std::string& project) {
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
  if (status != "collecting" && status != "reviewing") return false;
  return db
      .query_one(
          "SELECT 1 FROM closing_members WHERE closing_id=? AND session_id=? AND request_id=? AND phase='queued'",
          {run->value("id", ""), row.value("id", ""), message_id})
      .has_value();
}

}  // namespace project_closing

}  // namespace quorvel::project

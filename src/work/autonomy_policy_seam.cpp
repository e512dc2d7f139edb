/*
 * Answers the policy questions from one fixed record instead of stored policies. effective returns
 * read's record unchanged, and dispatch_allowed and capacity decide from it; capacity also counts
 * the open sessions in the database.
 */
#include "work/autonomy_policy.h"

namespace quorvel::work::autonomy_policy {

void setup(platform::sqlite::Connection& db) {
  db.script("CREATE TABLE IF NOT EXISTS autonomy_policies(project TEXT PRIMARY KEY, version INTEGER, definition TEXT)");
}

// No policy can be saved before the autonomy component lands, so every project has
// the policy of a project that never saved one.
Json read(platform::sqlite::Connection&, const std::string&) {
  // There is no "agents" key, so code that takes this record must not expect overrides in it.
  return {{"mode", "workspace"},   {"skipToolApprovals", false}, {"allowLocalTests", false},
          {"maxOpenSessions", 6},  {"maxTools", 500},            {"maxSeconds", 7200},
          {"maxTurns", 50},        {"blockedTools", Json::array()}, {"version", 0}};
}

Json effective(platform::sqlite::Connection& db, const Json& row) { return read(db, row.value("project", "")); }

bool capacity(platform::sqlite::Connection& db, const std::string& project) {
  constexpr const char* open = "COALESCE(status,'') NOT IN ('closed','interrupted')";
  auto all = db.query_one(std::string("SELECT COUNT(*) AS open FROM sessions WHERE ") + open);
  auto mine = db.query_one(std::string("SELECT COUNT(*) AS open FROM sessions WHERE project=? AND ") + open, {project});
  // A project's count cannot exceed the total, so with both limits at 6 the total decides.
  return all->integer("open") < 6 && mine->integer("open") < read(db, project)["maxOpenSessions"].get<std::int64_t>();
}

bool dispatch_allowed(platform::sqlite::Connection& db, const Json& row, const std::string& source) {
  auto policy = effective(db, row);
  auto turns = row.value("turns", Json(0));
  // Missing turns count as 0 and pass, while a value that is not a number refuses delivery.
  if (!turns.is_number() || turns.get<std::int64_t>() >= policy["maxTurns"].get<std::int64_t>()) return false;
  return source == "user" || policy["mode"] != "direct";
}

}  // namespace quorvel::work::autonomy_policy

/*
 * Works out which reviewed proposals an applied revision has replaced, and keeps the table of
 * missions accepted through completed goals. The first part stores nothing: `guard_retired` builds
 * task maps from the run store and the run folders and hands them to `retired`, which climbs the
 * parent links. The second part is SQL on the caller's connection: `setup_acceptances` runs
 * `accept` for the goals already complete, and `accepted` reads the rows back through a join on
 * the goal's current status.
 */
#include "work/work_lifecycle.h"

#include <initializer_list>
#include <map>
#include <set>
#include <vector>

#include "platform/errors.h"
#include "service/connected_project.h"
#include "service/runner.h"
#include "service/store.h"

namespace quorvel::work {

namespace {

namespace sqlite = platform::sqlite;

// A task without a `project` gives the empty text, which ends the lineage walk in `retired`.
std::string project_text(const Json& task, const char* field) {
  return task.contains("project") ? platform::text_member(task["project"], field) : "";
}

bool has_tables(sqlite::Connection& db, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (db.columns(name).empty()) return false;
  return true;
}

}  // namespace

Json retired(const Json& tasks) {
  std::map<std::string, const Json*> by_id;
  for (const auto& task : tasks) by_id[task.value("id", "")] = &task;
  Json replaced = Json::object();
  for (const auto& child : tasks) {
    const Json status = child.value("status", Json());
    if (status != "applied" && status != "rolled_back") continue;
    auto path = project_text(child, "path");
    auto parent = project_text(child, "parentId");
    std::set<std::string> seen = {child.value("id", "")};
    // `seen` starts with the child's own id, so a loop of parent links ends the walk instead of
    // running forever. For A (awaiting_review), its child B (failed) and B's child C (applied) in
    // one folder, the walk from C maps B to C, then A to C.
    while (!parent.empty() && seen.insert(parent).second) {
      auto found = by_id.find(parent);
      if (found == by_id.end() || path.empty() || project_text(*found->second, "path") != path) break;
      const auto& ancestor = *found->second;
      const Json ancestor_status = ancestor.value("status", Json());
      // An ancestor in another status is not recorded, yet the walk goes on past it to older ones.
      if ((ancestor_status == "awaiting_review" || ancestor_status == "failed") && !replaced.contains(parent))
        replaced[parent] = child["id"];
      parent = project_text(ancestor, "parentId");
    }
  }
  return replaced;
}

void guard_retired(service::Runner& runner, const std::string& rid) {
  Json tasks = runner.store.db([](sqlite::Connection& connection) {
    Json list = Json::array();
    for (const auto& row : connection.query("SELECT id, status FROM runs WHERE kind='project'"))
      list.push_back({{"id", row.text("id")}, {"status", row.text("status")}});
    return list;
  });
  // The run folders are read after the run store's transaction, which need not wait on them.
  for (auto& task : tasks)
    if (auto project = service::run_json(runner, task["id"].get<std::string>(), "project.json")) task["project"] = *project;
  if (retired(tasks).contains(rid))
    throw UserError("This proposal was replaced by an applied revision. Open the current revision or create a new task.");
}

void setup_acceptances(sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS goal_acceptances(goal_id TEXT,mission_id TEXT,accepted_at TEXT,"
      "PRIMARY KEY(goal_id,mission_id))");
  if (!has_tables(db, {"project_goals"})) return;
  std::vector<std::string> complete;
  for (const auto& goal : db.query("SELECT id FROM project_goals WHERE status='complete'"))
    complete.push_back(goal.text("id"));
  for (const auto& gid : complete) accept(db, gid);
}

// The second insert starts from the rows that the first has just made, so their order matters.
// With goal g linked to m1, and revisions m2 and m3 naming m1 as parent, the first adds (g, m1)
// and the second (g, m2) and (g, m3) with m1's time.
void accept(sqlite::Connection& db, const std::string& gid) {
  db.run(
      "INSERT OR IGNORE INTO goal_acceptances(goal_id,mission_id,accepted_at) "
      "SELECT g.id, m.id, g.updated FROM project_goals g JOIN goal_missions l ON l.goal_id=g.id "
      "JOIN durable_missions m ON m.id=l.mission_id AND m.project=g.project WHERE g.id=? AND g.status='complete'",
      {gid});
  // One join over the acceptances present now: revisions name their family's first
  // mission as parent, so the direct revisions are the whole family.
  db.run(
      "INSERT OR IGNORE INTO goal_acceptances(goal_id,mission_id,accepted_at) "
      "SELECT a.goal_id, c.id, a.accepted_at FROM goal_acceptances a JOIN durable_missions p ON p.id=a.mission_id "
      "JOIN mission_revisions r ON r.parent_id=p.id JOIN durable_missions c ON c.id=r.child_id AND c.project=p.project "
      "WHERE a.goal_id=?",
      {gid});
}

Json accepted(sqlite::Connection& db, const std::string& project) {
  Json map = Json::object();
  if (!has_tables(db, {"goal_acceptances", "project_goals", "durable_missions"})) return map;
  for (const auto& row : db.query(
           "SELECT a.goal_id, a.mission_id, a.accepted_at FROM goal_acceptances a JOIN project_goals g ON g.id=a.goal_id "
           "JOIN durable_missions m ON m.id=a.mission_id WHERE g.project=? AND m.project=? AND g.status='complete'",
           {project, project}))
  {
    auto value = row.json();
    // A mission accepted through two goals has two rows but one key here, so the row read last
    // stands.
    map[row.text("mission_id")] = {{"goalId", value["goal_id"]}, {"acceptedAt", value["accepted_at"]}};
  }
  return map;
}

}  // namespace quorvel::work

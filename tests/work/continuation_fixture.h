/*
 * Stores goals, missions, turns, commands, sessions and approvals straight through SQL, so a test
 * begins from a chosen saved state without running the code that would normally lead to it.
 * Constructing the class creates the tables; the builders then insert rows that are tied together
 * by the ids passed in, such as a command's mission id or an approval's session id. The tables
 * made here declare no foreign keys, so a mistyped id goes in without an error. The readers at the
 * end turn stored rows back into values to compare.
 */
#pragma once
// The session manager of the hub fixture with the goal and mission tables laid out as
// the goal store and the mission engine keep them, and builders for the goal turns,
// mission steps, sessions and approvals that an owner's answer continues.
#include <string>
#include <vector>

#include "sessions/hub_fixture.h"

namespace quorvel::testing {

// Ids of the work that tests continue.
inline const std::string GOAL = "00000000-0000-4000-8000-00000000000a";
inline const std::string TURN = "00000000-0000-4000-8000-00000000000b";
inline const std::string MISSION = "00000000-0000-4000-8000-00000000000c";
inline const std::string STEP = "00000000-0000-4000-8000-00000000000d";
inline const std::string PLAIN = "00000000-0000-4000-8000-00000000000e";
inline const std::string AID = "00000000-0000-4000-8000-00000000000f";

// The goal store's and the mission engine's tables, as far as owner decisions use them.
inline void create_work_tables(Connection& c) {
  // IF NOT EXISTS leaves a table that is already there as it is, even with other columns. The
  // UNIQUE on mission_id in goal_missions ties a mission to one goal at most.
  c.script(
      "CREATE TABLE IF NOT EXISTS project_goals(id TEXT PRIMARY KEY, project TEXT, title TEXT, objective TEXT, "
      "criteria TEXT, mode TEXT, max_plans INTEGER, max_steps INTEGER, status TEXT, resume_status TEXT, "
      "owner_session TEXT, version INTEGER, detail TEXT, created TEXT, updated TEXT);"
      "CREATE TABLE IF NOT EXISTS goal_missions(goal_id TEXT, mission_id TEXT UNIQUE, ordinal INTEGER, "
      "PRIMARY KEY(goal_id, ordinal));"
      "CREATE TABLE IF NOT EXISTS goal_messages(id TEXT PRIMARY KEY, goal_id TEXT, phase TEXT, ordinal INTEGER, "
      "session_id TEXT, status TEXT, version INTEGER DEFAULT 0);"
      "CREATE TABLE IF NOT EXISTS goal_events(seq INTEGER PRIMARY KEY AUTOINCREMENT, goal_id TEXT, kind TEXT, "
      "body TEXT, created TEXT);"
      "CREATE TABLE IF NOT EXISTS durable_missions(id TEXT PRIMARY KEY, project TEXT, definition TEXT, status TEXT, "
      "checkpoint TEXT, detail TEXT, created TEXT, updated TEXT);"
      "CREATE TABLE IF NOT EXISTS mission_commands(message_id TEXT PRIMARY KEY, mission_id TEXT, step_id TEXT, "
      "session_id TEXT, status TEXT, result TEXT, created TEXT, updated TEXT);"
      "CREATE TABLE IF NOT EXISTS mission_revisions(parent_id TEXT, child_id TEXT UNIQUE, revision INTEGER, "
      "status TEXT, PRIMARY KEY(parent_id, revision))");
}

class Continuations : public Hub {
 protected:
  // Runs before SetUp and the test body, so the builders can insert right away.
  Continuations() { hub().db(create_work_tables); }

  std::string project() const { return project_.string(); }

  // An empty project means the fixture's own. The default version 3 equals the one goal_turn
  // writes; passing 4 here gives a goal whose turn still carries 3.
  void goal(const std::string& id, const std::string& status, int version = 3, const std::string& project = "") {
    sql("INSERT INTO project_goals(id, project, title, status, version, detail, created, updated) "
        "VALUES(?,?,'Goal',?,?,'',?,?)",
        {id, project.empty() ? project_.string() : project, status, version, "t0", "t0"});
  }
  void goal_turn(const std::string& mid, const std::string& gid, const std::string& phase, int ordinal,
                 const std::string& sid = "s") {
    // There is no column list, so the seven values must follow the column order of goal_messages
    // in create_work_tables.
    sql("INSERT INTO goal_messages VALUES(?,?,?,?,?,?,?)", {mid, gid, phase, ordinal, sid, "queued", 3});
  }
  void mission(const std::string& id, const std::string& status, const std::string& project = "") {
    sql("INSERT INTO durable_missions(id, project, definition, status) VALUES(?,?,'{}',?)",
        {id, project.empty() ? project_.string() : project, status});
  }
  void command(const std::string& message_id, const std::string& mission_id, const std::string& status = "delivered",
               const std::optional<std::string>& result = std::nullopt, const std::string& sid = "s") {
    // The step id is the same for each command, so two commands of one mission differ by message
    // id.
    sql("INSERT INTO mission_commands(message_id, mission_id, step_id, session_id, status, result) VALUES(?,?,?,?,?,?)",
        {message_id, mission_id, "step-1", sid, status, result});
  }
  // A session whose turn on `active` is running (status "working" unless given).
  void working(const std::string& sid, const std::string& active, const std::string& status = "working") {
    // The session must exist first: an UPDATE that matches no row changes nothing and reports no
    // error.
    add_session(sid, status);
    sql("UPDATE sessions SET active_message=? WHERE id=?", {active, sid});
  }
  void approval(const std::string& aid, const std::string& sid, const std::string& status = "pending",
                const std::string& tool = "integration_request", const std::string& body = R"({"path": "/items"})") {
    // The tool id is derived from the approval id, so "a1" gives "tool:a1" and two approvals get
    // different ones.
    sql("INSERT INTO approvals(id, session_id, tool_id, tool, body, status, created) VALUES(?,?,?,?,?,?,?)",
        {aid, sid, "tool:" + aid, tool, body, status, "t0"});
  }

  std::vector<Json> rows(const std::string& statement, std::initializer_list<platform::sqlite::Param> params = {}) {
    return hub().db([&](Connection& c) {
      std::vector<Json> found;
      for (const auto& row : c.query(statement, params)) found.push_back(row.json());
      return found;
    });
  }
  std::string text(const std::string& statement, std::initializer_list<platform::sqlite::Param> params = {}) {
    // A missing row and a NULL both read as "", so this can't tell them apart. Select a single
    // text column: a number would make the conversion throw.
    auto found = row(statement, params);
    return found.is_null() || found.empty() || found.front().is_null() ? "" : found.front().get<std::string>();
  }
};

}  // namespace quorvel::testing

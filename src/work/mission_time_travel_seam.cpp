/*
 * Keeps the mission_alternatives table in place while alternative outcomes are not offered: setup
 * creates it as usual, and create refuses each call with Unavailable before looking at its
 * arguments.
 */
#include "platform/errors.h"
#include "work/mission_time_travel.h"

namespace quorvel::work::mission_time_travel {

void setup(platform::sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS mission_alternatives(id TEXT PRIMARY KEY, project TEXT, mission_id TEXT, "
      "step_id TEXT, outcome TEXT, source_hash TEXT, status TEXT, result TEXT, created TEXT)");
}

// Alternative outcomes come with the mission recovery component.
Json create(MissionEngine&, const std::string&, const Json&) {
  throw Unavailable("Alternative mission outcomes are not available in this version of Quorvel.");
}

}  // namespace quorvel::work::mission_time_travel

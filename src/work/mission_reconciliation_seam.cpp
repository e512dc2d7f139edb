/*
 * Creates the reviews table so that statements naming it find it, while previewing and saving a
 * review refuse at once.
 */
#include "platform/errors.h"
#include "work/mission_reconciliation.h"

namespace quorvel::work::mission_reconciliation {

void setup(platform::sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS mission_reconciliations(message_id TEXT, id TEXT PRIMARY KEY, project TEXT, "
      "snapshot TEXT, decision TEXT, note TEXT, created TEXT)");
}

// Effects reviews come with the mission recovery component.
Json preview(MissionEngine&, const std::string&, const Json&) {
  // Thrown before the body is looked at, so a malformed request gets this answer too.
  throw Unavailable("Effects reviews of mission steps are not available in this version of Quorvel.");
}

Json save(MissionEngine&, const std::string&, const Json&) {
  throw Unavailable("Effects reviews of mission steps are not available in this version of Quorvel.");
}

}  // namespace quorvel::work::mission_reconciliation

/*
 * Creates the two hire tables when absent, so a repeated call leaves existing tables and the rows
 * in them alone.
 */
#include "workers/shared_hires.h"

namespace quorvel::workers::shared_hires {

void setup(platform::sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS hire_previews(id TEXT PRIMARY KEY, project, digest, manifest, source, created);"
      "CREATE TABLE IF NOT EXISTS hire_receipts(id TEXT PRIMARY KEY, project, preview_id, request, agent_id, status)");
}

}  // namespace quorvel::workers::shared_hires

#include "shared/integration_broker.h"

namespace quorvel::shared::integration_broker {

// The request table and its restart rule, until the integrations component lands.
void setup(platform::sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS integration_requests(session_id TEXT, command_id TEXT, body TEXT, status TEXT, "
      "result TEXT, PRIMARY KEY(session_id, command_id))");
  db.run("UPDATE integration_requests SET status='uncertain' WHERE status='executing'");
}

}  // namespace quorvel::shared::integration_broker

/*
 * Creates the operations table at start-up and answers the owner's actions with an empty list or a
 * refusal. The two cancelling functions do nothing, so only setup touches the database.
 */
#include "workers/remote_operations.h"

#include "platform/errors.h"

namespace quorvel::workers::remote_operations {

void setup(platform::sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS remote_operations(session_id TEXT, command_id TEXT, project TEXT, "
      "connection_id TEXT, body TEXT, status TEXT, result TEXT, progress TEXT, created TEXT, "
      "PRIMARY KEY(session_id, command_id))");
  // After a restart no runner thread is left to finish these rows, so their outcome is unknown;
  // pending rows keep their status.
  db.run("UPDATE remote_operations SET status='uncertain' WHERE status IN ('starting','running','cancel_requested')");
}

// No remote operation can start before the remote connections component lands.
void cancel_session(hub::AgentSessions&, const std::string&) {}

Json owner_action(hub::AgentSessions&, const std::string&, const Json& body) {
  if (platform::member(body, "action") == "operations") return {{"operations", Json::array()}};
  throw UserError("This operation is unavailable in the selected project.");
}

void invalidate(hub::AgentSessions&, const std::string&, const std::string&) {}

}  // namespace quorvel::workers::remote_operations

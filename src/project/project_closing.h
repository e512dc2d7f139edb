#pragma once
// Closing a project's working day: worker reports, the chief's acknowledgement and
// the dispatch hold while a closing run is active.
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::sessions {
class AgentSessions;
}

namespace quorvel::project {

class Closing {
 public:
  // Creates the closing tables; collections in progress need attention.
  explicit Closing(sessions::AgentSessions& manager);

  // Advances every closing run in collecting, reviewing or ready.
  void tick();

  sessions::AgentSessions& manager;
};

namespace project_closing {

// The project's active closing run, or none (also when the table does not exist yet).
std::optional<Json> active(platform::sqlite::Connection& db, const std::string& project);

// Whether the message may pass the closing hold for the session `row`.
bool admitted(platform::sqlite::Connection& db, const Json& row, const std::string& message_id);

// The closing line that every hook boundary of session `row` carries while its
// project's closing run is active and not yet closed: the closing request's own
// instruction when the session's active message is that request, else the request
// to finish the current step. Empty text otherwise.
std::string notice(platform::sqlite::Connection& db, const Json& row);

}  // namespace project_closing

}  // namespace quorvel::project

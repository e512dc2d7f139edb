#include "project/project_connections.h"

namespace quorvel::project::project_connections {

// No connection can be saved before the connection lists land.
Json enabled(service::Runner&, const std::string&) { return Json::object(); }

}  // namespace quorvel::project::project_connections

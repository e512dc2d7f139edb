#include "sessions/context_maintenance.h"

#include "platform/errors.h"

namespace quorvel::sessions::context_maintenance {

// Context maintenance comes with its own component; until then no rule or operation exists.
void setup(platform::sqlite::Connection&) {}

void tick(project::ProjectAutomation&, std::optional<double>) {}

Json state(project::ProjectAutomation&, const std::string&) {
  return {{"rules", Json::array()},
          {"history", Json::array()},
          {"sessions", Json::array()},
          {"detail", "Context maintenance is not available in this version."}};
}

Json action(project::ProjectAutomation&, const std::string&, const Json&) {
  throw UserError("Context maintenance is not available in this version.");
}

}  // namespace quorvel::sessions::context_maintenance

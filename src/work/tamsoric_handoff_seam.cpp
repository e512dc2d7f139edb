#include "platform/errors.h"
#include "service/project_files.h"
#include "work/tamsoric_handoff.h"

namespace quorvel::work::tamsoric_handoff {

// Handoff continuations are queued only by the handoff recovery of the runtime
// extensions; until it lands no turn can be a recovery turn.
std::optional<std::string> restriction(platform::sqlite::Connection&, const Json&, const std::string&) {
  return std::nullopt;
}

std::string original(platform::sqlite::Connection&, const std::string& message) { return message; }

Json manifest(hub::AgentSessions&, const Json& row, const Json& args) {
  bool own = args.is_object() && args.value("sessionId", Json()) == row.value("id", Json()) &&
             args.value("path", Json()) == "." && !platform::truthy(args.value("messageId", Json()));
  if (!service::repository_source() || !own)
    throw UserError("Use manifest:true with your own sessionId and path ., without messageId.");
  throw Unavailable("The working-copy manifest is not available in this version.");
}

// Managed handoffs come with the runtime extensions.
Json inspect(work::MissionEngine&, const std::string&, const Json&) {
  throw UserError("Managed handoff recovery is unavailable.");
}

Json recover(work::MissionEngine&, const std::string&, const Json&) {
  throw UserError("Managed handoff recovery is unavailable.");
}

}  // namespace quorvel::work::tamsoric_handoff

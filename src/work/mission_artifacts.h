#pragma once
// Saved evidence of durable mission steps: the bytes a worker reported, read back
// with an integrity check.
#include <string>

#include "platform/json.h"

namespace quorvel::sessions {
class AgentSessions;
}

namespace quorvel::work::mission_artifacts {

// One chunk of the saved artifact `path` of the mission step message `messageId`
// (`sessionId` and `offset` optional) in `project`. UserError "This saved artifact is
// unavailable in the selected project." when the message is no mission step of
// `project` or the artifact was not saved; the other sentences of the evidence rules.
Json read(sessions::AgentSessions& manager, const std::string& project, const Json& body);

}  // namespace quorvel::work::mission_artifacts

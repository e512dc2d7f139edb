#pragma once
// Signed webhook endpoints of a project and the routing of their approved events.
#include <string>

#include "platform/json.h"

namespace quorvel::automation {
class ProjectAutomation;
}

namespace quorvel::automation::automation_webhooks {

// Routes up to 50 approved events of enabled endpoints to their signal triggers.
void recover(automation::ProjectAutomation& automation);

// The project's webhook view: `lifecycle`, `inputMappings`, `endpoints`, `events`.
Json state(automation::ProjectAutomation& automation, const std::string& project);

// One owner command on the project's endpoints ("create-webhook", ..., "review-webhook").
Json action(automation::ProjectAutomation& automation, const std::string& project, const Json& body);

}  // namespace quorvel::automation::automation_webhooks

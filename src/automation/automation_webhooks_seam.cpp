#include "automation/automation_webhooks.h"

#include "platform/errors.h"
#include "service/capabilities.h"

namespace quorvel::automation::automation_webhooks {

// Signed webhooks come with their own component; until then no endpoint or event exists.
void recover(automation::ProjectAutomation&) {}

Json state(automation::ProjectAutomation&, const std::string&) {
  return {{"lifecycle", service::capabilities::webhook_lifecycle},
          {"inputMappings", service::capabilities::webhook_input_mappings},
          {"endpoints", Json::array()},
          {"events", Json::array()}};
}

Json action(automation::ProjectAutomation&, const std::string&, const Json&) {
  throw UserError("Signed webhooks are not available in this version.");
}

}  // namespace quorvel::automation::automation_webhooks

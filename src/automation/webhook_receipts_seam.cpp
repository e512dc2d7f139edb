#include "automation/webhook_receipts.h"

#include "platform/errors.h"

namespace quorvel::automation::webhook_receipts {

// Webhook events come with the signed webhooks component; until then none can be published.
Json publish(automation::ProjectAutomation&, const std::string&, const Json&) {
  throw UserError("Signed webhooks are not available in this version.");
}

}  // namespace quorvel::automation::webhook_receipts

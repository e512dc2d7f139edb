#pragma once
// Receipts of webhook events and the owner's published results.
#include <string>

#include "platform/json.h"

namespace quorvel::automation {
class ProjectAutomation;
}

namespace quorvel::automation::webhook_receipts {

// Publishes the owner's immutable result of one webhook event: `published`, `duplicate`.
Json publish(automation::ProjectAutomation& automation, const std::string& project, const Json& body);

}  // namespace quorvel::automation::webhook_receipts

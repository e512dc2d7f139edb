#include "automation/event_inputs.h"

namespace quorvel::automation::event_inputs {

// Inputs are pinned only by routed webhook events, which come with the signed webhooks
// component; until then no delivery has any.
std::string context(platform::sqlite::Connection&, const std::string&) { return ""; }

}  // namespace quorvel::automation::event_inputs

#include "hub/agent_observability.h"
#include "platform/errors.h"

namespace quorvel::hub {

// Output evaluations come with their own component.
Json Observability::evaluate(const std::string&, const Json&) {
  throw Unavailable("Output evaluations are not available in this version.");
}

}  // namespace quorvel::hub

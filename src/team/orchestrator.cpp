#include "team/orchestrator.h"

namespace quorvel::team::orchestrator {

// Filled by the chief planning component.
void recover(service::Runner&) {}

}  // namespace quorvel::team::orchestrator

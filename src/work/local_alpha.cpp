#include "work/local_alpha.h"

namespace quorvel::work {

// Filled by the local project library component.
void pause_all(service::Runner&) {}

void remember(service::Runner&, const Json&) {}

}  // namespace quorvel::work

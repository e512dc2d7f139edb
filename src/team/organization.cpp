#include "team/organization.h"

namespace quorvel::team {

// Filled by the team registry component.
void recover(service::Runner&) {}

}  // namespace quorvel::team

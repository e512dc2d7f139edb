#include "shared/coding_tasks.h"

namespace quorvel::shared {

// Filled by the shared file records component.
void recover_applies(service::Runner&) {}

}  // namespace quorvel::shared

#pragma once
// Hire manifests: previews and receipts of shared hires.
#include "platform/sqlite.h"

namespace quorvel::workers::shared_hires {

// Creates `hire_previews` and `hire_receipts` when absent.
void setup(platform::sqlite::Connection& db);

}  // namespace quorvel::workers::shared_hires

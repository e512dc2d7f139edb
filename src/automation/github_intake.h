#pragma once
// Read-only GitHub intake.
#include "platform/sqlite.h"

namespace quorvel::automation::github_intake {

// Creates the GitHub intake tables when absent.
void setup(platform::sqlite::Connection& db);

}  // namespace quorvel::automation::github_intake

#pragma once
// Owner-approved agent requests to outside REST services.
#include "platform/sqlite.h"

namespace quorvel::shared::integration_broker {

// Inside the session manager's first database use: creates `integration_requests`
// when absent and marks requests left `executing` uncertain. Does not commit.
void setup(platform::sqlite::Connection& db);

}  // namespace quorvel::shared::integration_broker

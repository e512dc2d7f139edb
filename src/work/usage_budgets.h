#pragma once
// Work-token and estimated-cost budgets that hold sessions.
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::work::usage_budgets {

// Creates `usage_budgets` when absent.
void setup(platform::sqlite::Connection& db);

// The first configured limit that holds the session `row`, as a sentence, or none.
std::optional<std::string> reason(platform::sqlite::Connection& db, const Json& row);

}  // namespace quorvel::work::usage_budgets

#include "work/usage_budgets.h"

namespace quorvel::work::usage_budgets {

void setup(platform::sqlite::Connection& db) {
  db.script("CREATE TABLE IF NOT EXISTS usage_budgets(project TEXT PRIMARY KEY, version INTEGER, definition TEXT)");
}

// No limit can be configured before the budgets component lands.
std::optional<std::string> reason(platform::sqlite::Connection&, const Json&) { return std::nullopt; }

}  // namespace quorvel::work::usage_budgets

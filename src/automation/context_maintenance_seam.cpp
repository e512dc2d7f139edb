/*
 * Answers for context maintenance while the feature is absent: setup, ticks and observations do
 * nothing, the view is empty, owner commands are refused and a session's row passes through
 * unchanged. The exception is the lookup of a pending command, which reads the operations table if
 * the database has one.
 */
#include "automation/context_maintenance.h"

#include "platform/errors.h"
#include "platform/text.h"

namespace quorvel::automation::context_maintenance {

// Context maintenance comes with its own component; until then no rule or operation
// exists, no session enters maintenance, and the conversation id stays the one its
// launch bound.
void setup(platform::sqlite::Connection&) {}

void tick(automation::ProjectAutomation&, std::optional<double>) {}

Json state(automation::ProjectAutomation&, const std::string&) {
  return {{"rules", Json::array()},
          {"history", Json::array()},
          {"sessions", Json::array()},
          {"detail", "Context maintenance is not available in this version."}};
}

Json action(automation::ProjectAutomation&, const std::string&, const Json&) {
  throw UserError("Context maintenance is not available in this version.");
}

Json identity(hub::AgentSessions&, const Json& row, const Json&) { return row; }

void observe(hub::AgentSessions&, const Json&, const Json&) {}

std::optional<std::string> pending_command(platform::sqlite::Connection& db, const std::string& sid) {
  // The table may not exist, and querying it then would fail; no columns means no pending command.
  if (db.columns("context_operations").empty()) return std::nullopt;
  auto pending = db.query_one(
      "SELECT action,instruction FROM context_operations WHERE session_id=? AND status='submitted' "
      "ORDER BY started DESC LIMIT 1",
      {sid});
  if (!pending) return std::nullopt;
  auto action = pending->text("action");
  auto instruction = reflow(pending->text("instruction"));
  // Only "compact" carries its instruction: "compact" with "keep the plan" gives "/compact keep
  // the plan", while another action gives its bare name after the slash.
  return "/" + action + (action == "compact" && !instruction.empty() ? " " + instruction : "");
}

std::string reflow(const std::string& text) { return platform::text::fold_spaces(text); }

}  // namespace quorvel::automation::context_maintenance

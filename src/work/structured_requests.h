#pragma once
// Typed proposal turns on an agent's queue with JSON-schema results.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace quorvel::sessions {
class AgentSessions;
}

namespace quorvel::work {

// The tools a session may use while it answers a structured request (a proposal turn).
inline constexpr std::array<std::string_view, 14> READ_TOOLS = {
    "team",     "vault_read", "task_context", "vault_write",       "operation_context", "documents",      "recall",
    "integrations", "skills", "ask_owner",    "structured_result", "generate_image",    "knowledge", "artifact_read"};

class StructuredRequests {
 public:
  // Creates the structured request tables; unfinished requests need attention.
  explicit StructuredRequests(sessions::AgentSessions& sessions);

  // The structured request that the session `row`'s running turn serves, or none.
  std::optional<Json> active(const Json& row);

  // The agent tools `task_context` and `structured_result` of the session `row`.
  // UserError "Use the request ID assigned to your current queue message." when the
  // call does not name the request the session is answering.
  Json tool(const Json& row, const std::string& name, const Json& args);

  // The session's turn ended; with `failed` its unfinished request fails. Writes only
  // through `sessions.db`, so that inside an open use of the session database (the
  // hook's turn-end transaction) it joins that use instead of waiting on its lock.
  void stopped(const Json& row, bool failed, const std::optional<std::string>& detail = std::nullopt);

  sessions::AgentSessions& sessions;
};

}  // namespace quorvel::work

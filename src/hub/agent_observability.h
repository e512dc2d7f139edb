#pragma once
// Token use and output evaluations of agent sessions.
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::hub {

class AgentSessions;

class Observability {
 public:
  // Creates the usage, evaluation and provider cost tables in one use of the database.
  explicit Observability(AgentSessions& sessions);

  // The observability view of `project` (of session `sid` only when given); its `usage`
  // member holds `metrics`, the per-session metric views.
  Json state(const std::string& project, const std::optional<std::string>& sid = std::nullopt);

  // Reads the new tail of the transcript named by `event`'s `transcript_path` for the
  // session `row` and records the token usage it reports; journals the turn's usage
  // when `record` is true. Does nothing for a path that is not the session's own transcript.
  void capture(const Json& row, const Json& event, bool record = false);

  // The owner's evaluation of the last completed answer of session `sessionId` of
  // `project` against required and forbidden phrases, idempotent by `commandId`;
  // answers the evaluation's `result`.
  Json evaluate(const std::string& project, const Json& body);

  AgentSessions& sessions;
};

}  // namespace quorvel::hub

#pragma once
// Token use and output evaluations of agent sessions.
namespace quorvel::sessions {

class AgentSessions;

class Observability {
 public:
  // Creates the usage, evaluation and provider cost tables.
  explicit Observability(AgentSessions& sessions);
  AgentSessions& sessions;
};

}  // namespace quorvel::sessions

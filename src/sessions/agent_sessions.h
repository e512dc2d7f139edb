#pragma once
// The session manager: sessions, messages, events and approvals in
// agent-sessions.sqlite3, the dispatch loop and the watchers.

#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::sessions {

class AgentSessions {
 public:
  // Opens the session database, recovers in-flight work and starts the threads.
  AgentSessions(service::Runner& runner, int port);
  AgentSessions(const AgentSessions&) = delete;
  AgentSessions& operator=(const AgentSessions&) = delete;

  // Stops the threads and the helpers the manager started.
  void close();

  // True while any session is `working` or `starting`.
  bool busy();

  // The owner's session view of the project at `project`: `sessions`, newest first.
  Json state(const std::string& project);

  service::Runner& runner;
  const int port;
};

}  // namespace quorvel::sessions

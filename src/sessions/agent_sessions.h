#pragma once
// The session manager: sessions, messages, events and approvals in
// agent-sessions.sqlite3, the dispatch loop and the watchers.
#include <chrono>
#include <mutex>

#include "platform/sqlite.h"
#include "service/runner.h"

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
  // One scoped use of agent-sessions.sqlite3 under `lock` (15 s busy time-out): one
  // transaction, committed when `block` returns and rolled back when it throws.
  template <class Block>
  auto db(Block&& block) {
    std::lock_guard guard(lock);
    platform::sqlite::Connection connection(runner.data / "agent-sessions.sqlite3", std::chrono::seconds(15));
    platform::sqlite::Transaction transaction(connection);
    return block(connection);
  }

  service::Runner& runner;
  std::recursive_mutex lock;
  const int port;
};

}  // namespace quorvel::sessions

#pragma once
// Context maintenance as the project triggers reach it: its tables at construction,
// its schedule first in each tick, and the owner's view and commands. The agent road
// provides it (sessions/context_maintenance.h); the triggers never include the road.
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/sqlite.h"

namespace quorvel::automation {

class ContextMaintenance {
 public:
  virtual ~ContextMaintenance() = default;
  // Creates the context maintenance tables in the caller's open use `db`.
  virtual void setup(platform::sqlite::Connection& db) = 0;
  // One maintenance pass; the caller holds `creation_lock`. `now` defaults to the clock.
  virtual void tick(std::optional<double> now = std::nullopt) = 0;
  // The project's context-maintenance view: `rules`, `history`, `sessions`, `detail`.
  virtual Json state(const std::string& project) = 0;
  // One owner command ("save-context-rule", "run-context", "dismiss-context"); the
  // caller holds `creation_lock`.
  virtual Json action(const std::string& project, const Json& body) = 0;
};

}  // namespace quorvel::automation

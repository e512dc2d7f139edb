#pragma once
// Which agent processes really run for a project, and in which live control state, as
// the terminal bridge that already runs reports them. Observes only: it never starts a
// bridge or an agent, sends the bridge only the reading actions "list" and "boundary",
// never takes a queued steering message and writes nothing.
#include <chrono>
#include <optional>
#include <string>

#include "platform/json.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::sessions::process_observation {

// The reading side of the terminal bridge: the service's own link to the agents offers
// it beside hub::AgentLink; a link without it has no bridge to observe.
class ObservedBridge {
 public:
  virtual ~ObservedBridge() = default;
  // The bridge process last started, as an identity to compare with a later owner();
  // none before the first. Starts nothing.
  virtual const void* owner() = 0;
  // One request (`action` followed by `values`) to the bridge that runs now, never
  // starting one: the reply's `result`. None when no bridge runs, when `expected` is
  // given and is not owner(), when the line cannot be written, when no reply comes
  // within `wait`, or when the reply is not ok or has no result.
  virtual std::optional<Json> ask(const std::string& action, const Json& values, std::chrono::milliseconds wait,
                                  std::optional<const void*> expected) = 0;
};

// One bounded request to the running bridge (see ObservedBridge::ask); a "boundary"
// request always carries `consumeSteer` false and an empty `tool`. UserError "Only
// process observation is allowed." for any other action, before anything is written.
std::optional<Json> request(hub::AgentSessions& manager, const std::string& action, Json values = Json::object(),
                            std::chrono::milliseconds wait = std::chrono::seconds(2),
                            std::optional<const void*> expected = std::nullopt);

// The observation of `project`'s sessions (all, or `session` alone): `available`,
// `observedAt`, `processes` and `detail`. UserError "This session does not belong to
// the selected project." when `session` is no saved session of `project`, before the
// bridge is asked. Waits for the bridge about 2 s at most.
Json state(hub::AgentSessions& manager, const std::string& project, const std::optional<std::string>& session);

}  // namespace quorvel::sessions::process_observation

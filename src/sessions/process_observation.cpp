/*
 * Reports the processes the running terminal bridge holds for one project, set beside their saved
 * session status. It reads the project's sessions from the database, asks the bridge for its list,
 * keeps the entries whose id is among those sessions, and then asks for the control state of each.
 * The requests share one deadline and are tied to one bridge process. With no list, the answer
 * says so instead of passing saved status off as observation.
 */
#include "sessions/process_observation.h"

#include <algorithm>
#include <map>

#include "hub/agent_sessions.h"
#include "platform/errors.h"

namespace quorvel::sessions::process_observation {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the list request and all boundary requests of one observation.
constexpr auto BUDGET = std::chrono::seconds(2);
// Cap for a single boundary request, so one silent session cannot use up the time of the others.
constexpr auto BOUNDARY_WAIT = std::chrono::milliseconds(300);
constexpr const char* AVAILABLE =
    "Observed from the existing PTY owner. A process can be waiting for input; recent output is not proof of useful "
    "progress. This read never starts or resumes work.";
constexpr const char* UNAVAILABLE =
    "The process owner is unavailable. Saved session status is not a process observation.";

struct Saved {
  std::string agent;
  std::string status;
};

std::map<std::string, Saved> saved_sessions(hub::AgentSessions& manager, const std::string& project) {
  std::map<std::string, Saved> saved;
  manager.db([&](hub::sqlite::Connection& c) {
    for (const auto& row : c.query("SELECT id,agent,status FROM sessions WHERE project=?", {project}))
      saved[row.text("id")] = Saved{row.text("agent"), row.text("status")};
  });
  return saved;
}

// The last component of a POSIX path: trailing "/" and "." components dropped.
std::string command_name(const Json& command) {
  // For "/opt/bin/tool/." the loop drops "." and then "/", leaving "tool". A path without a slash
  // comes back whole, because rfind's "not found" value plus one wraps to 0; "/" gives an empty
  // name.
  if (!command.is_string()) return "";
  std::string path = command.get<std::string>();
  for (;;) {
    if (path.ends_with("/")) path.pop_back();
    else if (path == "." || path.ends_with("/.")) path.pop_back();
    else break;
  }
  return path.substr(path.rfind('/') + 1);
}

// The bridge of the manager's link; none when the link offers no observation.
ObservedBridge* observed(hub::AgentSessions& manager) {
  try {
    // The cast gives null when the link does not offer the observing interface, which callers
    // treat like a missing bridge.
    return dynamic_cast<ObservedBridge*>(&manager.link());
  } catch (const Unavailable&) {
    return nullptr;  // no road, so no bridge either
  }
}

Json member(const Json& entry, const char* key) { return entry.is_object() ? entry.value(key, Json()) : Json(); }

// Null means the control state is unknown. A flag absent from the reply is null too, so it is not
// mistaken for false.
Json controls(const std::optional<Json>& result) {
  if (!result || !result->is_object()) return nullptr;
  Json flags = Json::object();
  for (const char* key : {"paused", "halted", "autoDeliveryPaused", "gatedTools", "pendingSteers"})
    flags[key] = result->value(key, Json());
  return flags;
}

}  // namespace

std::optional<Json> request(hub::AgentSessions& manager, const std::string& action, Json values,
                            std::chrono::milliseconds wait, std::optional<const void*> expected) {
  if (action != "list" && action != "boundary") throw UserError("Only process observation is allowed.");
  // Overwrites whatever the caller passed, so this path cannot consume a queued steering message.
  if (action == "boundary") {
    values["consumeSteer"] = false;
    values["tool"] = "";
  }
  auto* bridge = observed(manager);
  if (!bridge) return std::nullopt;
  return bridge->ask(action, values, wait, expected);
}

Json state(hub::AgentSessions& manager, const std::string& project, const std::optional<std::string>& session) {
  const auto saved = saved_sessions(manager, project);
  if (session && !session->empty() && !saved.contains(*session))
    throw UserError("This session does not belong to the selected project.");
  // Pins the bridge process seen now. If it is replaced midway, later requests return none, so
  // controls from a new bridge are not attached to processes listed by the old one. Without an
  // owner, no comparison is asked for.
  std::optional<const void*> owner;
  if (auto* bridge = observed(manager); bridge && bridge->owner()) owner = bridge->owner();
  const auto deadline = Clock::now() + BUDGET;
  const auto listed = request(manager, "list", Json::object(), BUDGET, owner);
  Json answer = {{"available", listed.has_value()}, {"observedAt", manager.now()}, {"processes", Json::array()}};
  if (!listed) {
    answer["detail"] = UNAVAILABLE;
    return answer;
  }
  for (const auto& entry : listed->is_array() ? *listed : Json::array()) {
    const Json id = member(entry, "id");
    if (!id.is_string()) continue;
    const auto found = saved.find(id.get<std::string>());
    // The bridge may list sessions of other projects; they are dropped here, as are those outside
    // the requested session.
    if (found == saved.end() || (session && !session->empty() && *session != found->first)) continue;
    std::optional<Json> boundary;
    // Recomputed for each entry. With 100 ms left the request waits 100 ms rather than 300; with
    // none left it is skipped, and the process is still listed with null controls.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() > 0)
      boundary = request(manager, "boundary", Json{{"sessionId", found->first}}, std::min(BOUNDARY_WAIT, left), owner);
    // A process listed by the bridge while its saved status is closed or interrupted sets
    // `stateMismatch`.
    const auto& status = found->second.status;
    answer["processes"].push_back(Json{{"sessionId", found->first},
                                       {"agentId", found->second.agent},
                                       {"pid", member(entry, "pid")},
                                       {"command", command_name(member(entry, "command"))},
                                       {"workingDirectory", member(entry, "cwd")},
                                       {"lastOutputAt", member(entry, "lastOutputAt")},
                                       {"hasOutput", member(entry, "hasOutput") == true},
                                       {"savedStatus", status},
                                       {"stateMismatch", status == "closed" || status == "interrupted"},
                                       {"controls", controls(boundary)}});
  }
  answer["detail"] = AVAILABLE;
  return answer;
}

}  // namespace quorvel::sessions::process_observation

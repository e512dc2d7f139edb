#pragma once
// The working values that the stretches of one hook call share, and the stretch that
// decides a tool request. Only the hook chain of the session manager includes this.
#include <string>

#include "platform/json.h"

namespace quorvel::sessions {

class AgentRoad;

// One hook call as its entry leaves it.
struct HookCall {
  std::string sid;
  Json row;            // the session row as read at entry (never read again), with `protectedProfile`
  Json event;          // the event in the common form
  Json received_name;  // `hook_event_name` as received; null when missing
  std::string name;    // that name when it is text, else empty
  std::string tool;    // `tool_name`, empty when missing or not text
  std::string tool_id; // `tool_use_id`, empty when missing or not text
  std::string provider;  // the profile's `provider`, "claude" when missing
  Json controls;       // the bridge's boundary answer (an object)
  std::string context; // the gathered context, possibly empty
};

namespace hook_replies {

// `continue` false with the sentence as `stopReason`.
Json stop(const std::string& reason);

// The answer to a call whose session was closed after the call began.
inline constexpr const char* SESSION_CLOSED = "This session has been closed.";

}  // namespace hook_replies

// Whether a session of `status` takes no more hook work: closed, interrupted or closing.
bool closed(const std::string& status);

// The decision on a PreToolUse request: its holds and per-turn limits, the role and
// request restrictions, the workspace path rules and the owner's approvals; answers
// "allow", or "deny" with the one reason left, each with the gathered context.
Json decide_tool(AgentRoad& road, const HookCall& call);

}  // namespace quorvel::sessions

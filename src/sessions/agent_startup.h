#pragma once
// The agent tool's folder-trust screen for a session's new working copy: a
// recogniser that reads the start-up output and names the keys to send, a careful
// sender that looks again before each key, and the confirmation thread body.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::sessions::agent_startup {

inline constexpr const char* ENTER = "\r";
inline constexpr const char* DOWN = "\x1b[B";
inline constexpr const char* DOWN_THEN_ENTER = "\x1b[B\r";

// The keys that answer the trust screen last drawn in `text`: ENTER when its
// highlight rests on the trust option, DOWN_THEN_ENTER when on the exit option;
// none unless the screen names exactly this session's working copy (`workspace`,
// resolved, must be the folder .quorvel/workspaces/`session_id` of the resolved
// `project` and exist) and reads as expected. Reads only the file system.
// A protected worker's tool sees its working copy as `shown` ("/workspace"); empty:
// the working copy's own resolved path.
std::optional<std::string> working_copy_confirmation(std::string_view text, const std::string& workspace,
                                                     const std::string& project, const std::string& session_id,
                                                     const std::string& shown = "");

// The working copy's path as session `sid`'s agent tool sees it: "/workspace" in a
// protected worker container, else empty (its own path).
std::string shown_workspace(hub::AgentSessions& manager, const std::string& sid);

// Sends the trust screen's keys: after a 0.4 s pause, Enter only right after a
// reading whose highlight is on the trust option; from the exit option one Down
// first, then up to 20 readings 0.1 s apart. At most two writes; true when Enter was sent.
bool confirm_working_copy(const std::function<std::optional<std::string>()>& read_prompt,
                          const std::function<void(const std::string&)>& write,
                          const std::function<void(double)>& pause);

// One confirmation for a starting session (the bridge reader's thread body): reads
// the screen from the manager's start-up output while the session is `starting`,
// and records a `setup-error` event when it cannot confirm. Never throws.
void confirm(hub::AgentSessions& manager, const std::string& sid, const std::string& project,
             const std::string& workspace);

}  // namespace quorvel::sessions::agent_startup

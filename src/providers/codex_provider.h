#pragma once
// Launch plans, profiles and command lines of Codex sessions. A Codex session takes
// its hooks, MCP servers, sandbox and feature switches only from the profile written
// here; while any other Codex configuration source exists, no Codex session starts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/codex_startup.h"
#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::providers::codex_provider {

// The first prompt of every Codex session; the hook chain makes the session idle on it.
inline constexpr const char* STARTUP_PROMPT = hub::CODEX_STARTUP_PROMPT;

// The launch plan of a Codex session for the settings `value`: `command` the codex
// program, `args` "--model" and the model when one is set, `env` the connector's
// Codex environment, `public` the five public settings keys. Refuses unless the
// installed Codex is the validated version and signed in with ChatGPT.
Json launch(service::Runner& runner, const Json& value);

// Writes the session's Codex profile (0600) and returns the arguments that start
// the Codex tool with it, the conversation to resume first when `resume_id` is given.
std::vector<std::string> arguments(service::Runner& runner, const std::string& sid, const std::string& workspace,
                                   const std::string& hook_command, const std::string& system, const Json& mcp,
                                   const std::optional<std::string>& resume_id,
                                   const std::vector<std::string>& hook_client);

// A copy of the hook `event` in the common form: an "Interrupt" becomes a "StopFailure"
// with `error` "The user interrupted the Codex turn." and `provider_event` "Interrupt";
// every other event is copied unchanged.
Json normalize(const Json& event);

// The refusal of a tool use that Codex sessions may not make this way (agents of
// Codex's own, unreadable or escaping patches), or none. `event` is normalised.
std::optional<std::string> tool_reason(const Json& row, const Json& event);

// The service's hook `reply` to `event` (as Codex sent it) in the form Codex reads.
// Throws when `event` or the members it reads are not objects.
Json response(const Json& event, const Json& reply);

// The base URL of the model service that Codex sessions use instead of Codex's own:
// QUORVEL_CODEX_BASE_URL when set and not empty (https, or http on loopback; no
// credentials, query or fragment), none otherwise. UserError for an unusable value.
std::optional<std::string> base_url();

// Refuses (UserError) while a Codex configuration, hook or requirements file exists in
// the Codex home, in a ".codex" folder of `workspace` (none: of the Codex home) or of
// any of its ancestors but the user's home folder, or in /etc/codex.
void audit_sources(service::Runner& runner, const std::optional<std::filesystem::path>& workspace = std::nullopt);

// The PowerShell command line that runs `argv` on a Windows host, as an encoded command.
std::string windows_hook_command(const std::vector<std::string>& argv);

// "quorvel_" and the 32 hexadecimal digits of session id `sid`, in any spelling a
// UUID parser accepts. Throws UserError for an id that is not a UUID.
std::string profile_name(const std::string& sid);

// Whether terminal `output` of Codex shows the end of a turn that failed: Codex sends
// no hook for a turn whose model requests failed, only its error on the screen. The
// line of an interrupted turn is not a failure.
bool failed_turn(std::string_view output);

// Removes the profile of session `sid` from the Codex home, if there is one; creates
// nothing. Never throws: a profile that cannot be removed is reported on standard error.
void remove_profile(service::Runner& runner, const std::string& sid);

}  // namespace quorvel::providers::codex_provider

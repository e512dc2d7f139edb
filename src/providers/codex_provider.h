#pragma once
// Launch plans, profiles and command lines of Codex sessions.
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::providers::codex_provider {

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

}  // namespace quorvel::providers::codex_provider

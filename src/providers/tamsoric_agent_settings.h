#pragma once
// Agent runtime extensions: per-project, per-agent provider overrides, kept in
// tamsoric-agent-providers.json in the data folder. An override names a provider and
// a model only; sign-in modes, base URLs and sealed keys stay in the installation's
// provider settings and are taken from there at launch. Every call reads the files
// afresh, so a saved override applies to the agent's next session without a restart.
#include <filesystem>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::providers::tamsoric_agent_settings {

// The path of tamsoric-agent-providers.json in the data folder; touches nothing.
std::filesystem::path file(service::Runner& runner);

// The override document (`version`, `projects`: project path to agent id to
// `provider` and `model`), or version 0 with no projects while no file exists. A
// file that is not JSON fails with the reader's error and is left as it is.
Json read(service::Runner& runner);

// The provider settings record for the next session of `agent_id` in `project`: the
// installation's settings, or the agent's override built over them (`model` from the
// override, `version` from the settings). UserError "Connect this provider in AI
// connections before assigning it to an agent." for an endpoint provider whose saved
// profile is gone.
Json selection(service::Runner& runner, const std::string& project, const std::string& agent_id);

// The owner's view of `project`: `version`, `projectPath`, `overrides`, `defaults`
// (the provider settings' state) and `applies` "next-session". Reads only.
Json state(service::Runner& runner, const std::string& project);

// Applies one owner change (`version`, `agentId`, and `inherit` true or `provider`
// and `model`) under the service's mutation lock: the checks in order, each a
// UserError sentence before anything is written, then the whole document once with
// `version` + 1. Returns state().
Json save(service::Runner& runner, const std::string& project, const Json& body);

}  // namespace quorvel::providers::tamsoric_agent_settings

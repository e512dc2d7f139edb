#pragma once
// The four configuration files of a session launch, in `agent-configs` of the data
// folder (0700; every file 0600 from its first byte): the agent configuration file
// read by the hook, MCP and metrics components, the tool settings with the hook and
// status-line commands, the MCP server list, and the identity prompt.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.h"

namespace quorvel::hub {
class AgentSessions;
}

namespace quorvel::sessions::agent_configs {

namespace fs = std::filesystem;

// What a launch hands on to the command line and the start of the agent tool.
struct Files {
  std::string token;     // the session token, 43 URL-safe Base64 characters
  fs::path hook_config;  // <sid>.json
  fs::path settings;     // <sid>.settings.json
  fs::path mcp_file;     // <sid>.mcp.json
  fs::path system_file;  // <sid>.system.txt
  std::string command;   // the hook command, one shell command line
  std::string system;    // the identity prompt
  Json mcp;              // the MCP server list
  Json context;          // the vault's read-before block
  bool skip_approvals = false;
};

// One element list as a POSIX shell command line: safe elements unquoted, others in
// single quotes (a single quote inside as '"'"'), the empty element as ''.
std::string shell_command(const std::vector<std::string>& argv);

// The identity prompt of `agent` (its `name`, `role`, `departmentId`, optional
// `standingGoal`) around the vault's read-before `prompt`. Throws when a member is missing.
std::string identity_prompt(const Json& agent, const std::string& vault_prompt);

// Writes the four files of session `sid` for `agent` in `project` and sets
// `skipToolApprovals` in `plan`'s public profile. `provider` other than "claude"
// is recorded in the agent configuration file.
Files write(hub::AgentSessions& manager, const std::string& sid, const Json& agent, const std::string& project,
            bool resumed, const std::string& provider, Json& plan);

// The file names of session `sid` that hold credentials (the token, connection settings).
std::vector<fs::path> credential_files(const fs::path& data, const std::string& sid);

}  // namespace quorvel::sessions::agent_configs

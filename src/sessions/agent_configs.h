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
// is recorded in the agent configuration file; for "claude", prepare_claude runs.
Files write(hub::AgentSessions& manager, const std::string& sid, const Json& agent, const std::string& project,
            const std::string& workspace, bool resumed, const std::string& provider, Json& plan);

// What a Claude Code launch of session `sid` in `workspace` needs beyond its settings
// file, with `data` the service's data folder. Refuses skipped tool approvals under
// root (the tool refuses that mode there) and otherwise lets `settings` accept the
// tool's warning about it. In "api-key" mode the key goes to the private file
// agent-configs/<sid>.key read by the settings' key helper (the variable is blanked
// in `plan`'s "env"), and the tool gets a configuration home of its own,
// agent-homes/<sid>, with its set-up marked finished. Trust for exactly `workspace`
// is recorded in the configuration the tool reads, so no trust screen appears.
void prepare_claude(const fs::path& data, const std::string& sid, const std::string& workspace, Json& settings,
                    Json& plan);

// The file names of session `sid` that hold credentials (the token, connection settings, a key).
std::vector<fs::path> credential_files(const fs::path& data, const std::string& sid);

}  // namespace quorvel::sessions::agent_configs

#pragma once
// The text a Codex session profile must have, written out line by line for the tests.
#include <string>
#include <vector>

namespace quorvel::testing {

// `system`, `workspace` and `hook_command` as TOML values (JSON texts with ASCII escapes),
// `windows` the command_windows value or "" for none, `servers` the MCP server lines.
inline std::string codex_profile(const std::string& system, const std::string& workspace,
                                 const std::string& hook_command, const std::string& windows,
                                 const std::vector<std::string>& servers) {
  std::string text =
      "forced_login_method = \"chatgpt\"\n"
      "approval_policy = \"never\"\n"
      "sandbox_mode = \"workspace-write\"\n"
      "web_search = \"disabled\"\n"
      "project_doc_max_bytes = 0\n"
      "notice.hide_rate_limit_model_nudge = true\n"
      "suppress_unstable_features_warning = true\n"
      "developer_instructions = " + system + "\n"
      "[sandbox_workspace_write]\n"
      "network_access = false\n"
      "[features]\n"
      "hooks = true\n"
      "unified_exec = false\n"
      "multi_agent = false\n"
      "multi_agent_v2 = false\n"
      "apps = false\n"
      "plugins = false\n"
      "browser_use = false\n"
      "computer_use = false\n"
      "image_generation = true\n"
      "code_mode = true\n"
      "code_mode_host = true\n"
      "goals = false\n"
      "memories = false\n"
      "unbounded_connection_retries = false\n"
      "[projects." + workspace + "]\n"
      "trust_level = \"trusted\"\n";
  for (std::string event : {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop", "PreCompact",
                            "PostCompact", "Interrupt"}) {
    text += "[[hooks." + event + "]]\n[[hooks." + event + ".hooks]]\ntype = \"command\"\n";
    text += "command = " + hook_command + "\n";
    text += event == "Interrupt" ? "timeout = 3\n" : "timeout = 25\n";
    if (!windows.empty()) text += "command_windows = " + windows + "\n";
  }
  for (const auto& line : servers) text += line + "\n";
  return text;
}

}  // namespace quorvel::testing

// A stand-in for the Claude Code command-line tool, as far as the provider status
// check uses it: `--version` and `auth status --json`. What it prints is set through
// the environment:
//   FAKE_CLAUDE_VERSION  the version text (default "2.1.0 (Claude Code)")
//   FAKE_CLAUDE_STATUS   the status report (default: signed in with a Claude account)
//   FAKE_CLAUDE_EXIT     the exit status of every run (default 0)
//   FAKE_CLAUDE_LOG      a file to which each run appends one JSON line: its arguments
//                        and the credential variables it saw (null when unset)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/json.h"

namespace {

using quorvel::Json;

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

Json variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? Json(value) : Json();
}

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  Json list = Json::array();
  for (int i = 1; i < argc; ++i) {
    list.push_back(argv[i]);
    args += (i > 1 ? " " : "") + std::string(argv[i]);
  }
  if (const char* log = std::getenv("FAKE_CLAUDE_LOG")) {
    Json line = {{"args", list},
                 {"ANTHROPIC_API_KEY", variable("ANTHROPIC_API_KEY")},
                 {"ANTHROPIC_BASE_URL", variable("ANTHROPIC_BASE_URL")},
                 {"CLAUDE_CODE_OAUTH_TOKEN", variable("CLAUDE_CODE_OAUTH_TOKEN")}};
    std::ofstream(log, std::ios::app) << quorvel::platform::json_text(line) << "\n";
  }
  if (args == "--version") std::puts(setting("FAKE_CLAUDE_VERSION", "2.1.0 (Claude Code)").c_str());
  else if (args == "auth status --json")
    std::puts(setting("FAKE_CLAUDE_STATUS",
                      R"({"loggedIn": true, "authMethod": "claude.ai", "email": "owner@example.com", "orgId": "org-1"})")
                  .c_str());
  else
    std::fputs("Usage: claude [options]\n", stderr);
  return std::atoi(setting("FAKE_CLAUDE_EXIT", "0").c_str());
}

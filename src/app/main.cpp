// The one executable: picks its mode from the first argument and hands it the rest.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/server.h"
#include "entry/modes.h"
#include "providers/agent_metrics.h"
#include "sessions/agent_hook.h"
#include "sessions/agent_mcp.h"
#include "workers/worker_entry.h"
#include "workers/worker_mailbox.h"

namespace {

// Inside a protected worker container the image runs its components by their paths in
// "/helpers": "/helpers/worker_entry", or a helper component with its configuration.
std::optional<int> worker_component(const std::vector<std::string>& args) {
  using namespace quorvel;
  // A path outside the folder is no component, and the empty result tells choose_mode to go on
  // with its own tests. The emptiness test comes first, because args[0] of an empty list must not
  // be read.
  if (args.empty() || !args[0].starts_with("/helpers/")) return std::nullopt;
  // The prefix is nine characters long, so "/helpers/agent_hook" leaves "agent_hook".
  auto name = args[0].substr(9);
  if (name == "worker_entry" && args.size() == 1) return workers::worker_entry::run();
  if (args.size() != 2) return std::nullopt;
  if (name == "agent_hook") return sessions::agent_hook::run(args[1]);
  if (name == "agent_metrics") return providers::agent_metrics::main(args[1]);
  if (name == "agent_mcp") return sessions::agent_mcp::run(args[1]);
  if (name == "worker_mailbox") return workers::worker_mailbox::client(args[1]);
  return std::nullopt;
}

// The first match wins. A helper path with an unknown name or a wrong number of arguments yields
// no status, so it falls through with the list unchanged to app::main.
int choose_mode(const std::vector<std::string>& args) {
  using namespace quorvel;
  if (auto status = worker_component(args)) return *status;
  if (!args.empty() && args[0] == "installation") return entry::run_installation({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "recovery") return entry::run_recovery({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "--component") {
    // The size is tested first, so args[1] is read only when three arguments exist.
    if (args.size() != 3 || (args[1] != "hook" && args[1] != "mcp" && args[1] != "metrics")) {
      std::fputs("Use --component hook|mcp|metrics CONFIG.\n", stderr);
      return 1;
    }
    if (args[1] == "hook") return sessions::agent_hook::run(args[2]);
    if (args[1] == "metrics") return providers::agent_metrics::main(args[2]);
    // Only "mcp" can reach this line, since the test above refused other names.
    return sessions::agent_mcp::run(args[2]);
  }
  return app::main(args);
}

}  // namespace

// The program's own path is dropped, so the modes see "installation" or "--component" at index 0.
// A standard exception from a mode becomes one line on stderr and exit status 1.
int main(int argc, char** argv) {
  try {
    return choose_mode(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

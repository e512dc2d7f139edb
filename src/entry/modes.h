#pragma once
// Entry functions of the modes other than the service. Each returns the process's
// exit status.
#include <string>
#include <vector>

namespace quorvel::entry {

// `installation` sub-commands: install, rollback, status.
int run_installation(const std::vector<std::string>& args);
// `recovery` sub-commands: create, inspect, restore.
int run_recovery(const std::vector<std::string>& args);
// `--component hook|mcp CONFIG`: a helper component that an agent tool starts (the
// composition root runs the metrics component itself).
int run_component(const std::string& kind, const std::string& config);

}  // namespace quorvel::entry

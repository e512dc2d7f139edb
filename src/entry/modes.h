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

}  // namespace quorvel::entry

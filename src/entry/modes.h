#pragma once
// Entry functions of the modes that later components provide. Each returns the
// process's exit status.
#include <string>
#include <vector>

namespace quorvel::entry {

int run_installation(const std::vector<std::string>& args);
int run_recovery(const std::vector<std::string>& args);
int run_component(const std::string& kind, const std::string& program, const std::string& config);

}  // namespace quorvel::entry

#pragma once
// The service mode: start-up, serving and shutdown.
#include <string>
#include <vector>

namespace quorvel::app {

// Parses the service's command line (everything after the program name), starts the
// service and serves until the owner's shutdown action (returns 0) or an interrupt (1).
int main(const std::vector<std::string>& args);

}  // namespace quorvel::app

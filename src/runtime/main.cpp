// bin/quorvel-runtime: our own runtime for the packaged helper scripts.
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/components.h"

// Looks up the helper named after --component in a fixed table and returns its exit status as the
// process's own. A usage mistake or an unknown stem gives 2 before a helper runs. A std::exception
// that escapes a helper is printed to standard error and gives 1.
int main(int argc, char** argv) {
  using Component = std::function<int(const std::vector<std::string>&)>;
  static const std::map<std::string, Component> components = {
      {"agent-process-bridge", quorvel::runtime::agent_process_bridge},
      {"evaluate-output", quorvel::runtime::evaluate_output},
      {"hive-bridge", quorvel::runtime::hive_bridge},
      {"mission-workflow", quorvel::runtime::mission_workflow},
      {"review-workflow", quorvel::runtime::review_workflow},
      {"secret-crypto", quorvel::runtime::secret_crypto},
      {"semantic-encoder", quorvel::runtime::semantic_encoder},
  };
  if (argc < 3 || std::string(argv[1]) != "--component") {
    std::fprintf(stderr, "Use --component STEM [ARGUMENTS].\n");
    return 2;
  }
  auto found = components.find(argv[2]);
  if (found == components.end()) {
    std::fprintf(stderr, "The helper %s is not built yet.\n", argv[2]);
    return 2;
  }
  try {
    // Drops the program name, the flag and the stem; when argc is 3 the range is empty.
    return found->second(std::vector<std::string>(argv + 3, argv + argc));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

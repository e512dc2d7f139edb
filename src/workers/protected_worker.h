#pragma once
// Protected worker containers: the network-free container in which the checks of a
// project whose worker policy is "protected" run.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::workers::protected_worker {

// The command that runs check `args` of run `rid` in `cwd` within `timeout` seconds, and
// the name of the validation container it starts (none on the host). Starts nothing.
// A run without project.json, or whose project's worker policy is not "protected", gets
// `args` unchanged and no container. Refuses (UserError) what a protected check cannot run.
std::pair<std::vector<std::string>, std::optional<std::string>> check_command(service::Runner& runner,
                                                                              const std::string& rid,
                                                                              const std::vector<std::string>& args,
                                                                              const std::filesystem::path& cwd,
                                                                              int timeout);

// Whether Docker answers for the installation's pinned worker image: `available` and
// `detail`. Never fails; every problem reads as not available.
Json diagnostics();

// Returns when a credential of the model provider is usable from protected workers;
// fails (UserError) otherwise. Refreshes no sign-in.
void credential(service::Runner& runner);

}  // namespace quorvel::workers::protected_worker

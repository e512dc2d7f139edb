#pragma once
// Programs the service starts and leaves to run on their own (the owner's local
// editor): nothing waits for them, reads their output or ends them, also not at shutdown.
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::platform::process {

// Starts `argv` (no shell) in `cwd` with the service's environment, its standard
// streams on the null device and no other descriptor of the service, in its own
// process group, and returns as soon as it runs; it is reaped when it ends. Throws
// Unavailable when it cannot be started.
void launch(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

}  // namespace quorvel::platform::process

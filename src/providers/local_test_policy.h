#pragma once
// The narrow local test command that a project's autonomy policy lets run unasked.
#include <filesystem>
#include <string>

namespace quorvel::providers::local_test_policy {

// True only for a local Node test command run in the working copy `workspace`; false
// for anything else, and when a folder or path cannot be resolved.
bool matches(const std::string& command, const std::filesystem::path& workspace);

}  // namespace quorvel::providers::local_test_policy

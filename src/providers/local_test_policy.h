#pragma once
// The narrow local test command that a project's autonomy policy lets run unasked:
// "node --test", alone or with one test file or the folder test inside the working
// copy, optionally after `cd "<the working copy>" && `, with `2>&1` and `| tail -N`.
#include <filesystem>
#include <string>

namespace quorvel::providers::local_test_policy {

// True only for that shape of `command` run in the working copy `workspace`; false
// for any other text or form, for a target outside the working copy or with a hidden
// component, and whenever a folder or path cannot be resolved. Reads no file content
// and runs nothing.
bool matches(const std::string& command, const std::filesystem::path& workspace);

}  // namespace quorvel::providers::local_test_policy

#pragma once
// The local project library (library.json) and the human-gated task queue (missions.json).
#include <filesystem>
#include <string>

#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::work {

// The library key of a folder: SHA-256 hex of its resolved absolute path.
std::string key(const std::filesystem::path& folder);

// The parsed library.json (key to entry); empty when the file does not exist.
Json library(service::Runner& runner);

// The parsed UTF-8 JSON file at `path`, or `fallback` when the file does not exist.
// A file that exists but cannot be read or parsed throws.
Json load(const std::filesystem::path& path, const Json& fallback);

// Pauses every queue mission (start-up).
void pause_all(service::Runner& runner);

// Records the project of `config` in the local project library under its library key.
void remember(service::Runner& runner, const Json& config);

}  // namespace quorvel::work

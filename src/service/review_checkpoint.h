#pragma once
// Review checkpoints are kept by the review workflow helper in review-workflows.db;
// the service only hands it one request and reads its QUORVEL_RESULT: line.
#include <filesystem>
#include <string>

#include "platform/json.h"

namespace quorvel::service {

// Runs the helper once (30 s at most) and returns the JSON value after "QUORVEL_RESULT:".
// Throws Unavailable "The saved review checkpoint is unavailable: " + the last 500 characters
// of its error output on a non-zero exit, Unavailable "The workflow did not return a
// checkpoint." without a result line, and a time-out error after 30 s.
Json checkpoint(const std::string& node, const std::filesystem::path& data, const std::string& rid,
                const std::string& action, const Json& outcome = nullptr);

}  // namespace quorvel::service

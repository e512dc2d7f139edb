#pragma once
// Which origin of the preview listener owns a preview path. Each connected project
// and each reviewed run gets a host of its own under ".localhost", so that their
// pages never share browser storage. These origins separate storage; they are no
// sandbox for hostile project code. Pure functions, safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::entry {

// A preview path without its leading and trailing "/", split at every "/"; inner empty
// segments stay, and an empty path gives one empty segment.
std::vector<std::string> path_segments(std::string_view path);

// "project-" + 32 hex digits of the SHA-256 of the resolved project path + ".localhost"
// for a path whose first segment is "project" (none without a project); "review-" + the
// canonical run id + ".localhost" for "/<run id>/..." and "/built/<run id>/..."; none
// for every other path. Never throws on a malformed run id.
std::optional<std::string> scope_host(std::string_view path,
                                      const std::optional<std::string>& project_path = std::nullopt);

struct OriginAction {
  std::string action;                // "allow", "redirect" or "reject"
  std::optional<std::string> target;  // "redirect" only: "http://" + scope host + ":" + port, no path
};

// Decides a preview request by its Host header (none when absent): on the loopback hosts
// "127.0.0.1:<port>" and "localhost:<port>" a path with an owner is redirected to it and
// any other path allowed; on its own scope host a path is allowed; anywhere else rejected.
// Comparisons are exact text, letter case and port included.
OriginAction origin_action(const std::optional<std::string>& host, int port, std::string_view path,
                           const std::optional<std::string>& project_path = std::nullopt);

// True when the Cookie header's "quorvel_legacy_preview" names the connected project's
// scope host: the owner chose the old shared origin for this very project.
bool legacy_storage_allowed(const std::optional<std::string>& cookie, const std::optional<std::string>& project_path);

}  // namespace quorvel::entry

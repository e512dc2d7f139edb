/*
 * Maps preview paths to per-owner hosts and judges a request's Host header against that mapping.
 * scope_host is the single source of host names: origin_action and legacy_storage_allowed both
 * compare with its result, so a change there moves them together.
 */
#include "entry/preview_origins.h"

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/uuid.h"

namespace quorvel::entry {

namespace {

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// The loop returns only after adding the last piece, so the result has at least one element and
// callers may read parts[0]. "/built//x/" gives "built", "", "x".
std::vector<std::string> path_segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::optional<std::string> scope_host(std::string_view path, const std::optional<std::string>& project_path) {
  const auto parts = path_segments(path);
  if (parts[0] == "project") {
    if (!present(project_path)) return std::nullopt;
    // Half the digest keeps the host label at 8 + 32 = 40 characters; all 64 digits would pass the
    // 63 that DNS allows.
    return "project-" + platform::crypto::sha256_hex(platform::files::resolved_text(*project_path)).substr(0, 32) + ".localhost";
  }
  std::string candidate = parts[0];
  if (parts[0] == "built") {
    if (parts.size() < 2) return std::nullopt;
    candidate = parts[1];
  }
  if (!platform::uuid::valid(candidate)) return std::nullopt;
  return "review-" + platform::uuid::canonical(candidate) + ".localhost";
}

OriginAction origin_action(const std::optional<std::string>& host, int port, std::string_view path,
                           const std::optional<std::string>& project_path) {
  const auto expected = scope_host(path, project_path);
  const std::string suffix = ":" + std::to_string(port);
  // Loopback is tested first: with port 8080 and a connected project, "/project/a" on
  // "localhost:8080" redirects to the project's host, where the same path is then allowed.
  if (host && (*host == "127.0.0.1" + suffix || *host == "localhost" + suffix)) {
    if (!expected) return {"allow", std::nullopt};
    return {"redirect", "http://" + *expected + suffix};
  }
  if (expected && host && *host == *expected + suffix) return {"allow", std::nullopt};
  return {"reject", std::nullopt};
}

bool legacy_storage_allowed(const std::optional<std::string>& cookie, const std::optional<std::string>& project_path) {
  if (!present(project_path)) return false;
  const auto cookies = platform::http::parse_cookies(cookie.value_or(""));
  const auto found = cookies.find("quorvel_legacy_preview");
  return found != cookies.end() && found->second == scope_host("/project/", project_path);
}

}  // namespace quorvel::entry

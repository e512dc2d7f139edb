#pragma once
// Inside a protected worker container: the HTTP listener on 127.0.0.1 port 8091 through
// which the hook, MCP and metrics components and the agent tool's model calls reach
// the host. Each call becomes one mailbox request; the answer's status, content type
// and body go back to the caller. The container has no network of its own.
#include <filesystem>
#include <memory>

#include "platform/http.h"

namespace quorvel::workers::worker_gateway {

inline constexpr int PORT = 8091;

// The answer to one call, through the mailbox folder `channel`: 404 for a route the
// host never serves, 504 when the host gave no answer in time.
platform::http::Response answer(const std::filesystem::path& channel, platform::http::Request& request);

// Listens on 127.0.0.1:8091 for `channel` until the returned server is closed.
std::unique_ptr<platform::http::Server> listen(const std::filesystem::path& channel);

}  // namespace quorvel::workers::worker_gateway

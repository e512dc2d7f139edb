#pragma once
// The separate-origin preview listener on the service port plus one.
#include <filesystem>
#include <memory>

#include "platform/http.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::shared {

// Sets runner.preview_port, binds 127.0.0.1:port with the preview handler and serves
// on a thread of its own. Throws Unavailable when the port cannot be bound.
std::unique_ptr<platform::http::Server> start_preview_server(service::Runner& runner,
                                                             const std::filesystem::path& production, int port);

}  // namespace quorvel::shared

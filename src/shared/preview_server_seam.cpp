#include "service/runner.h"
#include "shared/preview_server.h"

namespace quorvel::shared {

// The preview listener comes with the shared file records component.
std::unique_ptr<platform::http::Server> start_preview_server(service::Runner& runner, const std::filesystem::path&,
                                                             int port) {
  runner.preview_port = port;
  return nullptr;
}

}  // namespace quorvel::shared

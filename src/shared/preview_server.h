#pragma once
// The separate-origin preview listener on the service port plus one: read-only, with
// no route that changes anything. It serves the connected project's files, review
// candidates and frozen build previews on origins of their own, the interface's static
// files, a read-only /api/state and the storage switch of the legacy shared origin.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::shared {

struct PreviewFile {
  std::string bytes;
  std::string type;  // the extension table's type, "application/octet-stream" when unknown
};

// One file of a run's frozen static build preview, for the decoded request path
// "/built/<run id>/<relative path>". Serves only a file listed in static-preview.json,
// whose own digest matches the manifest's previewSHA256, that stays inside the
// run's static-preview folder, is a regular file and no link, and still has its listed
// digest. UserError for every refusal, FolderUnavailable for a missing folder or file,
// NotFound for a missing key.
PreviewFile preview_file(service::Runner& runner, std::string_view path);

// The preview request handler. It keeps no state between requests: every request reads
// the project configuration, the folders and the run store afresh.
class Preview {
 public:
  // `runner` must outlive the handler; `port` is the listener's own port.
  Preview(service::Runner& runner, std::filesystem::path production, int port);

  // Every request: GET through the route table, HEAD as a static file of `production`,
  // POST refused with 403 "Preview only. Open the main world to manage tasks.".
  platform::http::Response operator()(platform::http::Request& request) const;

  platform::http::Response do_GET(const platform::http::Request& request) const;

 private:
  platform::http::Response storage_switch(const platform::http::Request& request, const std::string& path,
                                          const std::optional<std::string>& project_path, bool local_origin) const;
  platform::http::Response state() const;
  platform::http::Response built(const std::string& path) const;
  platform::http::Response project_file(const std::vector<std::string>& bits, const std::string& path,
                                        const std::optional<std::string>& project, bool legacy) const;
  platform::http::Response review_file(const std::vector<std::string>& bits) const;
  platform::http::Response interface_file(const platform::http::Request& request, const std::string& path) const;

  service::Runner& runner_;
  std::filesystem::path production_;
  int port_;
};

// The preview listener's threads and the headers that close every answer, error answers included.
platform::http::ServerOptions preview_options();

// Sets runner.preview_port, binds 127.0.0.1:port with the preview handler and serves
// on a thread of its own. Throws Unavailable when the port cannot be bound.
std::unique_ptr<platform::http::Server> start_preview_server(service::Runner& runner,
                                                             const std::filesystem::path& production, int port);

}  // namespace quorvel::shared

// The resource listing and the frozen preview reader come with the project resources
// component. Until then evidence that needs them cannot be verified, so an apply that
// depends on it is refused.
#include "platform/errors.h"
#include "project/project_resources.h"

namespace quorvel::project {

Json resources(const fs::path&, bool) { throw Unavailable("Read-only project resources cannot be verified yet."); }

PreviewFile preview_file(service::Runner&, std::string_view) {
  throw Unavailable("Saved preview files cannot be verified yet.");
}

}  // namespace quorvel::project

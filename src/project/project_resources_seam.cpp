// The resource listing, the frozen preview reader and the capability report come with the
// project profiles component. Until then evidence that needs them cannot be verified, so
// an apply that depends on it is refused, and the report says the folder is not checked.
#include "platform/errors.h"
#include "project/project_resources.h"

namespace quorvel::project {

std::map<std::string, std::string> resources(const std::filesystem::path&, bool) {
  throw Unavailable("Read-only project resources cannot be verified yet.");
}

std::pair<std::string, std::string> preview_file(service::Runner&, const std::string&) {
  throw Unavailable("Saved preview files cannot be verified yet.");
}

Json capabilities(const Json&) {
  return {{"ready", false}, {"errors", Json::array({"The capability report is not available yet."})}};
}

}  // namespace quorvel::project

#include "platform/errors.h"
#include "platform/files.h"
#include "service/runner.h"
#include "team/organization.h"
#include "work/local_alpha.h"

namespace quorvel::team {

// Until the team registry component lands: the saved document as it stands, without
// the built-in team or its upgrade; a project without a saved document is refused.
Json registry(service::Runner& runner, const Json& config, bool) {
  auto file = runner.data / "organizations" / (work::key(config.at("path").get<std::string>()) + ".json");
  auto text = platform::files::read_file_if_exists(file);
  if (!text) throw Unavailable("The team registry is not available in this version.");
  return platform::parse_json(*text);
}

}  // namespace quorvel::team

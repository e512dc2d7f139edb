// The provider settings component fills the defaults in full; the connected folder
// reads only `provider`.
#include "platform/files.h"
#include "providers/provider_settings.h"
#include "service/runner.h"

namespace quorvel::providers {

Json read(service::Runner& runner) {
  auto text = platform::files::read_file_if_exists(runner.data / "provider-settings.json");
  return text ? platform::parse_json(*text) : Json{{"provider", "claude"}};
}

}  // namespace quorvel::providers

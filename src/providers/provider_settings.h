#pragma once
// The installation-wide provider settings (provider-settings.json in the data folder).
#include "platform/json.h"

namespace quorvel::service {
class Runner;
}

namespace quorvel::providers {

// The parsed settings, or a copy of the defaults (provider "claude") when the file does not exist.
Json read(service::Runner& runner);

}  // namespace quorvel::providers

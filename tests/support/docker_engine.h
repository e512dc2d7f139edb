#pragma once
// Whether the tests can use a real Docker engine: `make test` runs the suite through
// scripts/with-docker-engine, which starts a private engine when none answers and
// sets QUORVEL_DOCKER_UNAVAILABLE with the reason when none can start.
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/process.h"

namespace quorvel::testing {

// Why the real engine cannot be used here; empty when it answers.
inline std::string docker_engine_missing() {
  if (const char* reason = std::getenv("QUORVEL_DOCKER_UNAVAILABLE")) return reason;
  auto docker = platform::process::which("docker");
  if (!docker) return "docker is not on the search path";
  try {
    if (platform::process::run({docker->string(), "info"}, "", std::chrono::seconds(20)).status == 0) return "";
  } catch (const std::exception&) {
  }
  return "no Docker engine answers; run the tests through `make test` or scripts/with-docker-engine";
}

}  // namespace quorvel::testing

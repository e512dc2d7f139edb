#pragma once
// The real Docker engine and the test build's worker image, for the components that run
// git, python3 or a task's checks in throw-away containers of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/docker_engine.h"
#include "workers/protected_worker.h"

namespace quorvel::testing {

// The pinned worker image's id; empty, with `why` saying why, when there is none to use.
inline std::string worker_image(std::string& why) {
  why = docker_engine_missing();
  if (!why.empty()) return "";
  if (const char* missing = std::getenv("QUORVEL_WORKER_IMAGE_UNAVAILABLE")) {
    why = missing;
    return "";
  }
  auto check = workers::protected_worker::diagnostics();
  if (check["available"] != true) {
    why = "the test worker image is not built: " + check.dump();
    return "";
  }
  return check["image"].get<std::string>();
}

class WorkerImage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    image_ = worker_image(why);
    if (image_.empty()) GTEST_FAIL() << why;
  }
  std::string image_;
};

}  // namespace quorvel::testing

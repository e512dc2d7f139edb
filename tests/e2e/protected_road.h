#pragma once
// A protected project through the running service: the provider stand-in and its
// credential in place before the service starts, the real Docker engine and test worker
// image, and the owner's protection saves. Containers the test started go at its end.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/agent_fixture.h"
#include "e2e/provider_first.h"
#include "platform/process.h"
#include "support/docker_engine.h"

namespace quorvel::testing {

inline std::string docker() { return platform::process::which("docker").value_or("docker").string(); }

inline platform::process::Result docker_run(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {docker()};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::process::run(argv, "", std::chrono::seconds(60));
}

inline bool container_exists(const std::string& name) { return docker_run({"inspect", name}).status == 0; }

class ProtectedRoad : public ProviderFirst, public AgentRoad {
 protected:
  void SetUp() override {
    if (auto missing = docker_engine_missing(); !missing.empty()) FAIL() << missing;
    if (const char* missing = std::getenv("QUORVEL_WORKER_IMAGE_UNAVAILABLE")) FAIL() << missing;
  }
  void TearDown() override {
    for (const auto& sid : started_) docker_run({"rm", "--force", "quorvel-worker-" + sid});
  }
  Json protection() { return service_->get("/api/project-protection").json(); }
  HttpAnswer protect(const Json& body) {
    Json request = body;
    request["projectPath"] = path_;
    return service_->post("/api/project-protection", request);
  }
  // The fake agent's script, read in the container from its working copy.
  void container_script(const std::vector<std::string>& lines) {
    std::ofstream out(project_ / "fake-agent-script.txt");
    out << "log /workspace/fake-agent.log\n";
    for (const auto& line : lines) out << line << "\n";
  }
  std::string open() {
    auto sid = start();
    started_.push_back(sid);
    return sid;
  }
  std::vector<Json> container_log(const std::string& sid, const std::string& step) {
    return fake_agent_log(project_ / ".quorvel" / "workspaces" / sid / "fake-agent.log", step);
  }
  std::vector<std::string> started_;
};

}  // namespace quorvel::testing

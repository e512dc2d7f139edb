// The command sandbox through the running service and the real Docker engine that
// `make test` provides: the owner switches it on and sees the engine ready, an agent's
// `sandbox_exec` runs in a container, and a command cut short by a killed service
// needs attention after the restart.
#include <signal.h>

#include <future>

#include "e2e/agent_fixture.h"
#include "platform/process.h"
#include "support/docker_engine.h"

namespace quorvel::testing {
namespace {

class SandboxRoad : public AgentRoad {
 protected:
  ~SandboxRoad() override {
    // A container of the killed service ends by its own timer; none is left behind.
    if (auto docker = platform::process::which("docker"))
      for (const auto& id : started_)
        platform::process::run({docker->string(), "rm", "--force", "quorvel-check-" + id}, "", 20s);
  }
  Json sandbox() {
    auto answer = service_->get("/api/sandbox");
    if (answer.status != 200) throw std::runtime_error(answer.body);
    return answer.json();
  }
  std::vector<std::string> started_;
};

TEST_F(SandboxRoad, AgentsRunCommandsAndAKilledServiceLeavesTheRunForAttention) {
  const auto missing = docker_engine_missing();
  ASSERT_TRUE(missing.empty()) << "The Docker engine is needed here: " << missing;
  auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << service_->errors();
  auto off = tool(sid, "sandbox_exec", {{"commandId", platform::uuid::v4()}, {"command", {"true"}}});
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.json()["error"], "Enable isolated command checks for this project before using this tool.");

  auto saved = service_->post("/api/sandbox", Json{{"projectPath", path_}, {"enabled", true}, {"version", 0}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["version"], 1);
  auto view = sandbox();
  EXPECT_EQ(view["enabled"], true);
  EXPECT_EQ(view["dockerInstalled"], true);
  EXPECT_EQ(view["health"], (Json{{"available", true}, {"image", "quorvel-check-sandbox:1"},
                                  {"detail", "Pinned image is ready."}}));

  auto ran = tool(sid, "sandbox_exec", {{"commandId", platform::uuid::v4()}, {"command", {"sh", "-c", "echo hi; exit 3"}}});
  ASSERT_EQ(ran.status, 200) << ran.body << service_->errors();
  auto answer = ran.json();
  EXPECT_EQ(answer["status"], "failed") << answer;
  EXPECT_EQ(answer["result"]["exitCode"], 3);
  EXPECT_EQ(answer["result"]["stdout"], "hi\n");
  EXPECT_EQ(answer["result"]["network"], "none");

  const auto id = platform::uuid::v4();
  started_.push_back(id);
  auto running = std::async(std::launch::async, [&] {
    return tool(sid, "sandbox_exec", {{"commandId", id}, {"command", {"sleep", "60"}}, {"timeoutSeconds", 60}});
  });
  ASSERT_TRUE(eventually([&] { return column("SELECT status AS value FROM sandbox_runs WHERE id=?", id) == "running"; }));
  service_->process().signal(SIGKILL);
  service_->wait();
  running.wait();
  service_->start();
  service_->sign_in();
  auto runs = sandbox()["runs"];
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0]["id"], id);
  EXPECT_EQ(runs[0]["status"], "needs_attention");
  EXPECT_EQ(runs[0]["result"]["detail"],
            "Service restarted during a command. No automatic replay. The container has its own 120-second maximum "
            "timer.");
}

}  // namespace
}  // namespace quorvel::testing

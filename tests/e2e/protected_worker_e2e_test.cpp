// A protected project through the running service: the owner saves the protected
// policy, a session's agent tool (the fake agent, as the test image's claude) runs in a
// real network-free container of the test worker image, and every call it makes passes
// the mailbox to the host broker; start-up removes this installation's containers left
// behind and an interrupted session reopens only after the owner's review.
#include <gtest/gtest.h>

#include "e2e/protected_road.h"
#include "platform/crypto.h"

namespace quorvel::testing {
namespace {

class ProtectedWorker : public ProtectedRoad {};

TEST_F(ProtectedWorker, a_protected_session_runs_in_a_network_free_container_and_reaches_out_only_by_the_mailbox) {
  // Written before the session opens, because the agent reads the script from its own working copy
  // of the project. The two lines ask for one model call and one tool call, which is why each log
  // below must hold exactly one entry.
  container_script({"model {\"model\":\"m\",\"max_tokens\":5,\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}",
                    "mcp report {\"summary\":\"done in the container\",\"commandId\":\"00000000-0000-4000-8000-000000000001\"}"});
  EXPECT_EQ(protection()["version"], 0);
  // A save names the version it was based on: 0 while nothing has been saved, and 1 once this one
  // is accepted.
  auto saved = protect({{"action", "save"}, {"version", 0}, {"mode", "protected"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["version"], 1);
  EXPECT_EQ(saved.json()["worker"]["available"], true);

  auto sid = open();
  auto name = "quorvel-worker-" + sid;
  // The start request can be answered before Docker has created the container, so its presence is
  // polled.
  ASSERT_TRUE(eventually([&] { return container_exists(name); }, 120s)) << service_->errors();
  // docker inspect prints an array with one element for each name asked for, hence the [0].
  auto inspected = platform::parse_json(docker_run({"inspect", name}).out)[0];
  auto labels = inspected["Config"]["Labels"];
  EXPECT_EQ(labels["com.quorvel.worker.session"], sid);
  // The label is a hash of the data folder's canonical path, so services with different data
  // folders can share one engine and still tell their containers apart.
  EXPECT_EQ(labels["com.quorvel.worker.installation"],
            platform::crypto::sha256_hex(fs::canonical(service_->data()).string()));
  EXPECT_EQ(inspected["HostConfig"]["NetworkMode"], "none");
  // A service run by root gives its worker the fixed user 1000:1000, so the agent is not root in
  // the container. Otherwise the worker takes the service's own user and group, for example
  // 1001:1001.
  EXPECT_EQ(inspected["Config"]["User"], ::geteuid() == 0 ? "1000:1000"
                                                          : std::to_string(::getuid()) + ":" + std::to_string(::getgid()));
  auto hook = platform::parse_json(
      platform::files::read_file(service_->data() / "protected-workers" / sid / "config" / "hook.json"));
  EXPECT_EQ(hook["token"], "cell-private");
  // With network mode none a container has only its own loopback, so this address leads to a
  // listener inside the container, not to the host.
  EXPECT_EQ(hook["url"], "http://127.0.0.1:8091/api/agent-hook");

  // The trust screen and SessionStart went through the container's hook component.
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; }, 180s))
      << view(sid).dump().substr(0, 6000) << service_->errors() << docker_run({"logs", name}).out;
  message(sid, "Check the project.");
  // The session was already idle before the message, so waiting for idle again could succeed at
  // once. A Stop entry in the log shows that the agent's turn has ended, and the model and tool
  // entries can then be read.
  auto stopped = [&] {
    for (const auto& entry : container_log(sid, "hook"))
      if (entry["name"] == "Stop") return true;
    return false;
  };
  ASSERT_TRUE(eventually(stopped, 180s)) << service_->errors();
  auto model = container_log(sid, "model");
  ASSERT_EQ(model.size(), 1u);
  EXPECT_EQ(model[0]["status"], 200) << model[0].dump();
  auto requests = provider.requests();
  ASSERT_FALSE(requests.empty());
  auto headers = requests.back()["headers"];
  EXPECT_EQ(headers["x-api-key"], "host-secret");
  EXPECT_EQ(headers["anthropic-version"], "2023-06-01");
  EXPECT_EQ(headers["anthropic-beta"], "fake-beta");
  EXPECT_FALSE(headers.contains("x-other"));
  auto mcp = container_log(sid, "mcp");
  ASSERT_EQ(mcp.size(), 1u);
  // The tool gate's own answer: this session has no delegating parent.
  EXPECT_NE(mcp[0].dump().find("no delegating parent"), std::string::npos) << mcp[0].dump() << service_->errors();
  EXPECT_TRUE(eventually([&] { return status(sid) == "idle"; }, 60s));

  auto closed = act("control", {{"sessionId", sid}, {"control", "close"}});
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_TRUE(eventually([&] { return !container_exists(name); }, 60s));
  // A closed session stays listed with the mode it ran in, although its container is gone.
  EXPECT_EQ(protection()["sessions"][0]["mode"], "protected");
}

TEST_F(ProtectedWorker, after_a_crash_the_session_is_interrupted_its_container_gone_and_it_reopens_only_after_review) {
  container_script({});
  ASSERT_EQ(protect({{"action", "save"}, {"version", 0}, {"mode", "protected"}}).status, 200);
  auto sid = open();
  auto name = "quorvel-worker-" + sid;
  ASSERT_TRUE(eventually([&] { return container_exists(name); }, 120s)) << service_->errors();
  // A container of another data folder under a name of its own keeps running.
  auto image = platform::parse_json(platform::files::read_file(installation() / "runtime" / "worker-profile.json"))["image"];
  auto stranger = "quorvel-worker-stranger-" + sid;
  // TearDown puts "quorvel-worker-" before each entry, so this one yields exactly the stranger's
  // name and the container is removed even if the test fails.
  started_.push_back("stranger-" + sid);
  // The stranger carries the same session label and name prefix and differs in its installation
  // label, so start-up must choose what to remove by installation. An unstarted container is
  // enough, since inspect finds it too.
  ASSERT_EQ(docker_run({"create", "--name", stranger, "--label", "com.quorvel.worker.session=" + sid, "--label",
                        "com.quorvel.worker.installation=" + std::string(64, '0'), image.get<std::string>()})
                .status,
            0);

  // SIGKILL leaves the service no chance to tidy up, so the container and the session's rows are
  // still there for the next start to deal with.
  service_->process().signal(SIGKILL);
  service_->wait();
  {
    Connection c(service_->data() / "agent-sessions.sqlite3");
    // Added while the service is down, this message of uncertain delivery gives the recovery
    // something to list. The block closes the connection before the service opens the database
    // again.
    c.run("INSERT INTO messages(id,session_id,body,source,status,created) VALUES('left','" + sid +
          "','hi','user','uncertain','t')");
  }
  service_->start();
  service_->sign_in();
  Connection c(service_->data() / "agent-sessions.sqlite3");
  EXPECT_EQ(c.query_one("SELECT status FROM protected_sessions WHERE session_id=?", {sid})->text("status"), "interrupted");
  EXPECT_EQ(c.query_one("SELECT status FROM sessions WHERE id=?", {sid})->text("status"), "interrupted");
  // Checked without polling: the leftover container must already be gone when start-up and sign-in
  // have finished.
  EXPECT_FALSE(container_exists(name));
  EXPECT_TRUE(container_exists(stranger));

  auto resumed = act("start", {{"agentId", "quorvel-coding-ada"}, {"resumeSessionId", sid}});
  EXPECT_EQ(resumed.status, 409);
  EXPECT_EQ(resumed.json()["error"],
            "Review interrupted delivery and remote receipts in Project protection before reopening. Nothing will be "
            "replayed automatically.");
  auto recovery = protection()["sessions"][0]["recovery"];
  EXPECT_EQ(recovery["messages"], Json::parse(R"([{"id":"left","status":"uncertain"}])"));
  // The fingerprint is sent back just as it was read, which ties the review to the recovery state
  // the owner was shown.
  auto reviewed = protect({{"action", "review-recovery"}, {"sessionId", sid}, {"fingerprint", recovery["fingerprint"]},
                           {"note", "0123456789"}});
  ASSERT_EQ(reviewed.status, 200) << reviewed.body;
  EXPECT_EQ(reviewed.json()["sessions"][0]["recovery"]["reviewed"], true);
  // The same request that was refused above now succeeds. The new container takes the old name,
  // which Docker allows only because the earlier one was removed.
  auto reopened = act("start", {{"agentId", "quorvel-coding-ada"}, {"resumeSessionId", sid}});
  EXPECT_EQ(reopened.status, 200) << reopened.body;
  EXPECT_TRUE(eventually([&] { return container_exists(name); }, 120s)) << service_->errors();
}

// An installation of the same executables whose worker profile names an image the
// engine does not hold: protection cannot be saved, and no host fallback is offered.
TEST(ProtectedWorkerImage, a_protected_save_is_refused_while_the_pinned_image_is_absent) {
  TempFolder folder;
  auto install = folder.path() / "install";
  fs::create_directories(install / "bin");
  fs::create_directories(install / "runtime");
  // Hard links give the new installation the same executables without copying them. They work only
  // within one file system, and create_hard_link throws otherwise.
  for (const char* program : {"quorvel-service", "quorvel-runtime"})
    fs::create_hard_link(installation() / "bin" / program, install / "bin" / program);
  // The profile has the form of a Docker image ID, "sha256:" and 64 hex digits, so the refusal
  // below is about the image being absent and not about a malformed name.
  std::ofstream(install / "runtime" / "worker-profile.json") << R"({"image": "sha256:)" << std::string(64, '0') << "\"}";
  fs::create_directories(folder.path() / "project");
  std::ofstream(folder.path() / "project" / "app.js") << "1;\n";
  ServiceProcess service({}, std::nullopt, install);
  service.sign_in();
  auto path = service.connect(folder.path() / "project");
  auto view = service.get("/api/project-protection").json();
  EXPECT_EQ(view["worker"], Json({{"available", false}, {"image", "sha256:" + std::string(64, '0')}, {"network", "none"}}));
  auto refused = service.post("/api/project-protection",
                              {{"action", "save"}, {"version", 0}, {"mode", "protected"}, {"projectPath", path}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "The pinned protected worker image is not ready. No host fallback is allowed.");
  // The refused save left the version at 0, so the host-mode save below may still name 0 and
  // becomes version 1. Host mode does not need the image.
  EXPECT_EQ(service.get("/api/project-protection").json()["version"], 0);
  EXPECT_EQ(service.post("/api/project-protection",
                         {{"action", "save"}, {"version", 0}, {"mode", "host"}, {"projectPath", path}})
                .json()["version"],
            1);
}

}  // namespace
}  // namespace quorvel::testing

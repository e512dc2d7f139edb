// The owner's view of the agent processes that really run, asked of the terminal
// bridge that already runs, and the set-up check list, through the real service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/agent_fixture.h"
#include "platform/http.h"

namespace quorvel::testing {
namespace {

using ProcessObservation = AgentRoad;

// Asks a running service over HTTP which agent processes exist and which set-up steps are done,
// and compares the JSON it answers. The fixture supplies the service, the project and the scripted
// agent. The first test starts no agent, the second starts one and waits until it is idle before
// looking, and the last deletes the project folder between two requests.
constexpr const char* UNAVAILABLE = "The process owner is unavailable. Saved session status is not a process observation.";

TEST_F(ProcessObservation, WithoutABridgeNothingIsStartedAndTheSavedStatusIsNoObservation) {
  const auto answer = service_->get("/api/agent-processes");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto observed = answer.json();
  EXPECT_EQ(observed["available"], false);
  EXPECT_EQ(observed["processes"], Json::array());
  EXPECT_EQ(observed["detail"], UNAVAILABLE);
  EXPECT_TRUE(observed["observedAt"].is_string());
  // Asking started no bridge: still nothing to observe.
  EXPECT_EQ(service_->get("/api/agent-processes").json()["available"], false);
  // Both filters are refused even though there is no process to report. The added slash still
  // names the same folder, but its text differs from path_, and a fresh random UUID belongs to no
  // session.
  const struct {
    std::string query;
    std::string error;
  } refusals[] = {
      {"?projectPath=" + platform::http::percent_encode(path_ + "/"), "The selected project changed."},
      {"?sessionId=" + platform::uuid::v4(), "This session does not belong to the selected project."},
  };
  for (const auto& refusal : refusals) {
    const auto refused = service_->get("/api/agent-processes" + refusal.query);
    EXPECT_EQ(refused.status, 409) << refusal.query;
    EXPECT_EQ(refused.json()["error"], refusal.error) << refusal.query;
  }
  // An empty projectPath counts as no filter, so it is not refused as a changed project.
  EXPECT_EQ(service_->get("/api/agent-processes?projectPath=").status, 200);
}

TEST_F(ProcessObservation, ARunningAgentIsReportedWithItsLiveControls) {
  script({"trust exit"});
  const auto sid = start();
  ASSERT_TRUE(eventually([&] { return status(sid) == "idle"; })) << status(sid) << service_->errors();
  const auto observed = service_->get("/api/agent-processes?sessionId=" + sid).json();
  ASSERT_EQ(observed["available"], true) << observed.dump();
  ASSERT_EQ(observed["processes"].size(), 1u) << observed.dump();
  const auto& process = observed["processes"][0];
  EXPECT_EQ(process["sessionId"], sid);
  EXPECT_EQ(process["agentId"], "quorvel-coding-ada");
  EXPECT_EQ(process["savedStatus"], "idle");
  EXPECT_EQ(process["stateMismatch"], false);
  EXPECT_TRUE(process["pid"].is_number()) << process.dump();
  EXPECT_EQ(process["command"].get<std::string>().find('/'), std::string::npos);
  ASSERT_TRUE(process["controls"].is_object()) << process.dump();
  // The expected names are not in alphabetical order, so this comparison pins the order in which
  // the service writes the keys as well as the set of them.
  std::vector<std::string> keys;
  for (const auto& [key, value] : process["controls"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"paused", "halted", "autoDeliveryPaused", "gatedTools", "pendingSteers"}));
  // rfind with position 0 can match only at the start, so this checks the opening sentence and
  // leaves the rest of the text free.
  EXPECT_EQ(observed["detail"].get<std::string>().rfind("Observed from the existing PTY owner.", 0), 0u);
}

TEST_F(ProcessObservation, TheSetUpCheckListInHostModeHasFiveItems) {
  const auto readiness = service_->get("/api/setup-readiness").json();
  EXPECT_EQ(readiness["mode"], "host");
  EXPECT_EQ(readiness["project"]["path"], path_);
  std::vector<std::string> ids;
  for (const auto& item : readiness["checks"]) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"project", "provider", "worker", "editor", "git"}));
  EXPECT_EQ(readiness["checks"][0]["status"], "ready");
  // The worker image is optional in host mode; the test set-up may have built it.
  EXPECT_THAT(readiness["checks"][2]["status"].get<std::string>(), ::testing::AnyOf("optional", "ready"));
  EXPECT_EQ(readiness["providerVerified"], false);
  // The service keeps running while its project folder goes, so the second answer must come from a
  // new look at the disk, not from the first one.
  fs::remove_all(project_);
  const auto gone = service_->get("/api/setup-readiness").json();
  EXPECT_EQ(gone["checks"][0]["status"], "needs-action");
  EXPECT_EQ(gone["prerequisitesReady"], false);
}

}  // namespace
}  // namespace quorvel::testing

// The owner's views through the real service announce only what this build can do: a
// capability whose component is still a seam reads false, so the browser offers no
// control that could only fail.
#include <gtest/gtest.h>

#include "e2e/service_fixture.h"
#include "support/project_seed.h"

namespace quorvel::testing {
namespace {

TEST(HonestViews, CapabilitiesOfSeamsReadFalse) {
  ServiceProcess service;
  service.sign_in();
  TempFolder project;
  write_text(project / "index.html", "<h1>Home</h1>");
  service.connect(project.path());

  const auto sessions = service.get("/api/agent-sessions").json();
  for (const char* seam : {"sharedHires", "processObservation", "commandHistory"})
    EXPECT_EQ(sessions[seam], false) << seam;
  for (const char* built : {"operationInsights", "goalManagement", "autonomyPolicies", "closingTime", "usageBudgets",
                            "providerSettings", "serviceIntegrations", "individualToolBlocks", "terminalRedraw",
                            "githubIntake", "loopGuard", "sandboxCommands", "documentLibrary"})
    EXPECT_EQ(sessions[built], true) << built;

  const auto missions = service.get("/api/durable-missions").json();
  EXPECT_EQ(missions["parallelReviewRepair"], false);
  for (const char* built : {"reviewRevisions", "followUpDrafts", "effectReconciliation", "alternativeReview",
                            "conditionalSteps", "immutableArtifacts"})
    EXPECT_EQ(missions[built], true) << built;

  EXPECT_EQ(service.get("/api/goals").json()["followUpRecovery"], false);
  const auto webhooks = service.get("/api/automations").json()["webhooks"];
  EXPECT_EQ(webhooks["lifecycle"], true);
  EXPECT_EQ(webhooks["inputMappings"], true);
  EXPECT_EQ(service.get("/api/organization").json()["teamManagement"]["departmentEditing"], true);
}

}  // namespace
}  // namespace quorvel::testing

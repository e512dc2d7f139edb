// Job folders, stages and the owner's cancellation request.
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "project/project_fixture.h"
#include "project/project_jobs.h"
#include "shared/coding_tasks.h"
#include "service/connected_project.h"

namespace quorvel::project {
namespace {

// Runs are inserted straight into the store, so a test can begin from any kind and status without
// a worker having brought the run there.
class JobStages : public ProjectFixture {
 protected:
  std::string add_run(const std::string& kind, const std::string& status) {
    const auto rid = platform::uuid::v4();
    store->db([&](platform::sqlite::Connection& c) {
      c.run("INSERT INTO runs(id,command_id,kind,title,status,created) VALUES(?,?,?,?,?,?)",
            {rid, platform::uuid::v4(), kind, "Task", status, service::now()});
    });
    // The folder is made along with the row because stage leaves progress.json in it and cancel
    // leaves cancel.json.
    fs::create_directories(data / "runs" / rid);
    return rid;
  }
};

TEST_F(JobStages, OnlyACanonicalIdNamesAJobFolder) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(service::folder_for(*runner, id), data / "runs" / id);
  EXPECT_FALSE(fs::exists(data / "runs" / id));  // nothing is created
  // The uppercase, braced, undashed and urn forms all spell the same UUID as id, so accepting them
  // would give one run several names. The others are empty, climb out of the folder, or end in a
  // NUL byte that a C path call would cut off, turning a different string into a valid id.
  for (const std::string& bad : {std::string(""), std::string(".."), std::string("../runs"), std::string("run-1"),
                                std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"), std::string("{" + id + "}"),
                                std::string("0f8fad5bd9cb469fa16570867728950e"), id + "/..", id + std::string(1, '\0'),
                                "urn:uuid:" + id})
    EXPECT_THROW(service::folder_for(*runner, bad), UserError) << bad;
}

TEST_F(JobStages, StagesSetStatusLabelsAndEvents) {
  const auto rid = add_run("project", "queued");
  stage(*runner, rid, "coding", "Ada is preparing.");
  Json row = shared::record(*runner, rid);
  EXPECT_EQ(row["status"], "preparing");
  EXPECT_EQ(row["coding"], "Working");
  EXPECT_EQ(row["testing"], "Idle");
  EXPECT_EQ(last_event(rid), Json({{"type", "project.coding"}, {"summary", "Ada is preparing."}}));
  const Json progress = platform::parse_json(testing::read_text(data / "runs" / rid / "progress.json"));
  EXPECT_EQ(progress["stage"], "coding");
  EXPECT_EQ(progress["summary"], "Ada is preparing.");
  EXPECT_TRUE(progress.contains("updated"));

  // With the checks stage and true as the last argument, the two labels trade places: coding goes
  // from Working to Waiting, testing from Idle to Testing, and the status moves from preparing to
  // testing.
  stage(*runner, rid, "checks", "Scout is running the configured checks.", true);
  row = shared::record(*runner, rid);
  EXPECT_EQ(row["status"], "testing");
  EXPECT_EQ(row["coding"], "Waiting");
  EXPECT_EQ(row["testing"], "Testing");
  EXPECT_EQ(last_event(rid)["type"], "project.checks");
}

// The marker is the cancel.json file that cancel leaves in the run's folder. stage has to look for
// it before writing anything, so the progress file, the event list and the row all still show the
// snapshot stage after the throw.
TEST_F(JobStages, AStageAfterTheMarkerChangesNothing) {
  const auto rid = add_run("project", "preparing");
  stage(*runner, rid, "snapshot", "Saving.");
  const auto before = testing::read_text(data / "runs" / rid / "progress.json");
  EXPECT_EQ(cancel(*runner, rid), Json({{"cancellationRequested", true}}));
  EXPECT_EQ(cancel(*runner, rid), Json({{"cancellationRequested", true}}));  // one marker, same answer
  EXPECT_THROW(stage(*runner, rid, "coding", "Later."), Cancelled);
  EXPECT_EQ(testing::read_text(data / "runs" / rid / "progress.json"), before);
  EXPECT_EQ(last_event(rid)["type"], "project.snapshot");
  EXPECT_EQ(shared::record(*runner, rid)["status"], "preparing");  // the worker records the end
}

TEST_F(JobStages, CancelAnswers) {
  const struct {
    std::string kind, status;
    // An empty answer means the case expects a UserError carrying the refusal text.
    std::optional<Json> answer;
    std::string refusal;
  } cases[] = {
      {"project", "queued", Json{{"cancellationRequested", true}}, ""},
      {"project", "testing", Json{{"cancellationRequested", true}}, ""},
      {"project", "cancelled", Json{{"cancelled", true}}, ""},
      {"project", "awaiting_review", std::nullopt, "This task is no longer running."},
      {"project", "applying", std::nullopt, "This task is no longer running."},
      {"project", "interrupted", std::nullopt, "This task is no longer running."},
      {"planning", "preparing", std::nullopt, "Cancellation is available for connected-project tasks."},
      {"agent_chat", "queued", std::nullopt, "Cancellation is available for connected-project tasks."},
  };
  for (const auto& c : cases) {
    const auto rid = add_run(c.kind, c.status);
    if (c.answer) {
      EXPECT_EQ(cancel(*runner, rid), *c.answer) << c.status;
      // A run that is already cancelled gets a different answer and no marker, so the file is
      // expected just for the queued and testing rows.
      EXPECT_EQ(fs::exists(data / "runs" / rid / "cancel.json"), c.status != "cancelled") << c.status;
      continue;
    }
    try {
      cancel(*runner, rid);
      // Reached when cancel returns normally; without it, a missing refusal would pass unnoticed.
      ADD_FAILURE() << c.kind << " " << c.status;
    } catch (const UserError& refusal) {
      EXPECT_EQ(refusal.what(), c.refusal);
    }
    EXPECT_FALSE(fs::exists(data / "runs" / rid / "cancel.json"));
  }
  // The fresh id has no row, which is reported as NotFound and not as one of the refusals above.
  EXPECT_THROW(cancel(*runner, platform::uuid::v4()), NotFound);
}

TEST_F(JobStages, AnythingUnderTheMarkersNameCancels) {
  const auto rid = add_run("project", "preparing");
  EXPECT_NO_THROW(cancelled(*runner, rid));
  // A folder is enough to cancel, so the check rests on the name being present and not on readable
  // JSON inside it.
  fs::create_directories(data / "runs" / rid / "cancel.json");
  EXPECT_THROW(cancelled(*runner, rid), Cancelled);
}

}  // namespace
}  // namespace quorvel::project

// Owner changes of a working copy hold the session in "maintenance" and give its
// status back afterwards, whatever the change ends in.
#include "sessions/agent_maintenance.h"

#include "sessions/hub_fixture.h"

namespace quorvel::testing {
namespace {

using MaintenanceMark = Hub;

constexpr const char* REFUSAL = "Wait for the agent before changing its Git history.";

TEST_F(MaintenanceMark, ReadySessionsAreHeldAndGivenBackTheirStatus) {
  int n = 0;
  // These three statuses allow a change. Each has to come back as itself, not as one common
  // resting status.
  for (const std::string status : {"idle", "closed", "interrupted"}) {
    const auto sid = uuid(++n);
    add_session(sid, status);
    std::string during;
    auto result = sessions::in_maintenance(hub(), sid, REFUSAL, [&](const Json& fresh) {
      // Read from the store while the change runs; the row passed in still carries the earlier
      // status, as the two expectations below show.
      during = session_row(sid)["status"];
      return Json{{"seen", fresh["status"]}};
    });
    EXPECT_EQ(during, "maintenance");
    EXPECT_EQ(result["seen"], status);
    EXPECT_EQ(session_row(sid)["status"], status);
    // The error reaches the caller unchanged, but only after the status has been put back.
    EXPECT_THROW(sessions::in_maintenance(hub(), sid, REFUSAL, [](const Json&) -> Json { throw UserError("git failed"); }),
                 UserError);
    EXPECT_EQ(session_row(sid)["status"], status) << "a failed change gives the status back too";
  }
}

TEST_F(MaintenanceMark, BusySessionsAreRefusedBeforeAnythingChanges) {
  int n = 100;
  // "maintenance" is among the refused statuses, so a second change cannot start while another one
  // holds the session.
  for (const std::string status : {"working", "starting", "maintenance", "failed", "closing"}) {
    const auto sid = uuid(++n);
    add_session(sid, status);
    bool ran = false;
    try {
      sessions::in_maintenance(hub(), sid, REFUSAL, [&](const Json&) {
        ran = true;
        return Json();
      });
      // Reached only if the call returned without a refusal.
      ADD_FAILURE() << status;
    } catch (const UserError& failure) {
      EXPECT_EQ(failure.sentence, REFUSAL);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(session_row(sid)["status"], status);
  }
}

TEST_F(MaintenanceMark, AStatusAnotherWriterSetMeanwhileStays) {
  add_session(uuid(1), "idle");
  sessions::in_maintenance(hub(), uuid(1), REFUSAL, [&](const Json&) {
    // Stands for another writer that changes the row during the maintenance.
    sql("UPDATE sessions SET status='failed' WHERE id=?", {uuid(1)});
    return Json();
  });
  // Putting "idle" back here would hide the failure, so the old status is restored only where the
  // mark is still in place.
  EXPECT_EQ(session_row(uuid(1))["status"], "failed");
}

}  // namespace
}  // namespace quorvel::testing

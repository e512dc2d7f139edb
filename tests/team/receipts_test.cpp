// Delegation receipts: the hive message, the run-store event and agent-handoffs.json.
#include <gtest/gtest.h>

#include "team_fixture.h"

namespace quorvel::testing {
namespace {

// Gives each test a run with a hive task and a coding department whose head is Byte, so a receipt
// shows whether the generic head id was replaced by the current head.
class Receipts : public TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    with_hive();
    add_run(rid, "project", "preparing");
    meta = team::bind(*runner, config, Json::object());
    meta["departmentProfiles"]["coding"]["headAgentId"] = "quorvel-coding-byte";
    // handoff receives the run id and no meta, so the changed head has to be on disk for it to be
    // found. Write the file again after any later change to `meta`.
    write_run_file(rid, "project.json", meta);
    artifact = data / "runs" / rid / "project.json";
    // The hive needs a task under the run's id before a delegation can set its assignee and
    // status.
    hive->call("task", {{"id", rid}, {"title", "Task"}});
  }

  Json records() const { return platform::parse_json(platform::files::read_file(team::receipts_path(*runner, rid))); }

  // The type filter leaves out the run's other events, so the count is that of handovers alone.
  std::vector<platform::sqlite::Row> events() const {
    return store->db([&](platform::sqlite::Connection& c) {
      return c.query("SELECT id,type,office,summary FROM events WHERE run_id=? AND type LIKE 'agent.%' ORDER BY sequence",
                     {rid});
    });
  }

  std::string rid = "5e0c9f0e-8d55-4d3a-9a47-0c3f5b1d2e61";
  Json meta;
  fs::path artifact;
};

TEST_F(Receipts, HandoffIsSentEventedAndKeptUnderTheCurrentHead) {
  // The sender is given as the generic coding head. The receipt, the event and the hive message
  // must all name Byte instead.
  auto reply = team::handoff(*runner, rid, "quorvel-coding-head", "quorvel-coding-ada", "Go.", artifact, "delegated");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->contains("workOrder"));
  auto list = records();
  ASSERT_EQ(list.size(), 1u);
  const auto& record = list[0];
  EXPECT_EQ(record["kind"], "delegated");
  EXPECT_EQ(record["sourceAgentId"], "quorvel-coding-byte");
  EXPECT_EQ(record["targetAgentId"], "quorvel-coding-ada");
  EXPECT_EQ(record["id"], (*reply)["id"]);
  auto rows = events();
  ASSERT_EQ(rows.size(), 1u);
  // The receipt holds the id of its event, and its own id is that of the hive's reply, so the
  // three records can be matched.
  EXPECT_EQ(record["eventId"], rows[0].text("id"));
  EXPECT_EQ(rows[0].text("type"), "agent.delegated");
  EXPECT_EQ(rows[0].text("office"), "quorvel-coding-byte");
  EXPECT_EQ(rows[0].text("summary"), "Go.");
  auto messages = hive_state()["messages"];
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["from"], "quorvel-coding-byte");

  team::handoff(*runner, rid, "quorvel-testing-head", "quorvel-god", "Done.", artifact, "completion_reported");
  // A second handover is added to the list and doesn't replace the first.
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(Receipts, DelegateAndReport) {
  // The coding head is Byte now, so delegating to Byte is a handover to oneself.
  meta["authorAgentId"] = "quorvel-coding-byte";
  write_run_file(rid, "project.json", meta);
  // No receipt is written when sender and receiver are the same, but the task is still assigned to
  // Byte and moved to "doing".
  EXPECT_FALSE(team::delegate(*runner, rid, meta, "coding", artifact));
  EXPECT_FALSE(fs::exists(team::receipts_path(*runner, rid)));
  EXPECT_EQ(hive_state()["tasks"][rid]["assignee"], "quorvel-coding-byte");
  EXPECT_EQ(hive_state()["tasks"][rid]["status"], "doing");

  // One report makes two receipts in order: from the office's agent to its head, then from the
  // head to quorvel-god. With the last argument true, the second is of kind "escalated".
  ASSERT_TRUE(team::report(*runner, rid, meta, "testing", artifact, true));
  auto list = records();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["sourceAgentId"], "quorvel-testing-scout");
  EXPECT_EQ(list[0]["targetAgentId"], "quorvel-testing-head");
  EXPECT_EQ(list[1]["sourceAgentId"], "quorvel-testing-head");
  EXPECT_EQ(list[1]["targetAgentId"], "quorvel-god");
  EXPECT_EQ(list[1]["kind"], "escalated");

  // Without an author there is nobody to report for the coding office, so the call returns nothing
  // and the list stays at two.
  meta.erase("authorAgentId");
  EXPECT_FALSE(team::report(*runner, rid, meta, "coding", artifact));
  EXPECT_EQ(records().size(), 2u);
}

// A task's run folder is named by its UUID; only then is the receipts file mirrored.
TEST_F(Receipts, ReceiptIsReadInTheVaultAndJournaled) {
  const std::string task = "3d5c7a1e-2b4f-4c6d-8e9f-0a1b2c3d4e5f";
  add_run(task, "project", "preparing");
  write_run_file(task, "project.json", meta);
  hive->call("task", {{"id", task}, {"title", "Task"}});
  ASSERT_TRUE(team::handoff(*runner, task, "quorvel-coding-head", "quorvel-coding-ada", "Go.",
                            data / "runs" / task / "project.json", "delegated"));

  // Opens the project's vault database itself, so the check doesn't depend on the code that wrote
  // it.
  platform::sqlite::Connection vault(project / ".quorvel" / "vault" / "vault.sqlite3");
  auto reads = vault.query("SELECT agent,operation FROM reads WHERE run_id=?", {task});
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].text("agent"), "quorvel-coding-byte");
  // The operation joins "delegate:" with the kind of the handover, and the read is entered under
  // the sender.
  EXPECT_EQ(reads[0].text("operation"), "delegate:delegated");
  auto mirrored = vault.query("SELECT body FROM records WHERE kind='artifact' AND run_id=? AND title=?",
                              {task, "agent-handoffs.json"});
  ASSERT_EQ(mirrored.size(), 1u);
  // Both sides are parsed first, so spacing can't cause a difference; only the content has to
  // agree.
  EXPECT_EQ(platform::parse_json(mirrored[0].text("body")), platform::parse_json(platform::files::read_file(
                                                                   team::receipts_path(*runner, task))));
}

TEST(DepartmentHead, ProfilesAndDefaults) {
  // With no profile the head's id is built from the department, so "testing" gives
  // quorvel-testing-head.
  EXPECT_EQ(team::department_head(Json::object(), "testing"), "quorvel-testing-head");
  // The run's authorDepartmentId takes the place of the "coding" argument. A department named this
  // way without a head falls to quorvel-god, and a null head counts as none.
  EXPECT_EQ(team::department_head({{"authorDepartmentId", "marketing"}}, "coding"), "quorvel-god");
  EXPECT_EQ(team::department_head({{"authorDepartmentId", "marketing"},
                                   {"departmentProfiles", {{"marketing", {{"headAgentId", nullptr}}}}}},
                                  "coding"),
            "quorvel-god");
  EXPECT_EQ(team::department_head({{"departmentProfiles", {{"testing", {{"headAgentId", "quorvel-testing-vera"}}}}}},
                                  "testing"),
            "quorvel-testing-vera");
}

using NoHive = TeamTest;

// No hive is attached here, so delegate and report return nothing and leave no receipts file, even
// with an author set.
TEST_F(NoHive, RecordsNothing) {
  Json meta = {{"authorAgentId", "quorvel-coding-ada"}};
  const std::string run = "6f1d0a1f-9e66-4e4b-8b58-1d4f6c2e3f72";
  EXPECT_FALSE(team::delegate(*runner, run, meta, "coding", data / "x.json"));
  EXPECT_FALSE(team::report(*runner, run, meta, "coding", data / "x.json", true));
  EXPECT_FALSE(fs::exists(team::receipts_path(*runner, run)));
}

}  // namespace
}  // namespace quorvel::testing

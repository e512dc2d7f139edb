// Project triggers through the running service: the owner's commands on POST
// /api/automations, a due schedule queued and delivered by the dispatch loop to a
// launched fake agent, the paged history, and a restart that never sends twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>

#include "e2e/automation_road.h"
#include "platform/sqlite.h"
#include "platform/uuid.h"

namespace quorvel::testing {
namespace {

using platform::sqlite::Connection;
using namespace std::chrono_literals;

TEST_F(AutomationRoad, OwnerCommandsAndAScheduleThatReachesTheAgent) {
  EXPECT_EQ(get("/api/automations")["triggers"], Json::array());
  auto made = create("schedule", "Build check");
  auto id = ok(made)["id"].get<std::string>();
  // Sending the same create body again returns the first trigger's id marked as a duplicate, so a
  // repeated command does not make a second trigger.
  EXPECT_EQ(ok(made), (Json{{"id", id}, {"duplicate", true}}));
  EXPECT_EQ(ok({{"action", "enable"}, {"id", id}, {"version", 1}}), (Json{{"saved", true}}));
  // The first enable moved the trigger on from version 1, so the same request now carries an old
  // version and is refused.
  auto stale = act({{"action", "enable"}, {"id", id}, {"version", 1}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["error"], "The automation changed. Refresh first.");

  // Time passes: the trigger falls due, and the next dispatch pass queues its message.
  sql("UPDATE triggers SET next_at=? WHERE id=?", {1000.0, id});
  // A version 5 UUID depends on its inputs alone. The trigger's id and the due time written as
  // "1000.0" give the delivery's id, so the test can know it before the row exists, and one due
  // time cannot yield two ids.
  const auto delivery = platform::uuid::v5(id, "1000.0");
  ASSERT_TRUE(eventually([&] { return db_row("SELECT status FROM trigger_deliveries WHERE id=?", {delivery})["status"] == "queued"; }))
      << db_row("SELECT * FROM trigger_deliveries WHERE id=?", {delivery}) << service_->errors();
  // The message has the same id as its delivery, which ties the two tables together.
  auto message = db_row("SELECT * FROM messages WHERE id=?", {delivery});
  EXPECT_EQ(message["source"], "trigger:" + id);
  EXPECT_EQ(message["body"], "AUTOMATION Build check:\nCheck the build.");
  // The launched agent gets it once it is idle.
  EXPECT_TRUE(eventually([&] { return db_row("SELECT status FROM messages WHERE id=?", {delivery})["status"] == "delivered"; }, 30s))
      << service_->errors();
  // Its turn's span is the delivery's receipt in the history.
  auto progress = [&] {
    // Fetched again on each poll. Until the delivery is listed the result is null, which does not
    // equal the awaited text, so the polling goes on.
    auto history = get("/api/automation-history");
    for (const auto& entry : history["history"])
      if (entry["id"] == delivery) return entry["progress"];
    return Json();
  };
  EXPECT_TRUE(eventually([&] { return progress() == "turn_finished"; }, 30s)) << progress() << service_->errors();

  // A signal trigger, fired by the owner; then edited, and an earlier intent keeps its text.
  auto signal = ok(create("signal", "On deploy"))["id"].get<std::string>();
  ok({{"action", "enable"}, {"id", signal}, {"version", 1}});
  // One match: the other trigger runs on a schedule and does not listen for the signal.
  EXPECT_EQ(ok({{"action", "signal"}, {"commandId", platform::uuid::v4()}, {"signal", "deploy"}}), (Json{{"matched", 1}}));
  // Each accepted change adds one to the version: enabling took it from 1 to 2, this edit makes it
  // 3, and retiring it later makes it 4.
  auto edited = ok({{"action", "update-trigger"}, {"id", signal}, {"version", 2}, {"instruction", "Check it twice."}});
  EXPECT_EQ(edited["version"], 3);
  EXPECT_EQ(act({{"action", "update-trigger"}, {"id", signal}, {"version", 2}}).status, 409);

  // An intent that waits for the owner is retried into its one message.
  const auto waiting = platform::uuid::v4();
  // Planted directly in the state that waits for the owner. Its date in 2000 makes it the oldest
  // row, which the paging check below depends on.
  sql("INSERT INTO trigger_deliveries VALUES(?,?,?,?,'needs_attention','Interrupted.')",
      {waiting, signal, path_, "2000-01-01T00:00:00+00:00"});
  // Copies the contract stored when the signal was fired, before the edit. The retried message
  // therefore says "Check the build." and not "Check it twice."
  sql("INSERT INTO delivery_contracts SELECT ?,contract,origin FROM delivery_contracts WHERE contract LIKE '%On deploy%' LIMIT 1",
      {waiting});
  EXPECT_EQ(ok({{"action", "retry-delivery"}, {"id", waiting}}), (Json{{"id", waiting}, {"retryRequested", true}}));
  EXPECT_EQ(db_row("SELECT status FROM trigger_deliveries WHERE id=?", {waiting})["status"], "queued");
  EXPECT_EQ(db_row("SELECT body FROM messages WHERE id=?", {waiting})["body"], "AUTOMATION On deploy:\nCheck the build.");
  // The first retry left the delivery queued, so it no longer counts as undelivered and cannot be
  // retried again.
  EXPECT_EQ(act({{"action", "retry-delivery"}, {"id", waiting}}).json()["error"], "Choose an undelivered automation event.");

  EXPECT_EQ(ok({{"action", "retire-trigger"}, {"id", signal}, {"version", 3}})["version"], 4);
  // The version given is the current one, so the refusal comes from the retirement and not from a
  // stale version.
  EXPECT_EQ(act({{"action", "enable"}, {"id", signal}, {"version", 4}}).json()["error"], "This automation is retired.");

  // The history pages newest first; its cursor reaches the older rows.
  auto first = get("/api/automation-history?limit=1");
  ASSERT_EQ(first["history"].size(), 1u);
  // With three rows and a page of one there must be a next page; a null cursor would make get()
  // throw here.
  auto cursor = first["nextCursor"].get<std::string>();
  std::vector<std::string> seen = {first["history"][0]["id"]};
  while (!cursor.empty()) {
    auto next = get("/api/automation-history?limit=1&before=" + cursor);
    ASSERT_EQ(next["history"].size(), 1u);
    seen.push_back(next["history"][0]["id"]);
    // A null cursor marks the last page. It becomes an empty string, which ends the loop.
    cursor = next["nextCursor"].is_null() ? "" : next["nextCursor"].get<std::string>();
  }
  // The schedule's delivery, the signal's and the planted one, each seen on a page of its own.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.back(), waiting);
  // The limit is sent as " 10" with an encoded space and is still read as ten. All three rows
  // match "queued", the first one too, although its message has been delivered: that progress is
  // kept on the message, not in the delivery's status.
  EXPECT_EQ(get("/api/automation-history?status=queued&limit=%2010")["history"].size(), 3u);

  auto view = get("/api/automations");
  // The retired trigger stays in the list next to the schedule.
  EXPECT_EQ(view["triggers"].size(), 2u);
  EXPECT_EQ(view["history"].size(), 3u);
  EXPECT_EQ(view["calendarSchedules"], true);
}

TEST_F(AutomationRoad, HostileRequestsAreRefusedWithTheirSentences) {
  struct Case {
    std::string target;
    std::string body;  // raw POST body; "" for a GET
    int status;
    std::string error;
  };
  // Written as JSON text, so the path is already quoted and escaped when it is joined into the raw
  // bodies below.
  const std::string project = platform::json_text(path_);
  // The bodies are raw text because some could not be built as a JSON value: 1e400 is beyond the
  // range of a double. An empty error means that just the status is compared. The case with
  // limit=500 and a bogus status shows that the limit is checked first.
  const Case cases[] = {
      {"/api/automations", R"({"action": "create", "projectPath": "/elsewhere"})", 409, "The selected project changed."},
      {"/api/automations", R"({"action": "create"})", 409, "The selected project changed."},
      {"/api/automations",
       R"({"action": "create", "commandId": "5f0c3b52-2f0a-4a47-9f55-0a1f5a6f2b11", "agentId": "quorvel-coding-ada", )"
       R"("name": "x", "instruction": "y", "kind": "schedule", "intervalSeconds": 1e400, "projectPath": )" + project + "}",
       409, "Use an interval of at least one minute or a named signal."},
      {"/api/automations",
       R"({"action": "create", "commandId": "5f0c3b52-2f0a-4a47-9f55-0a1f5a6f2b11", "agentId": "quorvel-coding-ada", )"
       R"("name": "x", "instruction": "y", "kind": "calendar", "calendar": {"timezone": "../../etc/passwd", "time": )"
       R"("09:00", "weekdays": [0]}, "projectPath": )" + project + "}",
       409, "Choose a valid IANA timezone, such as America/Toronto."},
      {"/api/automations", R"({"projectPath": )" + project + ", \"calendar\": " + std::string(1001, '[') +
                               std::string(1001, ']') + "}",
       409, ""},
      {"/api/automations", R"({"action": "explode", "projectPath": )" + project + "}", 409, "Unknown automation action."},
      {"/api/automations", R"({"projectPath": )" + project + "}", 404, "action"},
      {"/api/automation-history?limit=0", "", 400, "Choose a history page size from 1 to 100."},
      {"/api/automation-history?limit=500&status=bogus", "", 400, "Choose a history page size from 1 to 100."},
      {"/api/automation-history?status=delivered", "", 400, "Choose a saved delivery status."},
      {"/api/automation-history?before=%27%20OR%201%3D1", "", 400, "Use the saved history cursor."},
      {"/api/automation-history?limit=ten", "", 400, "Expected a whole number instead of \"ten\"."},
  };
  for (const auto& c : cases) {
    // Names the failing case; the cut to 120 characters keeps the deeply nested body from flooding
    // the output.
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 120));
    auto answer = c.body.empty() ? service_->get(c.target) : service_->request("POST", c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.json()["error"], c.error);
    }
  }
  // Several of the refused requests were creates, and none of them may have left a trigger behind.
  EXPECT_EQ(get("/api/automations")["triggers"], Json::array());
}

TEST_F(AutomationRoad, RestartSettlesInterruptedDeliveriesAndSendsNothingTwice) {
  auto id = ok(create("signal", "On deploy"))["id"].get<std::string>();
  ok({{"action", "enable"}, {"id", id}, {"version", 1}});
  // Two deliveries cut off midway: one whose message had reached the queue, and one with no
  // message at all.
  const auto saved = platform::uuid::v4();
  const auto lost = platform::uuid::v4();
  // The service is stopped before the rows are written, so it first meets them when it starts
  // again, as after a crash in the middle of a dispatch.
  service_->process().signal(SIGKILL);
  service_->wait();
  for (const auto& did : {saved, lost})
    sql("INSERT INTO trigger_deliveries VALUES(?,?,?,?,'dispatching','Delivery intent saved.')",
        {did, id, path_, "2000-01-01T00:00:00+00:00"});
  // The message reuses the delivery's id. That makes it the queue receipt that the restart finds
  // for this delivery and not for the other.
  sql("INSERT INTO messages VALUES(?,'gone','AUTOMATION On deploy:\nCheck the build.',?,'queued','t')",
      {saved, "trigger:" + id});
  service_->start();
  service_->sign_in();
  auto history = get("/api/automation-history");
  // Keyed by id, so the order of the history does not matter. A row that is not there reads as
  // null and fails the comparisons below.
  std::map<std::string, Json> rows;
  for (const auto& row : history["history"]) rows[row["id"]] = row;
  EXPECT_EQ(rows[saved]["status"], "queued");
  EXPECT_EQ(rows[saved]["detail"], "Recovered saved queue receipt.");
  // Without a message the service cannot tell whether anything was sent, so it leaves the delivery
  // to the owner and does not resend it.
  EXPECT_EQ(rows[lost]["status"], "needs_attention");
  EXPECT_EQ(rows[lost]["detail"], "Interrupted delivery: inspect the queue before an explicit retry.");
  // Polling cannot show that something does not happen, so the test gives the dispatch loop time
  // to act and then checks that there is still no message and that the status has not moved.
  std::this_thread::sleep_for(1200ms);  // two dispatch passes
  EXPECT_TRUE(db_row("SELECT * FROM messages WHERE id=?", {lost}).is_null());
  EXPECT_EQ(db_row("SELECT status FROM trigger_deliveries WHERE id=?", {lost})["status"], "needs_attention");
}

}  // namespace
}  // namespace quorvel::testing

// The owner's session views read a snapshot of their own: they never wait for the
// manager's lock, and one built while tool requests pour in shows every request's
// event together with its count.
#include <atomic>
#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "hub_fixture.h"
#include "sessions/agent_road.h"

namespace quorvel::testing {
namespace {

class ViewSnapshot : public Hub {
 protected:
  Json view() { return road().state(project_.string(), std::string("s1")); }
  static long hook_events(const Json& view) {
    long found = 0;
    for (const auto& event : view["events"]) found += event["kind"] == "hook";
    return found;
  }
};

TEST_F(ViewSnapshot, TheSessionViewAnswersWhileAnotherUseHoldsTheManagersLock) {
  add_session("s1");
  std::promise<void> held, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    hub().db([&](Connection& c) {
      c.run("UPDATE sessions SET status='working' WHERE id='s1'");
      held.set_value();
      released.wait();
    });
  });
  held.get_future().wait();
  auto answer = std::async(std::launch::async, [&] { return view(); });
  bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  holder.join();
  ASSERT_TRUE(answered);
  // What the use holding the lock has not committed is not shown.
  EXPECT_EQ(answer.get()["sessions"][0]["status"], "idle");
}

TEST_F(ViewSnapshot, AViewBuiltDuringABurstOfToolRequestsShowsEachEventWithItsCount) {
  fs::create_directories(root_ / "ws");
  add_session("s1", "working");
  std::atomic<bool> done = false;
  std::thread agent([&] {
    for (int i = 0; i < 40; ++i)
      hub().hook("s1",
                 {{"hook_event_name", "PreToolUse"},
                  {"tool_name", "Read"},
                  {"tool_input", {{"file_path", "README.md"}}},
                  {"tool_use_id", "toolu_" + std::to_string(i)},
                  {"cwd", (root_ / "ws").string()},
                  {"session_id", "claude"}},
                 "tok");
    done = true;
  });
  for (int views = 0; !done || views == 0; ++views) {
    auto seen = view();
    EXPECT_EQ(seen["sessions"][0]["tool_count"], hook_events(seen));
    if (seen["sessions"][0]["tool_count"] != hook_events(seen)) break;
  }
  agent.join();
  EXPECT_EQ(hook_events(view()), 40);
}

// The list counts each session's own messages by status, in status order, an empty
// queue for a session without messages, and nothing of another project's session.
TEST_F(ViewSnapshot, EachSessionsQueueCountsOnlyItsOwnMessages) {
  for (const char* sid : {"s1", "s2", "s3", "s4"}) add_session(sid);
  sql("UPDATE sessions SET project='elsewhere' WHERE id='s3'");
  const struct {
    const char* session;
    const char* status;
    int count;
  } messages[] = {{"s1", "queued", 2}, {"s1", "delivered", 1}, {"s2", "cancelled", 3}, {"s3", "queued", 4}};
  int n = 0;
  for (const auto& each : messages)
    for (int i = 0; i < each.count; ++i)
      sql("INSERT INTO messages(id,session_id,status) VALUES(?,?,?)",
          {"m" + std::to_string(++n), std::string(each.session), std::string(each.status)});
  Json queues = Json::object();
  auto seen = road().state(project_.string());
  for (const auto& entry : seen["sessions"]) queues[entry["id"].get<std::string>()] = entry["monitor"]["queue"];
  EXPECT_EQ(platform::json_text(queues["s1"]), R"({"delivered": 1, "queued": 2})");
  EXPECT_EQ(queues["s2"], (Json{{"cancelled", 3}}));
  EXPECT_EQ(queues["s4"], Json::object());
  EXPECT_FALSE(queues.contains("s3"));
}

// An entry is its stored columns in their order, the token left out and the controls
// parsed, then the monitor, the provider's name and transport, the agent's policy and
// the status shown: "Waiting for your approval" while one of its tools waits.
TEST_F(ViewSnapshot, EachEntryHasItsColumnsThenTheViewsOwnMembers) {
  add_session("s1", "working", "coder", R"({"model": "m"})");
  add_session("s2");
  sql("UPDATE sessions SET provider_profile=? WHERE id='s2'", {R"({"provider": "codex", "transport": "api"})"});
  sql("INSERT INTO approvals(id,session_id,tool_id,tool,body,status,created) VALUES('a1','s1','t1','Bash','{}','pending','t1')");
  const Json view = road().state(project_.string());
  std::map<std::string, Json> entries;
  for (const auto& entry : view["sessions"]) entries[entry["id"].get<std::string>()] = entry;
  std::vector<std::string> names;
  for (const auto& member : entries["s1"].items()) names.push_back(member.key());
  auto columns = hub().db([](Connection& c) { return c.columns("sessions"); });
  columns.erase(std::find(columns.begin(), columns.end(), "token"));
  columns.insert(columns.end(), {"monitor", "providerName", "transport", "autonomy", "displayStatus"});
  EXPECT_EQ(names, columns);
  EXPECT_EQ(entries["s1"]["controls"], (Json{{"model", "m"}}));
  const struct {
    const char* session;
    const char* shown;
    const char* provider;
    const char* transport;
  } expected[] = {{"s1", "Waiting for your approval", "Claude Code", "cli"}, {"s2", "idle", "Codex", "api"}};
  for (const auto& each : expected) {
    SCOPED_TRACE(each.session);
    const auto& entry = entries[each.session];
    EXPECT_EQ(entry["displayStatus"], each.shown);
    EXPECT_EQ(entry["providerName"], each.provider);
    EXPECT_EQ(entry["transport"], each.transport);
    EXPECT_TRUE(entry["monitor"]["measurement"].is_string());
  }
}

}  // namespace
}  // namespace quorvel::testing

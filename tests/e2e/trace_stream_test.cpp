// The trace log through the service's listener: pages after a saved cursor, the live
// stream of server-sent events with its resumption by event id, spans across a
// restart, and open streams that never hold up the other requests or shutdown.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "e2e/in_process_service.h"
#include "e2e/service_fixture.h"
#include "hub/agent_traces.h"
#include "support/raw_http_client.h"
#include "support/temp_folder.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

class TraceLog : public ::testing::Test {
 protected:
  TraceLog() { start(); }

  void start() {
    service_ = std::make_unique<InProcessService>(folder_.path() / "data", port_);
    if (path_.empty()) {
      fs::create_directories(folder_.path() / "project" / "src");
      std::ofstream(folder_.path() / "project" / "src" / "app.js") << "console.log('hello');\n";
      path_ = project::connect(service_->runner(), (folder_.path() / "project").string())["path"];
    }
  }

  // A session of the connected project, working on message `active` when given.
  std::string session(const std::string& sid, const std::string& project, const std::string& active = "") {
    service_->sessions().db([&](platform::sqlite::Connection& c) {
      c.run("INSERT INTO sessions(id,project,agent,status,active_message) VALUES(?,?,'quorvel-coding-ada','idle',?)",
            {sid, project, active.empty() ? std::optional<std::string>() : active});
    });
    return sid;
  }
  void notes(const std::string& sid, int count) {
    for (int i = 0; i < count; ++i) service_->sessions().event(sid, "note", Json{{"detail", "note " + std::to_string(i)}});
  }
  void hook(const std::string& sid, Json event) { service_->sessions().event(sid, "hook", event); }

  HttpAnswer get(const std::string& target, const std::string& headers = "") {
    return raw_exchange(port_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
                                   headers + "\r\n");
  }
  Json page(const std::string& query) {
    auto answer = get("/api/traces" + query);
    if (answer.status != 200) throw std::runtime_error(answer.body);
    return answer.json();
  }

  std::unique_ptr<RawConnection> open_stream(const std::string& query, const std::string& headers = "") {
    auto stream = std::make_unique<RawConnection>(port_);
    stream->send("GET /api/trace-stream" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
                 headers + "\r\n");
    return stream;
  }

  // The event ids of each page of `text` (after the head, when it holds one) up to its
  // last keep-alive comment.
  static std::vector<std::vector<long long>> pages(const std::string& text) {
    std::vector<std::vector<long long>> found(1);
    const auto head = text.find("\r\n\r\n");
    for (std::size_t at = head == std::string::npos ? 0 : head + 4; at < text.size();) {
      auto end = text.find("\n\n", at);
      if (end == std::string::npos) break;
      auto block = text.substr(at, end - at);
      if (block == ": connected") found.emplace_back();
      else if (block.starts_with("id: ")) found.back().push_back(std::stoll(block.substr(4)));
      at = end + 2;
    }
    found.pop_back();
    return found;
  }

  // Reads `stream` until `events` events have come, and the keep-alive comment after them.
  static std::string read_events(RawConnection& stream, std::size_t events) {
    std::string text;
    auto count = [&] {
      std::size_t n = 0;
      for (const auto& page : pages(text)) n += page.size();
      return n;
    };
    while (count() < events) {
      auto more = stream.read_until(": connected\n\n");
      if (more.empty()) break;
      text += more;
    }
    return text;
  }

  TempFolder folder_;
  const int port_ = free_port_pair();
  std::unique_ptr<InProcessService> service_;
  std::string path_;
};

TEST_F(TraceLog, PagesFollowTheCursorAndRefuseBadCursorsAndForeignFilters) {
  auto sid = session("s-1", path_);
  session("s-other", "/elsewhere");
  notes(sid, 201);
  notes("s-other", 2);
  auto first = page("?after=0");
  ASSERT_EQ(first["events"].size(), 200u);
  EXPECT_EQ(first["hasMore"], true);
  EXPECT_EQ(first["cursor"], first["events"][199]["seq"]);
  EXPECT_EQ(first["events"][0]["body"],
            (Json{{"sourceEvent", 1}, {"hook", nullptr}, {"tool", nullptr}, {"toolUseId", nullptr}, {"source", nullptr},
                  {"detail", "note 0"}}));
  auto second = page("?after=" + platform::json_text(first["cursor"]));
  ASSERT_EQ(second["events"].size(), 1u);
  EXPECT_EQ(second["hasMore"], false);
  auto beyond = page("?after=9999");
  EXPECT_TRUE(beyond["events"].empty());
  EXPECT_EQ(beyond["cursor"], 9999);
  // The header wins over the query.
  EXPECT_EQ(get("/api/traces?after=0", "Last-Event-ID: 200\r\n").json()["events"].size(), 1u);
  EXPECT_EQ(first["usage"]["available"], false);
  EXPECT_EQ(first["usage"]["totals"], nullptr);

  struct Refusal {
    std::string query;
    std::string error;
  };
  const std::vector<Refusal> refused = {
      {"?after=-1", "Use a valid saved event cursor and page size."},
      {"?sessionId=s-other", "This agent session belongs to a different project or is unavailable."},
      {"?sessionId=nobody", "This agent session belongs to a different project or is unavailable."},
      {"?missionId=nothing", "This mission belongs to a different project or is unavailable."},
  };
  for (const auto& [query, error] : refused) {
    auto answer = get("/api/traces" + query);
    EXPECT_EQ(answer.status, 409) << query;
    EXPECT_EQ(answer.json()["error"], error) << query;
    auto streamed = get("/api/trace-stream" + query);
    EXPECT_EQ(streamed.status, 409) << query;
    EXPECT_EQ(streamed.json()["error"], error) << query;
  }
  // Page sizes, as the stream and other readers pass them.
  auto& manager = service_->sessions();
  for (long long limit : {0LL, 501LL})
    EXPECT_THROW(hub::agent_traces::state(manager, path_, 0, limit), UserError) << limit;
  EXPECT_EQ(hub::agent_traces::state(manager, path_, 0, 1)["events"].size(), 1u);
  EXPECT_EQ(hub::agent_traces::state(manager, path_, 0, 500)["events"].size(), 201u);
  EXPECT_EQ(hub::agent_traces::state(manager, path_, 1, 200)["hasMore"], false);
  EXPECT_EQ(hub::agent_traces::state(manager, path_, 0, 200, sid)["events"].size(), 200u);
}

TEST_F(TraceLog, SpansCompleteFailAndAreInterruptedByARestart) {
  auto sid = session("s-1", path_, "m-1");
  hook(sid, {{"hook_event_name", "UserPromptSubmit"}});
  hook(sid, {{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"tool_use_id", "t-1"}});
  hook(sid, {{"hook_event_name", "PreToolUse"}, {"tool_use_id", "t-2"}});
  hook(sid, {{"hook_event_name", "PostToolUseFailure"}, {"tool_use_id", "t-1"}});
  hook(sid, {{"hook_event_name", "PostToolUse"}, {"tool_use_id", "t-2"}});
  hook(sid, {{"hook_event_name", "PostToolUse"}, {"tool_use_id", "never-started"}});
  hook(sid, {{"hook_event_name", "Stop"}});
  service_->sessions().db([&](platform::sqlite::Connection& c) {
    c.run("UPDATE sessions SET active_message='m-2' WHERE id=?", {sid});
  });
  hook(sid, {{"hook_event_name", "UserPromptSubmit"}});
  hook(sid, {{"hook_event_name", "PreToolUse"}, {"tool_name", "Read"}, {"tool_use_id", "t-3"}});
  service_->sessions().event(sid, "terminal", "output that leaves no trace");

  auto spans = [&] {
    std::map<std::string, Json> by_id;
    auto listed = page("?sessionId=" + sid);
    for (const auto& span : listed["spans"]) by_id[span["id"]] = span;
    return by_id;
  };
  auto before = spans();
  ASSERT_EQ(before.size(), 5u);
  EXPECT_EQ(before["turn:m-1"]["status"], "completed");
  EXPECT_EQ(before["turn:m-1"]["kind"], "model-turn");
  EXPECT_EQ(before["s-1:tool:t-1"]["status"], "failed");
  EXPECT_EQ(before["s-1:tool:t-1"]["name"], "Bash");
  EXPECT_EQ(before["s-1:tool:t-2"]["name"], "Tool");
  EXPECT_EQ(before["s-1:tool:t-2"]["status"], "completed");
  EXPECT_GE(before["s-1:tool:t-2"]["duration_ms"].get<double>(), 0);
  EXPECT_EQ(before["turn:m-2"]["status"], "open");
  auto listed = page("?sessionId=" + sid);
  for (const auto& event : listed["events"]) EXPECT_NE(event["kind"], "terminal");

  service_.reset();
  start();
  hook(sid, {{"hook_event_name", "Stop"}});
  auto after = spans();
  for (const char* id : {"turn:m-2", "s-1:tool:t-3"}) {
    EXPECT_EQ(after[id]["status"], "interrupted") << id;
    EXPECT_EQ(after[id]["finished"], nullptr) << id;
  }
  EXPECT_EQ(after["turn:m-1"], before["turn:m-1"]);
}

TEST_F(TraceLog, AStreamPagesBackToBackAndResumesAfterTheLastIdItSent) {
  auto sid = session("s-1", path_);
  notes(sid, 450);
  {
    auto stream = open_stream("?after=0");
    auto text = read_events(*stream, 450);
    EXPECT_EQ(text.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_NE(text.find("X-Accel-Buffering: no\r\n"), std::string::npos);
    auto found = pages(text);
    ASSERT_GE(found.size(), 3u);
    EXPECT_EQ(found[0].size(), 200u);
    EXPECT_EQ(found[1].size(), 200u);
    EXPECT_EQ(found[2].size(), 50u);
    EXPECT_NE(text.find("event: trace\ndata: {\"seq\": 1, \"project\": "), std::string::npos);
  }
  // The browser reconnects with the last id it received: the rest follows, and a new
  // event written while the stream waits arrives too.
  auto stream = open_stream("?after=0", "Last-Event-ID: 300\r\n");
  auto text = read_events(*stream, 150);
  notes(sid, 1);
  text += read_events(*stream, 1);
  std::vector<long long> ids;
  for (const auto& page : pages(text)) ids.insert(ids.end(), page.begin(), page.end());
  ASSERT_EQ(ids.size(), 151u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], 301 + static_cast<long long>(i));
}

TEST_F(TraceLog, MoreOpenStreamsThanTheLongRequestPoolHasThreadsAreAllFollowed) {
  // The pool of long requests has 128 threads; an open stream holds none of them.
  auto sid = session("s-1", path_);
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 150; ++i) streams.push_back(open_stream("?after=0"));
  for (auto& stream : streams) EXPECT_EQ(stream->read_until(": connected\n\n").rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  notes(sid, 1);
  for (auto& stream : streams) {
    const auto text = stream->read_until("\"note 0\"");
    EXPECT_NE(text.find("id: 1\nevent: trace\n"), std::string::npos) << text;
  }
  EXPECT_EQ(get("/api/state").status, 200);
}

TEST_F(TraceLog, FiftyOpenStreamsLeaveTheStateAnsweringAndEndWithinASecondOfShutdown) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  // Either shutdown step ends the streams: the listener's close comes first in the service's
  // order, the session manager's stop when the listener is still open.
  const std::vector<std::pair<std::string, std::function<void()>>> shutdowns = {
      {"listener close", [&] { EXPECT_TRUE(service_->listener().close(1s)); }},
      {"manager stop", [&] { service_->sessions().stop.set(); }},
  };
  for (const auto& [name, shut_down] : shutdowns) {
    SCOPED_TRACE(name);
    service_.reset();
    start();
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < 50; ++i) streams.push_back(open_stream("?after=0"));
    for (auto& stream : streams) {
      const auto head = stream->read_until(": connected\n\n");
      EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
      EXPECT_NE(head.find("Cache-Control: no-store\r\n"), std::string::npos);
      EXPECT_EQ(head.find("Content-Length"), std::string::npos);
    }
    // With every stream open, the main view is still answered at once.
    EXPECT_EQ(raw_exchange(port_, "GET /api/state HTTP/1.1\r\n" + host).status, 200);
    // A refused cursor is answered before any stream begins.
    EXPECT_EQ(raw_exchange(port_, "GET /api/trace-stream?after=abc HTTP/1.1\r\n" + host).status, 409);

    // A stream looks for the stop ten times a second and learns of the close at once, so
    // all fifty end in about a tenth of a second; the promised second leaves the rest to
    // a loaded machine.
    const auto stopping = std::chrono::steady_clock::now();
    shut_down();
    for (auto& stream : streams) EXPECT_NO_THROW(stream->read_all());
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
    EXPECT_TRUE(service_->listener().close(1s));
  }
}

}  // namespace
}  // namespace quorvel::testing

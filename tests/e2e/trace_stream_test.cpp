// The trace event stream's answer road: a stream holds a thread of the listener's slow
// pool, never one of the others, and every open stream ends as soon as the listener
// closes. The trace loop itself is the observability component's; a test stream of the
// same shape stands in for it here.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

#include "e2e/in_process_service.h"
#include "e2e/service_fixture.h"
#include "support/raw_http_client.h"
#include "support/temp_folder.h"

namespace quorvel::testing {
namespace {

namespace http = platform::http;

// A stream as the trace loop writes it: a keep-alive comment every second for 25 s.
http::Response test_stream(hub::AgentSessions&, const std::string&, long long, const std::optional<std::string>&,
                           const std::optional<std::string>&) {
  http::Response answer;
  answer.headers.add("Content-Type", "text/event-stream");
  answer.headers.add("X-Accel-Buffering", "no");
  answer.stream = [](http::Stream& out) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!out.send(": connected\n\n")) return;
      if (!out.wait(std::chrono::seconds(1))) return;
    }
  };
  return answer;
}

TEST(TraceStream, FiftyOpenStreamsLeaveTheStateAnsweringAndEndWhenTheListenerCloses) {
  TempFolder folder;
  const int port = free_port_pair();
  InProcessService service(folder.path() / "data", port);
  fs::create_directories(folder.path() / "project" / "src");
  std::ofstream(folder.path() / "project" / "src" / "app.js") << "console.log('hello');\n";
  project::connect(service.runner(), (folder.path() / "project").string());
  service.handler().trace_stream = test_stream;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";

  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 50; ++i) {
    streams.push_back(std::make_unique<RawConnection>(port));
    streams.back()->send("GET /api/trace-stream?after=0 HTTP/1.1\r\n" + host);
  }
  for (auto& stream : streams) {
    const auto head = stream->read_until(": connected\n\n");
    EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_NE(head.find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  }
  // With every stream open, the main view is still answered at once.
  const auto state = raw_exchange(port, "GET /api/state HTTP/1.1\r\n" + host);
  EXPECT_EQ(state.status, 200);
  // A refused cursor is answered before any stream begins.
  const auto refused = raw_exchange(port, "GET /api/trace-stream?after=abc HTTP/1.1\r\n" + host);
  EXPECT_EQ(refused.status, 409);

  EXPECT_TRUE(service.listener().close(std::chrono::seconds(1)));
  for (auto& stream : streams) EXPECT_NO_THROW(stream->read_all());
}

}  // namespace
}  // namespace quorvel::testing

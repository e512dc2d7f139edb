// The helpers' loopback POST client against scripted servers: framing, bounds,
// deadlines with stalled and dripping peers, and addresses it must never reach.
#include "platform/loopback_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/errors.h"
#include "support/refusal.h"
#include "support/scripted_server.h"

namespace quorvel::platform::loopback {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::refusal;
using quorvel::testing::ScriptedServer;
using quorvel::testing::send_text;

// Holds the connection open until the test ends.
std::function<void(int)> hold(ScriptedServer*& server, const std::string& first = "") {
  // The text is copied because the parameter ends with this call. The pointer is taken by
  // reference because the handler must exist before the server it asks, so callers set it after
  // construction and before the first post.
  return [&server, first](int fd) {
    send_text(fd, first);
    while (!server->done()) std::this_thread::sleep_for(10ms);
  };
}

// The answer carries no length, so its body runs to the close. The request is compared byte for
// byte: Host and Content-Length precede the caller's headers, which keep their order, and 8 counts
// the bytes of {"a": 1}.
TEST(LoopbackPost, SendsOneFramedRequestAndReadsTheAnswer) {
  ScriptedServer server([](int fd) { send_text(fd, "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"saved\": true}"); });
  auto answer = post(server.url(), {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}},
                     R"({"a": 1})", 2s);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"saved": true})");
  EXPECT_EQ(server.request(), "POST /api/agent-metrics HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                  "\r\nContent-Length: 8\r\nContent-Type: application/json\r\nAuthorization: Bearer "
                                  "t0k\r\n\r\n{\"a\": 1}");
}

TEST(LoopbackPost, BodiesAreCutAndLengthsEndTheRead) {
  ScriptedServer* self = nullptr;
  ScriptedServer large([](int fd) { send_text(fd, "HTTP/1.1 409 Conflict\r\n\r\n" + std::string(10000, 'x')); });
  // Of 10000 bytes sent the first 4096 are kept: a long body is cut, not refused, and a 409 is
  // returned rather than thrown.
  auto answer = post(large.url(), {}, "{}", 2s, 4096);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, std::string(4096, 'x'));

  // An answer with its length is complete without waiting for the close.
  ScriptedServer open(hold(self, "HTTP/1.0 201 Created\r\ncontent-length: 2\r\n\r\nok"));
  self = &open;
  auto started = std::chrono::steady_clock::now();
  // The server holds the connection open, so a client that missed the lower-case length would wait
  // out its 5s; the 4s bound tells the two apart.
  EXPECT_EQ(post(open.url(), {}, "", 5s).body, "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST(LoopbackPost, StalledAndDrippingServersMeetTheDeadline) {
  ScriptedServer* self = nullptr;
  ScriptedServer stalled(hold(self));
  self = &stalled;
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(post(stalled.url(), {}, "{}", 300ms), Unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  ScriptedServer* dripping_self = nullptr;
  // One byte every 10ms for 400 rounds lasts about 4s. A limit on each single read would never see
  // 300ms of silence, so only a deadline over the whole exchange ends this within 3s.
  ScriptedServer dripping([&dripping_self](int fd) {
    for (int i = 0; i < 400 && !dripping_self->done(); ++i) {
      send_text(fd, "H");
      std::this_thread::sleep_for(10ms);
    }
  });
  dripping_self = &dripping;
  started = std::chrono::steady_clock::now();
  EXPECT_THROW(post(dripping.url(), {}, "{}", 300ms), Unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(LoopbackPost, BrokenAnswers) {
  // In turn: nothing, headers without their closing blank line, another protocol, a status that is
  // no number, and a header line that never ends.
  for (const std::string& text : {std::string(""), std::string("HTTP/1.0 200 OK\r\n"), std::string("SSH-2.0-x\r\n\r\n"),
                                  std::string("HTTP/1.0 2x0 OK\r\n\r\n"), "HTTP/1.0 200 OK\r\n" + std::string(20000, 'a')}) {
    ScriptedServer server([text](int fd) { send_text(fd, text); });
    EXPECT_THROW(post(server.url(), {}, "{}", 2s), Unavailable) << text.substr(0, 40);
  }
}

TEST(LoopbackPost, NothingLeavesForAnUnfitAddressOrHeader) {
  ScriptedServer* self = nullptr;
  ScriptedServer server(hold(self));
  self = &server;
  auto port = std::to_string(server.port());
  // Ports must be given and lie in 1 to 65535, which rules out 0 and 70000. A space or line break
  // in the path would change the request line itself.
  for (const std::string& url : std::vector<std::string>{"https://127.0.0.1:" + port + "/x", "http://example.com:" + port + "/x", "http://10.0.0.1:" + port,
        std::string("http://127.0.0.1/x"), "http://127.0.0.1:0/x", "http://127.0.0.1:70000/x", "http://127.0.0.1:" + port + "x/",
        "http://user@127.0.0.1:" + port + "/x", "http://127.0.0.1:" + port + "/a b",
        "http://127.0.0.1:" + port + "/a\r\nX: y", "http://127.0.0.1:" + port + "/a#frag", "127.0.0.1:" + port})
    EXPECT_THROW(post(url, {}, "{}", 1s), Unavailable) << url;
  // The explicit length 3 keeps the zero byte, at which the string would otherwise end.
  for (const auto& header : std::vector<std::pair<std::string, std::string>>{
           {"Authorization", "Bearer a\r\nX-Injected: 1"}, {"Bad:Name", "v"}, {"", "v"}, {"Origin", std::string("a\0b", 3)}})
    EXPECT_THROW(post(server.url(), {header}, "{}", 1s), Unavailable) << header.first;
  // A connection made by mistake could be noticed late, so the check waits before concluding there
  // was none.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(server.connected());
}

TEST(LoopbackPost, RefusedConnection) {
  int port;
  {
    // The server lives only in this scope, so its port is known but nobody listens there any more.
    ScriptedServer gone([](int) {});
    port = gone.port();
  }
  EXPECT_EQ(refusal([&] { post("http://localhost:" + std::to_string(port) + "/", {}, "", 1s); }),
            "The loopback request failed: the service refused the connection.");
}

}  // namespace
}  // namespace quorvel::platform::loopback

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

namespace quorvel::platform::loopback {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::refusal;

// Accepts one connection on a free loopback port, reads the request, then lets
// `answer` write to (or hold) the connection until the test ends.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int fd)> answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    done_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url(const std::string& path = "/api/agent-metrics") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  bool done() const { return done_; }
  std::string request() {
    thread_done_.wait(false);
    return request_;
  }
  bool connected() const { return connected_; }

 private:
  bool wait_readable(int fd) {
    while (!done_) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    if (!wait_readable(listener_)) {
      thread_done_ = true;
      thread_done_.notify_all();
      return;
    }
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    connected_ = true;
    char chunk[4096];
    while (request_.find("\r\n\r\n") == std::string::npos || request_.size() < expected()) {
      if (!wait_readable(fd)) break;
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      request_.append(chunk, static_cast<std::size_t>(got));
    }
    thread_done_ = true;
    thread_done_.notify_all();
    answer_(fd);
    ::close(fd);
  }

  std::size_t expected() const {
    auto head = request_.find("\r\n\r\n");
    auto length = request_.find("Content-Length: ");
    if (head == std::string::npos || length == std::string::npos) return SIZE_MAX;
    return head + 4 + std::stoul(request_.substr(length + 16));
  }

  std::function<void(int)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::string request_;
  std::atomic<bool> done_ = false, connected_ = false, thread_done_ = false;
  std::thread thread_;
};

void send_text(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Holds the connection open until the test ends.
std::function<void(int)> hold(ScriptedServer*& server, const std::string& first = "") {
  return [&server, first](int fd) {
    send_text(fd, first);
    while (!server->done()) std::this_thread::sleep_for(10ms);
  };
}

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
  auto answer = post(large.url(), {}, "{}", 2s, 4096);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, std::string(4096, 'x'));

  // An answer with its length is complete without waiting for the close.
  ScriptedServer open(hold(self, "HTTP/1.0 201 Created\r\ncontent-length: 2\r\n\r\nok"));
  self = &open;
  auto started = std::chrono::steady_clock::now();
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
  for (const std::string& url : std::vector<std::string>{"https://127.0.0.1:" + port + "/x", "http://example.com:" + port + "/x", "http://10.0.0.1:" + port,
        std::string("http://127.0.0.1/x"), "http://127.0.0.1:0/x", "http://127.0.0.1:70000/x", "http://127.0.0.1:" + port + "x/",
        "http://user@127.0.0.1:" + port + "/x", "http://127.0.0.1:" + port + "/a b",
        "http://127.0.0.1:" + port + "/a\r\nX: y", "http://127.0.0.1:" + port + "/a#frag", "127.0.0.1:" + port})
    EXPECT_THROW(post(url, {}, "{}", 1s), Unavailable) << url;
  for (const auto& header : std::vector<std::pair<std::string, std::string>>{
           {"Authorization", "Bearer a\r\nX-Injected: 1"}, {"Bad:Name", "v"}, {"", "v"}, {"Origin", std::string("a\0b", 3)}})
    EXPECT_THROW(post(server.url(), {header}, "{}", 1s), Unavailable) << header.first;
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(server.connected());
}

TEST(LoopbackPost, RefusedConnection) {
  int port;
  {
    ScriptedServer gone([](int) {});
    port = gone.port();
  }
  EXPECT_EQ(refusal([&] { post("http://localhost:" + std::to_string(port) + "/", {}, "", 1s); }),
            "The loopback request failed: the service refused the connection.");
}

}  // namespace
}  // namespace quorvel::platform::loopback

/*
 * The constructor opens the listener and starts a thread, which takes one client, collects its
 * request and hands the socket to the test's callback. The test's own thread meets it through
 * atomic flags: request_ is written only before thread_done_ turns true and read only after.
 * Destruction raises done_ and then joins, so the callback must return, and one that holds its
 * connection can watch done() to know when.
 */
#pragma once
// A scripted HTTP peer on a free loopback port, for clients that must survive
// whatever a server does: one connection is accepted and its request read, then the
// test's `answer` writes to (or holds) it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace quorvel::testing {

// A socket listening on a free loopback port, whose number goes to `port`.
inline int loopback_listener(int backlog, int& port) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, backlog);
  // Port 0 lets the kernel choose, so the number is known only by asking the bound socket.
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return listener;
}

class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int fd)> answer) : answer_(std::move(answer)) {
    listener_ = loopback_listener(4, port_);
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
    // Blocks until reading has ended, not until the answer is finished, despite the flag's name.
    thread_done_.wait(false);
    return request_;
  }
  bool connected() const { return connected_; }

 private:
  bool wait_readable(int fd) {
    while (!done_) {
      pollfd entry{fd, POLLIN, 0};
      // The 20 ms timeout bounds how long destruction waits for this loop to notice done_.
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

  // With the blank line at 50 and a Content-Length of 10, the request is whole at 50 + 4 + 10 = 64
  // bytes. Without that header, reading goes on until the client stops sending or the server is
  // destroyed.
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

inline void send_text(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

}  // namespace quorvel::testing

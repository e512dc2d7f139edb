#pragma once
// A bare loopback client for HTTP server tests: it writes bytes as given and
// reads until the server closes, so framing and closing can be checked exactly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::testing {

class RawConnection {
 public:
  // Sources other than 127.0.0.1 (another loopback address, 127.0.0.2 say) suit tests
  // that hold thousands of connections: their local ports never collide with ports
  // that other tests pick on 127.0.0.1 for their services.
  // A hung server fails the test after `wait_seconds` instead of stalling it.
  explicit RawConnection(int port, in_addr_t source = INADDR_LOOPBACK, long wait_seconds = 10)
      : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (socket_ < 0) throw std::runtime_error("no socket");
    timeval wait{wait_seconds, 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (source != INADDR_LOOPBACK) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(source);
      if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(socket_);
        throw std::runtime_error("no local address");
      }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(socket_);
      throw std::runtime_error("connection refused");
    }
  }
  ~RawConnection() { ::close(socket_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Ends the request stream; the answer can still be read.
  void finish_sending() { ::shutdown(socket_, SHUT_WR); }

  // What the server writes until `marker` has come (or it closes the connection).
  std::string read_until(std::string_view marker) {
    std::string received;
    char chunk[4096];
    while (received.find(marker) == std::string::npos) {
      const ssize_t count = ::recv(socket_, chunk, sizeof chunk, 0);
      if (count < 0) throw std::runtime_error("no end of answer");
      if (count == 0) return received;
      received.append(chunk, static_cast<std::size_t>(count));
    }
    return received;
  }

  // Everything the server writes until it closes the connection.
  std::string read_all() {
    std::string received;
    char chunk[4096];
    for (;;) {
      const ssize_t count = ::recv(socket_, chunk, sizeof chunk, 0);
      if (count < 0) throw std::runtime_error("no end of answer");
      if (count == 0) return received;
      received.append(chunk, static_cast<std::size_t>(count));
    }
  }

 private:
  int socket_;
};

// One whole exchange on a fresh connection.
inline std::string exchange(int port, std::string_view request, long wait_seconds = 10) {
  RawConnection connection(port, INADDR_LOOPBACK, wait_seconds);
  connection.send(request);
  return connection.read_all();
}

}  // namespace quorvel::testing

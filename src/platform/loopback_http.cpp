/*
 * Sends one HTTP request over a non-blocking TCP socket and reads the answer under a single
 * deadline. The address and headers are checked before a socket exists, so unfit input never
 * reaches the network. The socket wrapper tries each system call first and polls only when it has
 * to wait, against the same end time throughout. The reading loop looks for the end of the head,
 * takes the body length from it, and stops at that length, at the cap or at the close.
 */
#include "platform/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "platform/errors.h"

namespace quorvel::platform::loopback {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t HEAD_LIMIT = 16 * 1024;

struct Target {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string host;  // as the Host header names it
  std::string path;
};

[[noreturn]] void fail(const std::string& why) { throw Unavailable("The loopback request failed: " + why + "."); }

// Splits the address by hand: after the scheme, localhost:8080/a?b gives host localhost, port 8080
// and path /a?b. The host must equal an accepted spelling exactly, so a user part or another name
// for this computer is refused.
Target parse(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) fail("only http:// addresses on this computer are allowed");
  url.remove_prefix(scheme.size());
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  Target target;
  target.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  // A blank or line break would end the request line early and turn the rest of the path into
  // protocol text.
  for (unsigned char c : target.path)
    if (c <= 0x20 || c == 0x7F || c == '#') fail("the path holds a character that can't be sent");
  // The last colon is the one before the port, since [::1] holds colons itself. Without a port,
  // [::1] splits into "[:" and "1]", and the port check refuses it.
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) fail("the address names no port");
  std::string_view host = authority.substr(0, colon), port_text = authority.substr(colon + 1);
  int port = 0;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535)
    fail("the address names no valid port");
  target.host = std::string(authority);
  if (host == "127.0.0.1" || host == "localhost") {
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(target.address);
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(static_cast<uint16_t>(port));
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.length = sizeof(sockaddr_in);
  } else if (host == "[::1]") {
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(target.address);
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(static_cast<uint16_t>(port));
    ipv6.sin6_addr = in6addr_loopback;
    target.length = sizeof(sockaddr_in6);
  } else {
    fail("only addresses on this computer are allowed");
  }
  return target;
}

// A line break in a name or value would start a header of its own. A value may be empty, a name
// may not.
bool fit_header(std::string_view text, bool name) {
  for (char c : text)
    if (c == '\r' || c == '\n' || c == '\0' || (name && c == ':')) return false;
  return !name || !text.empty();
}

class Socket {
 public:
  Socket(int family, Clock::time_point deadline) : fd_(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)), deadline_(deadline) {
    if (fd_ < 0) fail("no socket is available");
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void connect(const Target& target) {
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&target.address), target.length) == 0) return;
    // A non-blocking connect usually gives EINPROGRESS; the socket turns writable when the attempt
    // ends, well or badly, and SO_ERROR tells which.
    if (errno != EINPROGRESS) fail("the service refused the connection");
    wait(POLLOUT);
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
      fail("the service refused the connection");
  }

  void send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
        wait(POLLOUT);
      } else {
        fail("the connection closed while the request was sent");
      }
    }
  }

  // Up to `limit` bytes; 0 at the end of the answer.
  std::size_t receive(char* buffer, std::size_t limit) {
    for (;;) {
      ssize_t got = ::recv(fd_, buffer, limit, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EAGAIN && errno != EINTR) fail("the connection failed while the answer was read");
      wait(POLLIN);
    }
  }

 private:
  void wait(short events) {
    for (;;) {
      // Rounded up, so that 0.4 ms left still polls for 1 ms instead of failing early. It is
      // computed anew in each round, so interrupts can't stretch the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) fail("the service did not answer in time");
      pollfd entry{fd_, events, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(left));
      // Errors and hang-ups count as ready too; the caller's next system call reports them.
      if (ready > 0) return;
      if (ready < 0 && errno != EINTR) fail("the connection could not be watched");
    }
  }

  int fd_;
  Clock::time_point deadline_;
};

// In "HTTP/1.1 200 OK" the blank is at index 8 and the code at 9 to 11. All three characters must
// belong to the number, so "99 " fails.
int status_of(std::string_view head) {
  // "HTTP/1.x NNN reason"
  if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') fail("the answer has no status line");
  int status = 0;
  auto [end, error] = std::from_chars(head.data() + 9, head.data() + 12, status);
  if (error != std::errc() || end != head.data() + 12 || status < 100) fail("the answer has no status line");
  return status;
}

// Returns the first Content-Length with a readable number, or none. `start` stands on the line
// break before each header line; `head` comes without its closing blank line, so the last header
// runs to its end.
std::optional<std::size_t> content_length(std::string_view head) {
  for (std::size_t start = head.find("\r\n"); start != std::string_view::npos && start + 2 < head.size();) {
    std::size_t end = head.find("\r\n", start + 2);
    auto line = head.substr(start + 2, end == std::string_view::npos ? std::string_view::npos : end - start - 2);
    start = end;
    constexpr std::string_view name = "content-length:";
    if (line.size() < name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = (line[i] | 0x20) == name[i];
    if (!same) continue;
    auto value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    std::size_t length = 0;
    auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error == std::errc()) return length;
  }
  return std::nullopt;
}

}  // namespace

Answer post(std::string_view url, const std::vector<std::pair<std::string, std::string>>& headers,
            std::string_view body, std::chrono::milliseconds deadline, std::size_t max_body) {
  auto target = parse(url);
  std::string request = "POST " + target.path + " HTTP/1.0\r\nHost: " + target.host +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : headers) {
    if (!fit_header(name, true) || !fit_header(value, false)) fail("a header can't be sent as given");
    request += name + ": " + value + "\r\n";
  }
  request += "\r\n";
  request += body;

  Socket socket(target.address.ss_family, Clock::now() + deadline);
  socket.connect(target);
  socket.send_all(request);

  std::string received;
  std::size_t head_end = std::string::npos;
  std::optional<std::size_t> wanted;  // head plus the body bytes worth reading
  char chunk[4096];
  for (;;) {
    if (wanted && received.size() >= *wanted) break;
    std::size_t limit = wanted ? std::min(sizeof chunk, *wanted - received.size()) : sizeof chunk;
    std::size_t got = socket.receive(chunk, limit);
    if (got == 0) break;
    received.append(chunk, got);
    if (head_end == std::string::npos) {
      // Searches everything received so far, since the blank line may be split between two reads.
      head_end = received.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        if (received.size() > HEAD_LIMIT) fail("the answer's head is too large");
        continue;
      }
      auto length = content_length(std::string_view(received).substr(0, head_end));
      // A head of 40 bytes with a length of 10 gives 40 + 4 + 10 = 54. Without a length the body
      // runs to the close or to `max_body`.
      wanted = head_end + 4 + std::min(length.value_or(max_body), max_body);
    }
  }
  if (head_end == std::string::npos) fail("the connection closed before the answer was complete");
  Answer answer;
  answer.status = status_of(received);
  // The read that completed the head may have brought more body than allowed, so the cap is
  // applied again. A body cut short by a close is returned as far as it came.
  answer.body = received.substr(head_end + 4, max_body);
  return answer;
}

}  // namespace quorvel::platform::loopback

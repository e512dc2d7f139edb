#pragma once
// A minimal HTTP/1.0 client for the helper components (metrics, hook, MCP) that an
// agent tool starts: one POST to the service on the loopback interface, and nothing
// else. It needs no library beyond the C library's sockets, so the helpers start fast,
// and it never resolves names, follows redirects or reads proxy settings.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::platform::loopback {

struct Answer {
  int status = 0;    // the status code of the answer's status line
  std::string body;  // the first `max_body` bytes of the answer's body at most
};

// POSTs `body` to `url`, which must be "http://", a loopback host (127.0.0.1,
// localhost or [::1]), an explicit port from 1 to 65535 and an optional path
// beginning with "/" (a query is part of the path; no user, no fragment).
// The request carries HTTP/1.0, Host, Content-Length and `headers` in order; header
// names and values must be free of CR, LF and NUL, and names of ":".
// `deadline` bounds the whole exchange: connecting, writing and reading. The answer
// is read until the server closes the connection, its Content-Length is reached or
// `max_body` body bytes are in; the head may be at most 16 KB.
// Throws Unavailable for any failure: an unfit URL or header, a refused connection,
// the deadline passing, a connection closed before a complete head, a malformed status line.
// Never raises SIGPIPE.
Answer post(std::string_view url, const std::vector<std::pair<std::string, std::string>>& headers,
            std::string_view body, std::chrono::milliseconds deadline, std::size_t max_body = 4096);

}  // namespace quorvel::platform::loopback

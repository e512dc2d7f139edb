/*
 * Drives a Server through raw sockets and checks the exact bytes it answers with, the Request its
 * handler sees, and how serving starts and stops. Tests on the fixture call serve() first, which
 * builds and starts a server around the given handler, then send request text with exchange() or
 * RawConnection. parse() and names() split the raw answer so that its lines and their order can be
 * compared. The life-cycle tests build their own Server, because they control when it starts,
 * stops and closes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/errors.h"
#include "platform/http.h"
#include "support/raw_http_client.h"

namespace quorvel::platform::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using quorvel::testing::exchange;
using quorvel::testing::RawConnection;

// serve() sets these on each server it builds. They follow the handler's headers and also appear
// on the errors the server answers by itself.
const std::vector<std::pair<std::string, std::string>> closing = {{"X-Content-Type-Options", "nosniff"},
                                                                  {"Cache-Control", "no-store"}};

struct Answer {
  std::vector<std::string> lines;  // status line first
  std::string body;
};

// Without a blank line the test is marked as failed and an empty Answer comes back, so a later
// lines.at(0) throws instead of reading past the end.
Answer parse(const std::string& raw) {
  Answer answer;
  const std::size_t end = raw.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << raw;
  if (end == std::string::npos) return answer;
  std::size_t start = 0;
  // The break after the last header is the first half of the blank line. Once that header is
  // stored, start is end + 2 and the loop stops, so no empty line is added.
  while (start < end) {
    const std::size_t line_end = raw.find("\r\n", start);
    answer.lines.push_back(raw.substr(start, line_end - start));
    start = line_end + 2;
  }
  answer.body = raw.substr(end + 4);
  return answer;
}

// Starts at 1 to skip the status line. Repeated names are kept, in the order they were sent.
std::vector<std::string> names(const Answer& answer) {
  std::vector<std::string> result;
  for (std::size_t i = 1; i < answer.lines.size(); ++i) result.push_back(answer.lines[i].substr(0, answer.lines[i].find(':')));
  return result;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Has to run before port(), which reads server_. It replaces closing_headers, so a value set
  // there by a test would be lost.
  void serve(Handler handler, ServerOptions options = {}) {
    options.closing_headers = closing;
    server_ = std::make_unique<Server>("127.0.0.1", 0, std::move(handler), std::move(options));
    server_->start();
  }
  int port() const { return server_->port(); }

  std::unique_ptr<Server> server_;
};

TEST_F(HttpServerTest, AnswersInHttp10FramingWithTheHeadersInOrder) {
  serve([](Request&) {
    Response response;
    response.status = 201;
    response.headers.add("Content-Type", "text/plain");
    response.headers.add("X-Second", "two");
    response.body = "made";
    return response;
  });
  const Answer answer = parse(exchange(port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The request asked in HTTP/1.1, but the answer is framed as HTTP/1.0.
  EXPECT_EQ(answer.lines.at(0), "HTTP/1.0 201 Created");
  EXPECT_EQ(names(answer), (std::vector<std::string>{"Server", "Date", "Content-Type", "X-Second",
                                                     "X-Content-Type-Options", "Cache-Control"}));
  EXPECT_THAT(answer.lines.at(2), ::testing::MatchesRegex("Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                          "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
  EXPECT_EQ(answer.body, "made");  // no Content-Length was added: the close ends it
}

TEST_F(HttpServerTest, GivesTheHandlerTheRequestAsSent) {
  // The handler runs on one of the server's threads, so the mutex guards what it hands over to the
  // test.
  std::mutex mutex;
  Request seen;
  std::string body;
  serve([&](Request& request) {
    std::lock_guard lock(mutex);
    seen = request;
    const std::string& first = request.read_body(100);
    body = first;
    // Equal addresses show that the second call returns the stored body. Reading the socket again
    // would wait for bytes that are not coming.
    EXPECT_EQ(&request.read_body(100), &first);  // read once
    return Response{};
  });
  RawConnection connection(port());
  connection.send("POST /a%20b/c?x=1&y=2#part HTTP/1.1\r\nX-Thing: value\r\nContent-Length: 11\r\n\r\nhello");
  // The body arrives in two sends of 5 and 6 bytes, so read_body has to go on until it has the
  // declared 11.
  connection.send(" world");
  EXPECT_THAT(connection.read_all(), StartsWith("HTTP/1.0 200 OK\r\n"));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/a%20b/c?x=1&y=2#part");
  // The target keeps the fragment, while path and query both leave it out. Escapes such as %20 are
  // still encoded here.
  EXPECT_EQ(seen.path, "/a%20b/c");
  EXPECT_EQ(seen.query, "x=1&y=2");
  EXPECT_EQ(seen.peer, "127.0.0.1");
  EXPECT_EQ(seen.headers.value("x-thing"), "value");
  EXPECT_EQ(seen.content_length, 11u);
  EXPECT_EQ(body, "hello world");
}

TEST_F(HttpServerTest, LeavesTheBodyUnreadUntilAsked) {
  serve([](Request& request) {
    Response response;
    response.body = std::to_string(request.content_length.value_or(0));
    return response;
  });
  // The body never comes: an answer shows that nothing waited for it.
  const Answer answer = parse(exchange(port(), "POST /x HTTP/1.1\r\nContent-Length: 50\r\n\r\n"));
  EXPECT_EQ(answer.body, "50");
}

TEST_F(HttpServerTest, RefusesABodyOverTheLimitBeforeReadingIt) {
  ServerOptions options;
  options.read_timeout = std::chrono::seconds(5);
  serve(
      [](Request& request) {
        try {
          // The client declares 1000000 bytes but sends none, so the refusal must come from the
          // declared length and not from counting what arrives.
          request.read_body(10);
        } catch (const BodyTooLarge&) {
          return error_page(413);
        }
        return Response{};
      },
      options);
  const Answer answer = parse(exchange(port(), "POST /x HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n"));
  EXPECT_EQ(answer.lines.at(0), "HTTP/1.0 413 Request Entity Too Large");
}

TEST_F(HttpServerTest, SendsNoBodyForHead) {
  serve([](Request&) {
    Response response;
    response.headers.add("Content-Length", "5");
    response.body = "hello";
    return response;
  });
  // Checked as raw text, since what matters is that nothing follows the blank line. Content-Length
  // still gives the size of the body that was left out.
  const std::string raw = exchange(port(), "HEAD / HTTP/1.0\r\n\r\n");
  EXPECT_THAT(raw, HasSubstr("Content-Length: 5\r\n"));
  EXPECT_THAT(raw, ::testing::EndsWith("Cache-Control: no-store\r\n\r\n"));
}

TEST_F(HttpServerTest, AnswersItsOwnErrorsWithTheClosingHeaders) {
  // Atomic because the handler would count on the server's threads while the test reads the total.
  std::atomic<int> calls = 0;
  ServerOptions options;
  // Small enough that the 400-character header below exceeds it by itself.
  options.header_bytes = 256;
  serve(
      [&](Request&) {
        ++calls;
        return Response{};
      },
      options);
  struct Case {
    std::string request, status_line;
  };
  // Method names are case-sensitive, so "get" is as unsupported as PUT.
  const Case cases[] = {
      {"PUT / HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Unsupported method ('PUT')"},
      {"get / HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Unsupported method ('get')"},
      {"GARBAGE\r\n\r\n", "HTTP/1.0 400 Bad request syntax"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(400, 'a') + "\r\n\r\n", "HTTP/1.0 431 Request Header Fields Too Large"},
  };
  for (const auto& item : cases) {
    const Answer answer = parse(exchange(port(), item.request));
    EXPECT_EQ(answer.lines.at(0), item.status_line);
    // Unlike a handler's answer, these carry Connection, Content-Type and Content-Length, which
    // the server adds for its own error page.
    EXPECT_EQ(names(answer), (std::vector<std::string>{"Server", "Date", "Connection", "Content-Type",
                                                       "Content-Length", "X-Content-Type-Options", "Cache-Control"}));
    EXPECT_THAT(answer.body, HasSubstr("<title>Error response</title>"));
  }
  // Every case is refused before the handler is reached.
  EXPECT_EQ(calls, 0);
}

TEST_F(HttpServerTest, ClosesWithoutAnswerWhenTheHandlerThrows) {
  // The same text is in the exception and in the query string, so the check on the log covers both
  // ways it could leak.
  serve([](Request&) -> Response { throw std::runtime_error("secret-token-123"); });
  ::testing::internal::CaptureStderr();
  const std::string raw = exchange(port(), "GET /?key=secret-token-123 HTTP/1.0\r\n\r\n");
  // Taken once the exchange has ended, so the server must write its log line before it closes the
  // connection.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(raw, "");
  EXPECT_THAT(log, HasSubstr("handler failed"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("secret")));
}

TEST_F(HttpServerTest, KeepsAnswerHeadersOnOneLineEach) {
  serve([](Request&) {
    Response response;
    response.headers.add("Location", "/a\r\nSet-Cookie: injected=1");
    return response;
  });
  const Answer answer = parse(exchange(port(), "GET / HTTP/1.0\r\n\r\n"));
  // Index 3 is the first handler header, after the status line, Server and Date. The line break is
  // dropped and the text after it stays part of the value, so no second header appears.
  EXPECT_EQ(answer.lines.at(3), "Location: /aSet-Cookie: injected=1");
}

TEST(HttpServerLifeTest, ServeReturnsOnceStopped) {
  Server server("127.0.0.1", 0, [](Request&) { return Response{}; });
  ASSERT_GT(server.port(), 0);
  // serve() blocks until a stop is requested, so it needs a thread of its own. The join below
  // would hang if request_stop() did not wake it.
  std::thread serving([&] { server.serve(); });
  EXPECT_THAT(exchange(server.port(), "GET / HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.0 200 OK"));
  server.request_stop();
  serving.join();
  // Stopping serve() does not stop answering; close() does.
  EXPECT_THAT(exchange(server.port(), "GET / HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.0 200 OK"));
  EXPECT_TRUE(server.close());
  EXPECT_THROW(RawConnection connection(server.port()), std::runtime_error);
}

TEST(HttpServerLifeTest, AStopRequestedFirstEndsServeAtOnce) {
  Server server("127.0.0.1", 0, [](Request&) { return Response{}; });
  server.request_stop();
  // Returning is the whole check. If a stop requested earlier were forgotten, this call would
  // block for good.
  server.serve();
}

TEST(HttpServerLifeTest, CloseRightAfterStartDoesNotHang) {
  Server server("127.0.0.1", 0, [](Request&) { return Response{}; });
  server.start();
  EXPECT_TRUE(server.close());
  server.start();  // a closed listener stays closed
  EXPECT_THROW(RawConnection connection(server.port()), std::runtime_error);
}

TEST(HttpServerLifeTest, ABusyPortIsUnavailableWithTheSystemsReason) {
  // The port is taken by the constructor, so the second server fails although the first was never
  // started.
  Server first("127.0.0.1", 0, [](Request&) { return Response{}; });
  try {
    Server second("127.0.0.1", first.port(), [](Request&) { return Response{}; });
    FAIL() << "bound twice";
  } catch (const Unavailable& error) {
    EXPECT_THAT(error.what(), HasSubstr("Address already in use"));
  }
}

}  // namespace
}  // namespace quorvel::platform::http

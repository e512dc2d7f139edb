/*
 * Calls fetch against a real Server on the loopback interface and checks what the caller gets
 * back: status, headers and body, or the exception that ended the exchange. The fixture starts a
 * server for each of its tests, and answer() picks the reply from the path, so a test chooses its
 * scenario through the URL alone. The /slow path parks its handler on a shared Gate that the
 * fixture's destructor opens. The last tests use no fixture, since their requests fail before any
 * answer could arrive.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/errors.h"
#include "platform/http.h"

namespace quorvel::platform::http {
namespace {

using ::testing::HasSubstr;

// Holds "/slow" answers until released; shared with the handler, whose threads may outlive the test.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  // Guarded by mutex. Nothing sets it back to false, so a /slow request handled after the release
  // returns without waiting.
  bool open = false;
};

// A path that matches no branch gets the default Response, and so does /slow once the gate is
// open.
Response answer(Gate& gate, Request& request) {
  Response response;
  if (request.path == "/echo") {
    response.headers.add("X-Method", request.method);
    response.headers.add("X-Token", request.headers.value("X-Token"));
    response.body = request.read_body(1 << 16);
  } else if (request.path == "/from") {
    response.status = 302;
    response.headers.add("Location", "/to");
  } else if (request.path == "/loop") {
    response.status = 302;
    response.headers.add("Location", "/loop");
  } else if (request.path == "/to") {
    response.body = "arrived";
  } else if (request.path == "/large") {
    response.body = std::string(1000, 'x');
  } else if (request.path == "/slow") {
    std::unique_lock lock(gate.mutex);
    // The predicate is checked before the first wait and after each wake-up, so neither an early
    // release nor a spurious wake-up causes trouble.
    gate.opened.wait(lock, [&] { return gate.open; });
  }
  return response;
}

// One loopback server whose answers depend on the path.
class HttpClientTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which url() later reads from the server. The handler
  // captures its own copy of the shared pointer, so the Gate lives as long as the handler does.
  HttpClientTest()
      : gate_(std::make_shared<Gate>()),
        server_("127.0.0.1", 0, [gate = gate_](Request& request) { return answer(*gate, request); }) {
    server_.start();
  }

  // The body runs before the members are destroyed, so a handler parked on /slow is released
  // before the server goes down.
  ~HttpClientTest() override {
    {
      std::lock_guard lock(gate_->mutex);
      gate_->open = true;
    }
    gate_->opened.notify_all();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + path; }

  std::shared_ptr<Gate> gate_;
  // Must stay declared after gate_: members are initialised in declaration order, and the server's
  // handler copies gate_.
  Server server_;
};

TEST_F(HttpClientTest, ReturnsStatusHeadersInOrderBodyAndUrl) {
  ClientRequest request;
  request.method = "POST";
  request.url = url("/echo");
  request.headers.add("X-Token", "abc");
  request.body = std::string(2000, 'b');  // long enough that a client would ask to continue
  const ClientResponse response = fetch(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, request.body);
  EXPECT_EQ(response.url, url("/echo"));
  std::vector<std::string> names;
  for (const auto& field : response.headers.fields()) names.push_back(field.first);
  // The server puts Server and Date ahead of the handler's own fields. Names keep the case they
  // were sent in, although value() finds them in any case.
  EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "X-Method", "X-Token"}));
  EXPECT_EQ(response.headers.value("x-method"), "POST");
  EXPECT_EQ(response.headers.value("x-token"), "abc");
}

TEST_F(HttpClientTest, AnswersARedirectUnlessAllowedToFollowIt) {
  ClientRequest request;
  request.url = url("/from");
  const ClientResponse answered = fetch(request);
  EXPECT_EQ(answered.status, 302);
  EXPECT_EQ(answered.headers.value("Location"), "/to");

  // The single hop from /from to /to uses up the whole allowance.
  request.max_redirects = 1;
  const ClientResponse followed = fetch(request);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "arrived");
  EXPECT_EQ(followed.url, url("/to"));
  EXPECT_EQ(followed.headers.value("Location"), "");  // the headers are the last answer's

  request.url = url("/loop");
  // Since /loop points at itself, every limit runs out. Exceeding it throws, whereas a request
  // that may not follow redirects gets the 302 back as its answer.
  request.max_redirects = 2;
  EXPECT_THROW(fetch(request), Unavailable);
}

TEST_F(HttpClientTest, ADeclinedBodyEndsTheExchangeAfterTheHead) {
  ClientRequest request;
  request.url = url("/large");
  int asked = 0;
  request.want_body = [&](int status, const Headers& headers) {
    ++asked;
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(headers.get("Date"));
    return false;
  };
  // Declining is not an error: fetch returns normally with the status and an empty body, although
  // the handler produced 1000 bytes.
  const ClientResponse response = fetch(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(asked, 1);
  request.want_body = [](int, const Headers&) { return true; };
  EXPECT_EQ(fetch(request).body.size(), 1000u);
}

TEST_F(HttpClientTest, FailsWhenTheDeadlinePasses) {
  ClientRequest request;
  request.url = url("/slow");
  // The gate stays shut until the fixture is destroyed, so the deadline is what ends this
  // exchange.
  request.timeout = std::chrono::milliseconds(200);
  try {
    fetch(request);
    FAIL() << "no time-out";
  } catch (const Unavailable& error) {
    EXPECT_THAT(error.what(), HasSubstr("timed out"));
  }
}

TEST_F(HttpClientTest, FailsOnAnAnswerOverTheByteLimit) {
  ClientRequest request;
  request.url = url("/large");
  request.max_bytes = 100;
  EXPECT_THROW(fetch(request), Unavailable);
  // The limit is inclusive: a body of 1000 bytes passes with a limit of 1000 and fails with 100.
  request.max_bytes = 1000;
  EXPECT_EQ(fetch(request).body.size(), 1000u);
}

TEST_F(HttpClientTest, IgnoresAProxyFromTheEnvironment) {
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ClientRequest request;
  request.url = url("/to");
  // The fetch has to run while the variable is set. Removing the variable before the check keeps
  // it from reaching later tests in the same process.
  const auto body = fetch(request).body;
  ::unsetenv("http_proxy");
  EXPECT_EQ(body, "arrived");
}

// What ended an exchange, as the caller sees it.
FetchFailure::Kind failure_kind(const ClientRequest& request) {
  // Other exception types pass through and fail the calling test. Reaching the end means that
  // fetch returned, which is recorded as a failure too.
  try {
    fetch(request);
  } catch (const FetchFailure& failure) {
    return failure.kind;
  }
  ADD_FAILURE() << "the exchange did not fail";
  return FetchFailure::Kind::failed;
}

TEST_F(HttpClientTest, StreamsTheBodyToItsReader) {
  ClientRequest request;
  request.url = url("/large");
  std::string received;
  request.on_data = [&](std::string_view piece) {
    // The body may come in several pieces, so each is appended, which also copies the text out of
    // the view.
    received += piece;
    return true;
  };
  auto response = fetch(request);
  EXPECT_EQ(received, std::string(1000, 'x'));
  EXPECT_EQ(response.body, "");
  // A reader that returns false ends the exchange with the same kind as a cancellation by the
  // caller.
  request.on_data = [](std::string_view) { return false; };
  EXPECT_EQ(failure_kind(request), FetchFailure::Kind::stopped);
}

// A server that holds its answer: the caller's cancellation and the stall bound end
// the exchange, well before its overall deadline.
TEST_F(HttpClientTest, CancellationAndStallsEndAHeldExchange) {
  ClientRequest request;
  request.url = url("/slow");
  request.timeout = std::chrono::minutes(5);
  auto start = std::chrono::steady_clock::now();
  request.cancelled = [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200); };
  EXPECT_EQ(failure_kind(request), FetchFailure::Kind::stopped);
  // Without this reset the old condition, true since 200 ms after start, would end the next
  // exchange as stopped before the stall bound could act.
  request.cancelled = {};
  request.stall_timeout = std::chrono::milliseconds(500);
  EXPECT_EQ(failure_kind(request), FetchFailure::Kind::timeout);
  request.stall_timeout = std::chrono::milliseconds(0);
  request.timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(failure_kind(request), FetchFailure::Kind::timeout);
  request.url = url("/large");
  request.max_bytes = 10;
  EXPECT_EQ(failure_kind(request), FetchFailure::Kind::too_large);
}

TEST(HttpClientFailureTest, TellsATransportFailureWithoutTheRequestsSecrets) {
  // The port comes from a server that is destroyed at the end of its block, so the number is valid
  // but nothing should be listening there.
  int port = 0;
  { port = Server("127.0.0.1", 0, [](Request&) { return Response{}; }).port(); }
  ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/?key=url-secret";
  // Both the URL and this header contain the word "secret", so one check on the message covers
  // them both.
  request.headers.add("Authorization", "Bearer header-secret");
  try {
    fetch(request);
    FAIL() << "connected to a closed port";
  } catch (const FetchFailure& error) {
    EXPECT_THAT(error.what(), ::testing::Not(HasSubstr("secret")));
    EXPECT_EQ(error.kind, FetchFailure::Kind::failed);
    // The connection was never made, so the failure can say for certain that no request went out.
    EXPECT_TRUE(error.unsent);
  }
}

TEST(HttpClientFailureTest, RefusesAHeaderWithALineBreak) {
  ClientRequest request;
  request.url = "http://127.0.0.1:9/";
  // Sent as it stands, the value would become two header lines. The refusal is a UserError,
  // because the fault lies in the request and not in the network.
  request.headers.add("X-Key", "a\r\nInjected: 1");
  EXPECT_THROW(fetch(request), UserError);
}

TEST(HttpClientFailureTest, RefusesSchemesOtherThanHttp) {
  ClientRequest request;
  request.url = "file:///etc/hostname";
  EXPECT_THROW(fetch(request), Unavailable);
}

}  // namespace
}  // namespace quorvel::platform::http

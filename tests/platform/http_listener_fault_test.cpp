// The listener under hostile clients and shutdown: stalled heads and bodies, more
// connections than it keeps, bodies that never arrive, no descriptors left, handlers
// still running when it closes, and stepped streams that outlive everything else.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/http.h"
#include "support/raw_http_client.h"

namespace quorvel::platform::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using quorvel::testing::exchange;
using quorvel::testing::RawConnection;

const std::string half_head = "GET / HTTP/1.1\r\nHost: x\r\n";

Response text(std::string body) {
  Response response;
  response.body = std::move(body);
  return response;
}

// Reads the body the way the service's routes do and turns its failures into answers.
Response echo_body(Request& request) {
  try {
    return text(request.read_body(1 << 20));
  } catch (const UserError& failure) {
    Response refused = text(failure.what());
    refused.status = 409;
    return refused;
  }
}

ServerOptions reading_ahead(ServerOptions options = {}) {
  options.read_ahead = [](const Request&) { return true; };
  return options;
}

TEST(HttpListenerFault, ASlowBodyHoldsNoHandlerThread) {
  ServerOptions options = reading_ahead();
  options.handler_threads = 1;
  Server server("127.0.0.1", 0, echo_body, options);
  server.start();
  RawConnection slow(server.port());
  slow.send("POST /x HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc");
  // The one handler thread is free: the body is still being read on the I/O threads.
  EXPECT_THAT(exchange(server.port(), "GET / HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.0 200 OK"));
  slow.send("defghij");
  EXPECT_THAT(slow.read_all(), ::testing::EndsWith("\r\n\r\nabcdefghij"));
}

TEST(HttpListenerFault, ABodyShorterThanDeclaredIsTheClientsFault) {
  for (bool ahead : {true, false}) {
    Server server("127.0.0.1", 0, echo_body, ahead ? reading_ahead() : ServerOptions{});
    server.start();
    RawConnection connection(server.port());
    connection.send("POST /x HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc");
    connection.finish_sending();
    const std::string answer = connection.read_all();
    EXPECT_THAT(answer, StartsWith("HTTP/1.0 409 ")) << ahead;
    EXPECT_THAT(answer, HasSubstr("The request body ended before its declared length.")) << ahead;
  }
}

TEST(HttpListenerFault, BodiesReadAtOnceStayWithinTheBudget) {
  ServerOptions options = reading_ahead();
  options.body_budget = 1000;
  options.handler_threads = 4;
  std::atomic<int> holding = 0;
  std::atomic<int> most = 0;
  Server server(
      "127.0.0.1", 0,
      [&](Request& request) {
        int now = ++holding;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(50ms);  // long enough for the others to arrive
        --holding;
        return echo_body(request);
      },
      options);
  server.start();
  std::vector<std::future<std::string>> answers;
  for (char letter : {'a', 'b', 'c'}) {
    answers.push_back(std::async(std::launch::async, [&, letter] {
      return exchange(server.port(), "POST /x HTTP/1.0\r\nContent-Length: 600\r\n\r\n" + std::string(600, letter));
    }));
  }
  for (auto& answer : answers) EXPECT_THAT(answer.get(), StartsWith("HTTP/1.0 200 OK"));
  EXPECT_EQ(most, 1);  // 600 + 600 bytes never fit in 1,000 at once
}

TEST(HttpListenerFault, PastTheCeilingTheOldestStalledConnectionMakesRoom) {
  ServerOptions options;
  options.max_connections = 4;
  Server server("127.0.0.1", 0, [](Request&) { return text("ok"); }, options);
  server.start();
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(server.port()));
    stalled.back()->send(half_head);
  }
  std::this_thread::sleep_for(100ms);  // let the listener take all four
  EXPECT_THAT(exchange(server.port(), "GET / HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.0 200 OK"));
  EXPECT_EQ(stalled.front()->read_all(), "");  // the oldest was closed for it
}

TEST(HttpListenerFault, PastTheCeilingWithEveryConnectionAnsweredANewOneGets503) {
  ServerOptions options;
  options.max_connections = 2;
  options.closing_headers = {{"X-Closing", "yes"}};
  std::latch release(1);
  std::atomic<int> entered = 0;
  Server server(
      "127.0.0.1", 0,
      [&](Request&) {
        ++entered;
        release.wait();
        return text("ok");
      },
      options);
  server.start();
  std::vector<std::future<std::string>> busy;
  for (int i = 0; i < 2; ++i)
    busy.push_back(std::async(std::launch::async, [&] { return exchange(server.port(), "GET / HTTP/1.0\r\n\r\n"); }));
  while (entered < 2) std::this_thread::sleep_for(5ms);
  const std::string refused = exchange(server.port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_THAT(refused, StartsWith("HTTP/1.0 503 Service Unavailable\r\n"));
  EXPECT_THAT(refused, HasSubstr("X-Closing: yes\r\n"));
  release.count_down();
  for (auto& answer : busy) EXPECT_THAT(answer.get(), StartsWith("HTTP/1.0 200 OK"));
}

TEST(HttpListenerFault, CloseEndsStalledClientsAndWaitsForRunningHandlers) {
  ServerOptions options;
  options.handler_threads = 1;
  std::atomic<int> started = 0;
  std::atomic<bool> finished = false;
  Server server(
      "127.0.0.1", 0,
      [&](Request& request) {
        ++started;
        if (request.path == "/slow") {
          std::this_thread::sleep_for(300ms);
          finished = true;
        }
        return text("done");
      },
      options);
  server.start();
  RawConnection stalled(server.port());
  stalled.send(half_head);
  auto slow = std::async(std::launch::async, [&] { return exchange(server.port(), "GET /slow HTTP/1.0\r\n\r\n"); });
  while (started < 1) std::this_thread::sleep_for(5ms);
  // Waits for the one handler thread, which the slow request holds.
  RawConnection queued(server.port());
  queued.send("GET /queued HTTP/1.0\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(server.close());
  EXPECT_TRUE(finished);  // close() returned only after the running handler did
  EXPECT_THAT(slow.get(), ::testing::EndsWith("\r\n\r\ndone"));
  EXPECT_EQ(stalled.read_all(), "");
  EXPECT_THAT(queued.read_all(), StartsWith("HTTP/1.0 503 "));
  EXPECT_EQ(started, 1);  // the queued request never reached the handler
}

TEST(HttpListenerFault, CloseGivesUpOnAHandlerThatOutlastsItsBound) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  std::atomic<bool> entered = false;
  auto server = std::make_unique<Server>("127.0.0.1", 0, [&entered, released](Request&) {
    entered = true;
    released.wait();
    return text("late");
  });
  server->start();
  auto answer = std::async(std::launch::async, [port = server->port()] {
    return exchange(port, "GET / HTTP/1.0\r\n\r\n");
  });
  while (!entered) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(server->close(100ms));
  server.reset();  // the listener's state stays alive for the handler
  release->set_value();
  EXPECT_THAT(answer.get(), ::testing::EndsWith("\r\n\r\nlate"));
}

// A stepped answer: `piece` written again and again, `pause` apart, counting its steps.
Response streaming(std::string piece, std::chrono::milliseconds pause, std::atomic<int>* steps = nullptr) {
  Response response;
  response.step = [piece = std::move(piece), pause, steps] {
    if (steps) ++*steps;
    return Step{.text = piece, .next = pause};
  };
  return response;
}

ServerOptions slow_streams(std::size_t handler_threads, std::size_t slow_threads) {
  ServerOptions options;
  options.handler_threads = handler_threads;
  options.slow_threads = slow_threads;
  options.slow = [](const Request& request) { return request.path == "/stream"; };
  return options;
}

TEST(HttpListenerFault, StreamsTakeNoThreadOfTheOtherRequestsAndEndAtClose) {
  std::atomic<int> steps = 0;
  Server server(
      "127.0.0.1", 0,
      [&](Request& request) { return request.path == "/stream" ? streaming("tick\n", 1s, &steps) : text("ok"); },
      slow_streams(1, 8));
  server.start();
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<RawConnection>(server.port()));
    streams.back()->send("GET /stream HTTP/1.0\r\n\r\n");
    const auto head = streams.back()->read_until("tick\n");
    EXPECT_THAT(head, StartsWith("HTTP/1.0 200 OK\r\n"));
    EXPECT_THAT(head, ::testing::Not(HasSubstr("Content-Length")));
  }
  // Every stream runs, and the one thread of the other requests is free.
  EXPECT_THAT(exchange(server.port(), "GET / HTTP/1.0\r\n\r\n"), ::testing::EndsWith("\r\n\r\nok"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.close(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  for (auto& stream : streams) EXPECT_NO_THROW(stream->read_all());  // closed, not left hanging
  // No step runs once close() has returned: the steps may use what the owner handed them.
  const int after_close = steps;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(steps, after_close);
}

TEST(HttpListenerFault, OpenStreamsHoldNoThreadBetweenTheirSteps) {
  // Forty streams on a pool of two threads: each is served, steps take turns on the two
  // threads, and each stream ends with its last step.
  constexpr int count = 40;
  std::atomic<bool> release = false;
  std::atomic<int> running = 0, most = 0;
  Server server(
      "127.0.0.1", 0,
      [&](Request& request) {
        if (request.path != "/stream") return text("ok");
        Response response;
        response.step = [&] {
          const int now = ++running;
          for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          const bool last = release;
          --running;
          return Step{.text = last ? "end\n" : "tick\n", .next = 20ms, .last = last};
        };
        return response;
      },
      slow_streams(1, 2));
  server.start();
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < count; ++i) {
    streams.push_back(std::make_unique<RawConnection>(server.port()));
    streams.back()->send("GET /stream HTTP/1.0\r\n\r\n");
  }
  for (auto& stream : streams) EXPECT_THAT(stream->read_until("tick\n"), StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(exchange(server.port(), "GET / HTTP/1.0\r\n\r\n"), ::testing::EndsWith("\r\n\r\nok"));
  release = true;
  for (auto& stream : streams) EXPECT_THAT(stream->read_all(), ::testing::EndsWith("end\n"));
  EXPECT_LE(most, 2);
  EXPECT_TRUE(server.close(1s));
}

TEST(HttpListenerFault, AStreamWhoseClientReadsNothingHoldsNoCloseUp) {
  std::atomic<int> sent = 0;
  Server server("127.0.0.1", 0, [&](Request&) { return streaming(std::string(64 * 1024, 'x'), 0ms, &sent); },
                slow_streams(1, 1));
  server.start();
  RawConnection silent(server.port());
  silent.send("GET /stream HTTP/1.0\r\n\r\n");
  // The client reads nothing: once the socket's buffers are full, a write stays pending.
  for (int before = -1; before != sent || sent == 0;) {
    before = sent;
    std::this_thread::sleep_for(300ms);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.close(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(HttpListenerFault, AStreamLearnsThatItsClientHasGone) {
  // The step's state goes with its connection, once a write finds the client gone.
  std::promise<void> released;
  Server server(
      "127.0.0.1", 0,
      [&](Request&) {
        Response response = streaming("tick\n", 10ms);
        std::shared_ptr<void> held(nullptr, [&released](void*) { released.set_value(); });
        response.step = [step = response.step, held] { return step(); };
        return response;
      },
      slow_streams(1, 1));
  server.start();
  {
    RawConnection client(server.port());
    client.send("GET /stream HTTP/1.0\r\n\r\n");
    client.read_until("tick\n");
  }
  EXPECT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
}

TEST(HttpListenerFault, AFailingStepEndsItsStreamWithOneLine) {
  Server server(
      "127.0.0.1", 0,
      [](Request&) {
        Response response;
        response.step = [calls = 0]() mutable {
          if (++calls > 1) throw std::runtime_error("no more");
          return Step{.text = "tick\n"};
        };
        return response;
      },
      slow_streams(1, 1));
  server.start();
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(exchange(server.port(), "GET /stream HTTP/1.0\r\n\r\n"), ::testing::EndsWith("\r\n\r\ntick\n"));
  EXPECT_TRUE(server.close(1s));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quorvel: a streamed answer failed; its connection was closed.\n");
}

int highest_open_descriptor() {
  int highest = 0;
  DIR* folder = ::opendir("/proc/self/fd");
  while (auto* entry = ::readdir(folder)) highest = std::max(highest, std::atoi(entry->d_name));
  ::closedir(folder);
  return highest;
}

TEST(HttpListenerFault, RunningOutOfDescriptorsIsReportedOnceAndWaitedOut) {
  Server server("127.0.0.1", 0, [](Request&) { return text("ok"); });
  server.start();
  // One exchange first: with no descriptor free, the undefined-behaviour checker aborts
  // on any dynamic type it has not met yet (it needs a pipe to look), so the listener's
  // types are met once before the table fills.
  EXPECT_THAT(exchange(server.port(), "GET / HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.0 200 OK"));
  // The client's socket is made before the table fills; it connects once it is full.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval wait{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::testing::internal::CaptureStderr();
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(highest_open_descriptor() + 1);
  ::setrlimit(RLIMIT_NOFILE, &lowered);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
  // Wait for the listener's report (the captured standard error grows; looking needs no
  // descriptor), then let it try several times more.
  struct stat captured {};
  for (auto end = std::chrono::steady_clock::now() + 5s;
       ::fstat(STDERR_FILENO, &captured) == 0 && captured.st_size == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(350ms);
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(connected);
  std::string answer;
  char chunk[4096];
  for (ssize_t count; (count = ::recv(client, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, count);
  ::close(client);
  EXPECT_THAT(answer, StartsWith("HTTP/1.0 200 OK"));
  EXPECT_THAT(log, HasSubstr("cannot accept connections (Too many open files)"));
  EXPECT_EQ(log.find("cannot accept"), log.rfind("cannot accept")) << log;
  EXPECT_THAT(exchange(server.port(), "GET / HTTP/1.0\r\n\r\n"), StartsWith("HTTP/1.0 200 OK"));
}

}  // namespace
}  // namespace quorvel::platform::http

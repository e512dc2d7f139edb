// The real service under hostile clients: thousands of half-sent heads and trickling
// clients under an open-file limit of 1,024, large unauthenticated bodies sent at
// once, bodies that never come.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// The service's threads stay under this many however many clients it has.
constexpr int most_threads = 64;
// What six 24 MB bodies arriving at once may add to the service's peak resident
// memory: held all at once they would add 144 MB; the two that fit in the listener's
// body budget add 48 MB.
constexpr long most_added_kb = 100 * 1024;

// Lowers this process's open-file limit while a child is started, which inherits it.
class LoweredFileLimit {
 public:
  explicit LoweredFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~LoweredFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// This process needs a socket per client it holds open.
void allow_many_sockets() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_GE(limit.rlim_cur, 5000u) << "the test needs 5,000 descriptors of its own";
}

int thread_count(int pid) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++count;
  return count;
}

// A line of /proc/<pid>/status or /proc/<pid>/limits that starts with `name`.
std::string proc_line(int pid, const std::string& file, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name)) return line;
  return "";
}

long peak_memory_kb(int pid) { return std::atol(proc_line(pid, "status", "VmHWM:").substr(6).c_str()); }

// The many clients come from a loopback address of their own, so that their local
// ports never take a port another test is about to give its service.
constexpr in_addr_t crowd = INADDR_LOOPBACK + 1;

std::vector<std::unique_ptr<RawConnection>> half_heads(int port, int count) {
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<RawConnection>(port, crowd));
    connections.back()->send("GET /api/project HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
  }
  return connections;
}

TEST(ListenerFault, HalfHeadsAndTricklesNeitherCrashNorWedgeEitherListener) {
  allow_many_sockets();
  std::optional<ServiceProcess> started;
  {
    LoweredFileLimit lowered(1024);
    started.emplace();
  }
  auto& service = *started;
  const int pid = service.process().pid();
  ASSERT_NE(proc_line(pid, "limits", "Max open files").find(" 1024 "), std::string::npos);
  service.sign_in();
  const auto before = service.get("/api/project");
  ASSERT_EQ(before.status, 200);

  auto main_heads = half_heads(service.port(), 2000);
  auto preview_heads = half_heads(service.port() + 1, 2000);
  std::vector<std::unique_ptr<RawConnection>> trickling;
  for (int i = 0; i < 200; ++i) trickling.push_back(std::make_unique<RawConnection>(service.port(), crowd));
  // One byte a second on each, until the checks below are done.
  std::jthread trickler([&](std::stop_token stop) {
    const std::string head = "GET /api/project HTTP/1.1\r\n";
    for (std::size_t sent = 0; !stop.stop_requested() && sent < head.size(); ++sent) {
      for (auto& connection : trickling) {
        try {
          connection->send(head.substr(sent, 1));
        } catch (const std::exception&) {
          // closed by the listener to make room: that is its right
        }
      }
      std::this_thread::sleep_for(1s);
    }
  });

  for (int round = 0; round < 3; ++round) {
    const auto answer = service.get("/api/project");
    EXPECT_EQ(answer.status, 200) << round;
    EXPECT_EQ(answer.body, before.body);
    const auto preview = raw_exchange(service.port() + 1, "GET /harnlow-r01/index.html HTTP/1.1\r\nHost: localhost:" +
                                                              std::to_string(service.port() + 1) + "\r\n\r\n");
    EXPECT_EQ(preview.status, 200) << round;
    EXPECT_LT(thread_count(pid), most_threads);
    std::this_thread::sleep_for(1s);
  }
  trickler.request_stop();
  trickler.join();
  EXPECT_TRUE(service.process().running());

  main_heads.clear();
  preview_heads.clear();
  trickling.clear();
  EXPECT_EQ(service.get("/api/project").body, before.body);
  EXPECT_EQ(service.post("/api/vault", Json{{"action", "nothing"}}).status, 409);
  EXPECT_EQ(service.post("/api/service/shutdown", Json::object()).status, 200);
  EXPECT_EQ(service.wait(), 0);
  EXPECT_EQ(service.errors().find("Too many open files"), std::string::npos) << service.errors();
}

// Sends one POST without signing in and reads the answer. The last byte of the body
// waits a moment, so that the service could hold every body at once if it let itself.
int unauthenticated_post(int port, const std::string& path, const std::string& body) {
  RawConnection connection(port);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  connection.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n");
  try {
    connection.send(std::string_view(body).substr(0, body.size() - 1));
    std::this_thread::sleep_for(300ms);
    connection.send(body.substr(body.size() - 1));
    const auto answer = connection.read_all();
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
  } catch (const std::exception&) {
    return 0;  // answered before the body was all sent, and reset
  }
}

TEST(ListenerFault, SixLargeUnauthenticatedBodiesAddLessThanAFixedFigureToThePeak) {
  // Freed memory is kept aside by the address checker; kept aside it would count as
  // resident and hide what the service itself holds at once.
  const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  ServiceProcess service;
  ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  const int pid = service.process().pid();
  // A hook event padded with blanks to the largest size the hook path takes: parsing
  // it costs next to nothing, so what the service holds is the bodies themselves.
  std::string body = R"({"sessionId": "nobody", "event": {}})";
  body.resize(23'999'999, ' ');
  const long before = peak_memory_kb(pid);
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 6; ++i)
    answers.push_back(std::async(std::launch::async, [&] { return unauthenticated_post(service.port(), "/api/agent-hook", body); }));
  for (auto& answer : answers) {
    const int status = answer.get();
    EXPECT_TRUE(status == 409 || status == 413 || status == 0) << status;
  }
  EXPECT_LT(peak_memory_kb(pid) - before, most_added_kb);
  service.sign_in();
  EXPECT_EQ(service.get("/api/project").status, 200);
}

// A POST whose head is all that arrives: the answer must not wait for the body.
HttpAnswer head_only_post(const ServiceProcess& service, const std::string& path, bool signed_in) {
  RawConnection connection(service.port());
  const std::string port = std::to_string(service.port());
  connection.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port +
                  "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n" +
                  (signed_in ? "Authorization: Bearer " + service.key() + "\r\n" : "") + "\r\n");
  const auto raw = connection.read_all();
  HttpAnswer answer;
  answer.status = raw.size() > 12 ? std::stoi(raw.substr(9, 3)) : 0;
  answer.body = raw.substr(raw.find("\r\n\r\n") + 4);
  return answer;
}

TEST(ListenerFault, APathWithoutARouteIsAnsweredBeforeItsBody) {
  ServiceProcess service;
  struct Case {
    std::string path;
    bool signed_in;
    int status;
    std::string error;
  } cases[] = {
      {"/api/nothing", true, 404, "Unknown action."},
      {"/api/nothing", false, 401, "Sign in at /login to access this installation."},
  };
  for (const auto& c : cases) {
    const auto answer = head_only_post(service, c.path, c.signed_in);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.json()["error"], c.error) << c.path;
  }
}

TEST(ListenerFault, ABodyShorterThanItsLengthIsTheClientsFault) {
  ServiceProcess service;
  RawConnection connection(service.port());
  const std::string port = std::to_string(service.port());
  connection.send("POST /api/logout HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port +
                  "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{}");
  connection.finish_sending();
  const auto raw = connection.read_all();
  EXPECT_TRUE(raw.starts_with("HTTP/1.0 409 ")) << raw;
  EXPECT_TRUE(raw.ends_with(R"({"error": "The request body ended before its declared length."})")) << raw;
}

}  // namespace
}  // namespace quorvel::testing

// Shutdown of the real service with clients still connected: a stalled client does
// not delay it, requests racing it never outlive the service, and the data-folder
// lock is free only once the process's last thread has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <chrono>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <vector>

#include "e2e/service_fixture.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Clients that send half a head to each listener and then nothing.
std::vector<std::unique_ptr<RawConnection>> stalled_clients(const ServiceProcess& service) {
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int port : {service.port(), service.port() + 1}) {
    clients.push_back(std::make_unique<RawConnection>(port));
    clients.back()->send("GET /api/project HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
  }
  return clients;
}

void expect_clean_end(const ServiceProcess& service) {
  EXPECT_EQ(service.errors().find("AddressSanitizer"), std::string::npos) << service.errors();
  EXPECT_EQ(service.errors().find("runtime error"), std::string::npos) << service.errors();
}

TEST(ShutdownOrder, AStalledClientDoesNotDelayTheShutdownAction) {
  ServiceProcess service;
  service.sign_in();
  auto stalled = stalled_clients(service);
  ASSERT_EQ(service.post("/api/service/shutdown", Json::object()).status, 200);
  const auto answered = Clock::now();
  EXPECT_EQ(service.wait(), 0);
  EXPECT_LT(Clock::now() - answered, 1s);
  expect_clean_end(service);
}

TEST(ShutdownOrder, AStalledClientDoesNotDelayCtrlC) {
  ServiceProcess service;
  auto stalled = stalled_clients(service);
  const auto interrupted = Clock::now();
  service.process().signal(SIGINT);
  EXPECT_EQ(service.wait(), 1);
  EXPECT_LT(Clock::now() - interrupted, 1s);
  expect_clean_end(service);
}

TEST(ShutdownOrder, TheLockIsFreeOnlyAfterTheLastThreadHasEnded) {
  ServiceProcess service;
  service.sign_in();
  const int pid = service.process().pid();
  const auto task_folder = fs::path("/proc") / std::to_string(pid) / "task";
  auto stalled = stalled_clients(service);
  // Requests keep arriving while the service shuts down; none may run past its end.
  std::vector<std::jthread> clients;
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&service](std::stop_token stop) {
      while (!stop.stop_requested()) {
        try {
          service.get("/api/project");
        } catch (const std::exception&) {
          return;  // the listener is closed
        }
      }
    });
  // What a second service does at start-up, as often as it can: take the lock.
  const int lock_file = ::open((service.data() / "server.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock_file, 0);
  ASSERT_NE(::flock(lock_file, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(service.post("/api/service/shutdown", Json::object()).status, 200);
  const auto deadline = Clock::now() + 30s;
  while (::flock(lock_file, LOCK_EX | LOCK_NB) != 0 && Clock::now() < deadline) std::this_thread::sleep_for(100us);
  // Threads only end after the lock is free, never begin: what is left now was left then.
  std::error_code missing;
  int threads = 0;
  for (fs::directory_iterator it(task_folder, missing), end; !missing && it != end; it.increment(missing)) ++threads;
  EXPECT_LE(threads, 1) << "threads still running when the lock was released";
  ::close(lock_file);
  for (auto& client : clients) client.request_stop();
  clients.clear();
  EXPECT_EQ(service.wait(), 0);
  expect_clean_end(service);
}

}  // namespace
}  // namespace quorvel::testing

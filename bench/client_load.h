#pragma once
// Many clients sending requests to a running service at once, each waiting for its
// answer before it sends the next: the answers per second, the latency percentiles, the
// failed answers and the service's CPU time per answer.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "e2e/service_fixture.h"

namespace client_load {

using Clock = std::chrono::steady_clock;

// User and system CPU time of process `pid` so far, in milliseconds.
inline double cpu_ms(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int n = 3; fields >> field && n <= 15; ++n)
    if (n == 14 || n == 15) ticks += std::stod(field);
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Result {
  long answers = 0;
  long failures = 0;
  double seconds = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  double cpu_ms_per_answer = 0;
};

// Runs `clients` threads for `duration`; `request(client, n)` sends one request and
// returns true for a good answer. Leaves the CPU time unmeasured.
inline Result drive(int clients, std::chrono::milliseconds duration, const std::function<bool(int, long)>& request) {
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<long> failures{0};
  const auto start = Clock::now();
  const auto end = start + duration;
  std::vector<std::thread> threads;
  for (int client = 0; client < clients; ++client) {
    threads.emplace_back([&, client] {
      std::vector<double> own;
      for (long n = 0; Clock::now() < end; ++n) {
        const auto sent = Clock::now();
        bool answered = false;
        try {
          answered = request(client, n);
        } catch (const std::exception&) {
          // No whole answer: a failure like any other.
        }
        if (!answered) ++failures;
        own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      }
      std::lock_guard guard(mutex);
      latencies.insert(latencies.end(), own.begin(), own.end());
    });
  }
  for (auto& thread : threads) thread.join();
  Result result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.answers = static_cast<long>(latencies.size());
  result.failures = failures;
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double share) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(share * latencies.size()))];
  };
  result.p50_ms = at(0.50);
  result.p99_ms = at(0.99);
  result.max_ms = latencies.empty() ? 0.0 : latencies.back();
  return result;
}

// As drive, against a running service whose CPU time per answer it measures.
inline Result run(quorvel::testing::ServiceProcess& service, int clients, std::chrono::milliseconds duration,
                  const std::function<bool(int, long)>& request) {
  const double cpu_start = cpu_ms(service.process().pid());
  Result result = drive(clients, duration, request);
  result.cpu_ms_per_answer = (cpu_ms(service.process().pid()) - cpu_start) / std::max(1L, result.answers);
  return result;
}

inline void report(benchmark::State& state, const Result& result) {
  state.counters["answers_per_s"] = static_cast<double>(result.answers) / result.seconds;
  state.counters["p50_ms"] = result.p50_ms;
  state.counters["p99_ms"] = result.p99_ms;
  state.counters["max_ms"] = result.max_ms;
  state.counters["cpu_ms_per_answer"] = result.cpu_ms_per_answer;
  state.counters["failures"] = static_cast<double>(result.failures);
  if (result.failures > 0) state.SkipWithError("some requests failed");
}

}  // namespace client_load

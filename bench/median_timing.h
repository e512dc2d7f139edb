#pragma once
// Timing of a repeated call inside one benchmark iteration: `calls` runs of `once`,
// reported as their median and p95 in milliseconds; every run's time is returned, sorted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace quorvel::bench {

inline std::vector<double> timed(benchmark::State& state, int calls, const std::function<void()>& once) {
  std::vector<double> times;
  for (auto _ : state) {
    for (int n = 0; n < calls; ++n) {
      const auto start = std::chrono::steady_clock::now();
      once();
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(times.begin(), times.end());
  state.counters["median_ms"] = times[times.size() / 2];
  state.counters["p95_ms"] = times[times.size() * 95 / 100];
  return times;
}

}  // namespace quorvel::bench
